"""Argument checks of the dense operators fwd, qk_scores_fwd and bwd: each message word for word, in the order
the checks run, and the neutral values that are accepted. The operators' own checks come first; the checks
that keep the kernels' dense addressing inside the tensors follow them."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, on_meta, reshape, seq, set_, to_dtype, to_meta
from dense_arguments import (
    bwd_arguments,
    call_bwd,
    call_fwd,
    call_qk_scores,
    fwd_arguments,
    last_dim_strided,
    misaligned,
    non_contiguous,
    qk_scores_arguments,
)








def volta_minor(minor):
    def mutate(args):
        gpu_host_layer.set_device_capability(7, minor)
    return mutate


def head_dim(D, names):
    """Every named tensor with head dimension D (other sizes kept)."""
    return seq(*(reshape_last(name, D) for name in names))


def reshape_last(name, D):
    return change(name, lambda t: torch.zeros(*t.shape[:-1], D, dtype=t.dtype))


def expect_refusal(call, args, message):
    with pytest.raises(RuntimeError) as error:
        call(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


# ---- fwd -------------------------------------------------------------------------------------------

FWD_QKV = ("q", "k", "v")

# (id, mutation of a valid call [q 1x2x5x64, k and v 1x1x7x64], exact message), in the order the checks run.
FWD_CHECKS = [
    ("alibi", set_(alibi_slopes=torch.zeros(2)), "alibi_slopes not supported"),
    ("alibi-and-dropout", set_(alibi_slopes=torch.zeros(2), p_dropout=0.5), "alibi_slopes not supported"),
    ("dropout", set_(p_dropout=0.1), "dropout not supported"),
    ("dropout-nan", set_(p_dropout=math.nan), "dropout not supported"),
    ("window-left-minus-2", set_(window_size_left=-2), "window sizes must be >= -1"),
    ("window-right-minus-2-and-softcap", set_(window_size_right=-2, softcap=1.0), "window sizes must be >= -1"),
    ("softcap", set_(softcap=30.0), "softcap not supported"),
    ("softcap-nan", set_(softcap=math.nan), "softcap not supported"),
    ("return-softmax", set_(return_softmax=True), "return_softmax not supported"),
    ("generator", set_(gen=torch.Generator()), "Generator not supported"),
    ("generator-and-fp32-q", seq(set_(gen=torch.Generator()), to_dtype("q", torch.float32)),
     "Generator not supported"),
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("q-bf16-and-k-fp32", seq(to_dtype("q", torch.bfloat16), to_dtype("k", torch.float32)), "q must be fp16"),
    ("k-fp32", to_dtype("k", torch.float32), "k must be fp16"),
    ("v-bf16", to_dtype("v", torch.bfloat16), "v must be fp16"),
    ("q-not-on-device", to_meta("q"), "Tensors must be on CUDA"),
    ("v-not-on-device", to_meta("v"), "Tensors must be on CUDA"),
    ("k-not-on-device-and-last-dim-strided", seq(change("k", last_dim_strided), to_meta("k")),
     "Tensors must be on CUDA"),
    ("q-last-dim-strided", change("q", last_dim_strided), "Last dim must be contiguous"),
    ("k-last-dim-strided", change("k", last_dim_strided), "Last dim must be contiguous"),
    ("v-last-dim-strided", change("v", last_dim_strided), "Last dim must be contiguous"),
    ("d-260", head_dim(260, FWD_QKV), "D must be even, <=256, multiple of 8"),
    ("d-12", head_dim(12, FWD_QKV), "D must be even, <=256, multiple of 8"),
    ("d-12-and-no-kv-heads", seq(head_dim(12, FWD_QKV), reshape("k", 1, 0, 7, 12)),
     "D must be even, <=256, multiple of 8"),
    ("no-kv-heads", seq(reshape("k", 1, 0, 7, 64), reshape("v", 1, 0, 7, 64)), "num_kv_heads must be positive"),
    ("no-kv-heads-and-batch-differs", seq(reshape("k", 2, 0, 7, 64), reshape("v", 1, 0, 7, 64)),
     "num_kv_heads must be positive"),
    ("heads-8-kv-heads-3", seq(reshape("q", 1, 8, 5, 64), reshape("k", 1, 3, 7, 64), reshape("v", 1, 3, 7, 64)),
     "num_attention_heads must be divisible by num_kv_heads"),
    ("k-batch-differs", reshape("k", 2, 1, 7, 64), "K/V batch size must match Q"),
    ("v-batch-differs-and-seq-differs", reshape("v", 2, 1, 6, 64), "K/V batch size must match Q"),
    ("v-heads-differ", reshape("v", 1, 2, 7, 64), "K/V num_heads must match"),
    ("v-seq-differs", reshape("v", 1, 1, 6, 64), "K/V sequence length must match"),
    ("k-head-dim-differs", reshape("k", 1, 1, 7, 32), "K/V head_dim must match Q"),
    ("v-head-dim-differs", reshape("v", 1, 1, 7, 32), "K/V head_dim must match Q"),
    ("out-fp32", set_(out=torch.zeros(1, 2, 5, 64)), "out must be fp16"),
    ("out-fp32-shape-and-device-differ", set_(out=torch.zeros(3, 3, device="meta")), "out must be fp16"),
    ("volta-7-5", volta_minor(5), "Kernel supports only Volta GPUs."),
    ("volta-7-2-and-d-48", seq(volta_minor(2), head_dim(48, FWD_QKV)), "Kernel supports only Volta GPUs."),
    ("d-48", head_dim(48, FWD_QKV), "Unsupported D: 48"),
    ("d-0", head_dim(0, FWD_QKV), "Unsupported D: 0"),
    ("d-8", head_dim(8, FWD_QKV), "Unsupported D: 8"),
    # Layouts the kernel relies on.
    ("q-rank-5", reshape("q", 1, 2, 5, 64, 1), "q, k and v must have shape [B, H, S, D]"),
    ("out-shape-differs", set_(out=torch.zeros(1, 2, 5, 32, dtype=torch.float16)),
     "out must have the same shape as q"),
    ("out-shape-differs-and-misaligned", set_(out=misaligned(torch.zeros(1, 2, 4, 64, dtype=torch.float16))),
     "out must have the same shape as q"),
    ("out-not-on-device", set_(out=torch.zeros(1, 2, 5, 64, dtype=torch.float16, device="meta")),
     "q, k, v and out must be on the current CUDA device"),
    ("q-not-contiguous", change("q", non_contiguous), "q, k and v must be contiguous"),
    ("k-batch-expanded", seq(set_(q=torch.zeros(2, 2, 5, 64, dtype=torch.float16)),
                             change("k", lambda t: t.expand(2, 1, 7, 64)), change("v", lambda t: t.expand(2, 1, 7, 64))),
     "q, k and v must be contiguous"),
    ("out-not-contiguous", set_(out=non_contiguous(torch.zeros(1, 2, 5, 64, dtype=torch.float16))),
     "out must be contiguous"),
    ("q-misaligned", change("q", misaligned), "q, k and v data must be 16-byte aligned"),
    ("v-misaligned", change("v", misaligned), "q, k and v data must be 16-byte aligned"),
    ("out-misaligned", set_(out=misaligned(torch.zeros(1, 2, 5, 64, dtype=torch.float16))),
     "out data must be 8-byte aligned"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in FWD_CHECKS])
def test_fwd_refusals_in_order(mutation, message):
    args = fwd_arguments()
    mutation(args)
    expect_refusal(call_fwd, args, message)


def test_fwd_reads_k_sizes_through_the_checked_accessor():
    """A k of too few dimensions raises the tensor library's own index error (Python IndexError)."""
    args = fwd_arguments()
    args["k"] = torch.zeros(7, dtype=torch.float16)
    with pytest.raises(IndexError):
        call_fwd(tavrin, args)


FWD_NEUTRAL = [
    pytest.param(dict(p_dropout=-0.0), id="dropout-minus-zero"),
    pytest.param(dict(softcap=-0.0), id="softcap-minus-zero"),
    pytest.param(dict(window_size_left=-1, window_size_right=-1), id="unbounded-windows"),
    pytest.param(dict(out=torch.full((1, 2, 5, 64), math.nan, dtype=torch.float16)), id="out-given"),
]


@pytest.mark.parametrize("changes", FWD_NEUTRAL)
def test_fwd_accepts_neutral_values(changes):
    reference = call_fwd(tavrin, fwd_arguments())
    result = call_fwd(tavrin, fwd_arguments(**changes))
    assert torch.equal(result[0], reference[0]) and torch.equal(result[1], reference[1])


# ---- qk_scores_fwd ---------------------------------------------------------------------------------

QK = ("q", "k")

QK_CHECKS = [
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("q-fp32-and-not-on-device", seq(to_dtype("q", torch.float32), to_meta("q")), "q must be fp16"),
    ("k-bf16", to_dtype("k", torch.bfloat16), "k must be fp16"),
    ("q-not-on-device", to_meta("q"), "Tensors must be on CUDA"),
    ("k-not-on-device", to_meta("k"), "Tensors must be on CUDA"),
    ("q-last-dim-strided", change("q", last_dim_strided), "Last dim must be contiguous"),
    ("k-last-dim-strided-and-rank-3", change("k", lambda t: last_dim_strided(t[0])), "Last dim must be contiguous"),
    ("q-rank-3", reshape("q", 2, 5, 64), "q/k must have shape [B, H, T, D]"),
    ("k-rank-5", reshape("k", 1, 1, 7, 64, 1), "q/k must have shape [B, H, T, D]"),
    ("k-batch-differs", reshape("k", 2, 1, 7, 64), "K batch size must match Q"),
    ("k-head-dim-differs", reshape("k", 1, 1, 7, 32), "K head_dim must match Q"),
    ("d-264", head_dim(264, QK), "D must be even, <=256, multiple of 8"),
    ("d-12", head_dim(12, QK), "D must be even, <=256, multiple of 8"),
    ("no-kv-heads", reshape("k", 1, 0, 7, 64), "num_kv_heads must be positive"),
    ("heads-8-kv-heads-3", seq(reshape("q", 1, 8, 5, 64), reshape("k", 1, 3, 7, 64)),
     "num_attention_heads must be divisible by num_kv_heads"),
    ("volta-7-5", volta_minor(5), "Kernel supports only Volta GPUs."),
    ("volta-7-5-and-d-48", seq(volta_minor(5), head_dim(48, QK)), "Kernel supports only Volta GPUs."),
    ("d-48", head_dim(48, QK), "Unsupported D: 48"),
    ("d-0", head_dim(0, QK), "Unsupported D: 0"),
    # Layouts the kernel relies on.
    ("q-not-contiguous", change("q", non_contiguous), "q and k must be contiguous"),
    ("k-misaligned", change("k", misaligned), "q and k data must be 16-byte aligned"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in QK_CHECKS])
def test_qk_scores_refusals_in_order(mutation, message):
    args = qk_scores_arguments()
    mutation(args)
    expect_refusal(call_qk_scores, args, message)


# ---- bwd -------------------------------------------------------------------------------------------

BWD_FP16 = ("dout", "q", "k", "v", "out")

# (id, mutation of a valid call [q, out, dout 1x2x5x64, k and v 1x2x7x64], exact message), in check order.
BWD_CHECKS = [
    ("alibi", set_(alibi_slopes=torch.zeros(2)), "alibi_slopes not supported"),
    ("alibi-and-dropout", set_(alibi_slopes=torch.zeros(2), p_dropout=0.5), "alibi_slopes not supported"),
    ("dropout", set_(p_dropout=0.5), "dropout not supported"),
    ("dropout-nan", set_(p_dropout=math.nan), "dropout not supported"),
    ("window-left-0-causal", set_(window_size_left=0, is_causal=True), "window_size_left not supported"),
    ("window-left-minus-2", set_(window_size_left=-2), "window_size_left not supported"),
    ("window-right-0-not-causal", set_(window_size_right=0), "window not supported"),
    ("window-right-5-causal", set_(window_size_right=5, is_causal=True), "window not supported"),
    ("window-right-minus-2-and-softcap", set_(window_size_right=-2, softcap=1.0), "window not supported"),
    ("softcap", set_(softcap=1.0), "softcap not supported"),
    ("softcap-nan", set_(softcap=math.nan), "softcap not supported"),
    ("deterministic", set_(deterministic=True), "deterministic mode not supported"),
    ("deterministic-and-generator", set_(deterministic=True, gen=torch.Generator()),
     "deterministic mode not supported"),
    ("generator", set_(gen=torch.Generator()), "Generator not supported"),
    ("rng-state-one-element", set_(rng_state=torch.zeros(1, dtype=torch.int64)), "rng_state not supported"),
    ("rng-state-two-elements-and-q-fp32", seq(set_(rng_state=torch.zeros(2, dtype=torch.int64)),
                                              to_dtype("q", torch.float32)), "rng_state not supported"),
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("k-fp32-and-dout-fp32", seq(to_dtype("k", torch.float32), to_dtype("dout", torch.float32)), "k must be fp16"),
    ("v-bf16", to_dtype("v", torch.bfloat16), "v must be fp16"),
    ("dout-fp32", to_dtype("dout", torch.float32), "dout must be fp16"),
    ("out-fp32", to_dtype("out", torch.float32), "out must be fp16"),
    ("lse-fp16", to_dtype("softmax_lse", torch.float16), "softmax_lse must be fp32"),
    ("d-264", head_dim(264, BWD_FP16), "D must be even, <=256, multiple of 8"),
    ("d-12", head_dim(12, ("q",)), "D must be even, <=256, multiple of 8"),
    ("dq-fp32", set_(dq=torch.zeros(1, 2, 5, 64)), "dq must be fp16"),
    ("dq-fp32-and-dk-fp32", set_(dq=torch.zeros(1, 2, 5, 64), dk=torch.zeros(1, 2, 7, 64)), "dq must be fp16"),
    ("dk-fp32", set_(dk=torch.zeros(1, 2, 7, 64)), "dk must be fp16"),
    ("dv-fp64", set_(dv=torch.zeros(1, 2, 7, 64, dtype=torch.float64)), "dv must be fp16"),
    ("volta-7-5", volta_minor(5), "Kernel supports only Volta GPUs."),
    ("volta-7-5-and-d-24", seq(volta_minor(5), head_dim(24, BWD_FP16)), "Kernel supports only Volta GPUs."),
    ("d-24", head_dim(24, BWD_FP16), "Unsupported D: 24"),
    ("d-8", head_dim(8, BWD_FP16), "Unsupported D: 8"),
    ("d-0", head_dim(0, BWD_FP16), "Unsupported D: 0"),
    # Shapes and layouts the kernels rely on.
    ("q-rank-5", reshape("q", 1, 2, 5, 64, 1), "q, k, v, out and dout must have shape [B, H, S, D]"),
    ("grouped-query-kv", seq(reshape("k", 1, 1, 7, 64), reshape("v", 1, 1, 7, 64)),
     "bwd needs k and v with as many heads as q (grouped-query k/v are not supported)"),
    ("v-fewer-heads", reshape("v", 1, 1, 7, 64),
     "bwd needs k and v with as many heads as q (grouped-query k/v are not supported)"),
    ("k-batch-differs", seq(reshape("k", 2, 2, 7, 64), reshape("v", 2, 2, 7, 64)),
     "k and v must have shape [B, H, Sk, D] with B, H and D of q"),
    ("v-seq-differs", reshape("v", 1, 2, 8, 64), "k and v must have shape [B, H, Sk, D] with B, H and D of q"),
    ("k-head-dim-differs", reshape("k", 1, 2, 7, 32), "k and v must have shape [B, H, Sk, D] with B, H and D of q"),
    ("out-seq-differs", reshape("out", 1, 2, 6, 64), "out and dout must have the same shape as q"),
    ("dout-head-dim-differs", reshape("dout", 1, 2, 5, 32), "out and dout must have the same shape as q"),
    ("lse-seq-differs", reshape("softmax_lse", 1, 2, 6), "softmax_lse must have shape [B, H, Sq]"),
    ("lse-rank-4", reshape("softmax_lse", 1, 2, 5, 1), "softmax_lse must have shape [B, H, Sq]"),
    ("dq-shape-differs", set_(dq=torch.zeros(1, 2, 5, 32, dtype=torch.float16)), "dq must have the same shape as q"),
    ("dk-shape-differs", set_(dk=torch.zeros(1, 2, 5, 64, dtype=torch.float16)), "dk must have the same shape as k"),
    ("dv-shape-differs", set_(dv=torch.zeros(1, 2, 7, 64, 1, dtype=torch.float16)),
     "dv must have the same shape as v"),
    ("batch-heads-65536", lambda a: a.update(bwd_arguments(B=65536, H=1, Sq=1, Sk=1, D=16)),
     "batch * num_heads must not exceed 65535"),
    ("dq-not-on-device", set_(dq=torch.zeros(1, 2, 5, 64, dtype=torch.float16, device="meta")),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be on the current CUDA device"),
    ("lse-not-on-device", to_meta("softmax_lse"),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be on the current CUDA device"),
    ("q-not-on-device", to_meta("q"),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be on the current CUDA device"),
    ("dout-not-contiguous", change("dout", non_contiguous),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be contiguous"),
    ("k-last-dim-strided", change("k", last_dim_strided),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be contiguous"),
    ("dv-not-contiguous", set_(dv=non_contiguous(torch.zeros(1, 2, 7, 64, dtype=torch.float16))),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be contiguous"),
    ("lse-transposed", change("softmax_lse", lambda t: t.transpose(1, 2).contiguous().transpose(1, 2)),
     "q, k, v, out, dout, softmax_lse, dq, dk and dv must be contiguous"),
    ("out-misaligned", change("out", misaligned), "q, k, v, out, dout, dq, dk and dv data must be 16-byte aligned"),
    ("dk-misaligned", set_(dk=misaligned(torch.zeros(1, 2, 7, 64, dtype=torch.float16))),
     "q, k, v, out, dout, dq, dk and dv data must be 16-byte aligned"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in BWD_CHECKS])
def test_bwd_refusals_in_order(mutation, message):
    args = bwd_arguments()
    mutation(args)
    expect_refusal(call_bwd, args, message)


def test_bwd_leaves_given_outputs_untouched_when_refused():
    dq = torch.full((1, 2, 5, 64), 3.0, dtype=torch.float16)
    args = bwd_arguments(dq=dq, dv=torch.zeros(1, 2, 7, 64))
    expect_refusal(call_bwd, args, "dv must be fp16")
    assert bool((dq == 3.0).all())


def test_bwd_reads_k_sequence_length_through_the_checked_accessor():
    args = bwd_arguments()
    args["k"] = torch.zeros(2, 64, dtype=torch.float16)
    with pytest.raises(IndexError):
        call_bwd(tavrin, args)


def test_bwd_accepts_a_misaligned_lse():
    """softmax_lse is read one float at a time: element alignment is enough."""
    reference = call_bwd(tavrin, bwd_arguments())
    args = bwd_arguments()
    args["softmax_lse"] = misaligned(args["softmax_lse"])
    result = call_bwd(tavrin, args)
    assert all(torch.equal(a, b) for a, b in zip(result, reference))


BWD_NEUTRAL = [
    pytest.param(dict(p_dropout=-0.0), id="dropout-minus-zero"),
    pytest.param(dict(softcap=-0.0), id="softcap-minus-zero"),
    pytest.param(dict(rng_state=torch.zeros(0, dtype=torch.float32)), id="empty-rng-state-any-dtype"),
    pytest.param(dict(rng_state=torch.zeros(0, 2, dtype=torch.int64, device="meta")), id="empty-rng-state-any-device"),
    pytest.param(dict(deterministic=None), id="deterministic-none-reads-false"),
]


@pytest.mark.parametrize("changes", BWD_NEUTRAL)
def test_bwd_accepts_neutral_values(changes):
    reference = call_bwd(tavrin, bwd_arguments())
    result = call_bwd(tavrin, bwd_arguments(**changes))
    assert all(torch.equal(a, b) for a, b in zip(result, reference))

"""Argument checks of prefill_paged_fwd and prefill_paged_d256_bm32_allp_pair_scratch_fwd: each
message word for word, in the order the checks run, the capability gates, the refusal under graph
capture, and the device and stream each operator takes."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from prefill_arguments import (
    anchored,
    call_fixed,
    call_prefill,
    fixed_arguments,
    padded_dim,
    prefill_arguments,
    strided_last_dim,
    use_code,
)


def misaligned(tensor):
    """Same sizes, strides and dtype, data one element past an aligned address."""
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def odd_slot_stride(tensor):
    """Same sizes and dtype, slot stride (dim 1) not a multiple of 8."""
    nb, bs, hkv, d = tensor.shape
    row = hkv * d + 4
    return torch.zeros(nb * bs * row, dtype=tensor.dtype).as_strided((nb, bs, hkv, d), (bs * row, row, d, 1))


def block_stride_plus(extra):
    """Same sizes and dtype, block stride (dim 0) grown by `extra` elements."""
    def transform(tensor):
        nb, bs, hkv, d = tensor.shape
        per_block = bs * hkv * d + extra
        return torch.zeros(nb * per_block, dtype=tensor.dtype).as_strided((nb, bs, hkv, d), (per_block, hkv * d, d, 1))
    return transform


def with_head_dim(D, cache_D=None):
    def mutate(args):
        args["q"] = torch.zeros(*args["q"].shape[:3], D, dtype=args["q"].dtype)
        for name in ("k_cache", "v_cache"):
            t = args[name]
            args[name] = torch.zeros(*t.shape[:3], D if cache_D is None else cache_D, dtype=t.dtype)
    return mutate


# (id, mutation of a valid argument set, exact message), in the order the checks run. The first
# block is the operator's own list; the block after "Unsupported D" keeps layouts and indices that
# the kernels use inside the tensors.
PREFILL_CHECKS = [
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("q-fp32-before-unknown-dtype", seq(to_dtype("q", torch.float32), set_(kv_cache_dtype="int8")), "q must be fp16"),
    ("dtype-float16-refused", set_(kv_cache_dtype="float16"), "Unsupported kv_cache_dtype: float16"),
    ("dtype-capitals", set_(kv_cache_dtype="FP8"), "Unsupported kv_cache_dtype: FP8"),
    ("dtype-empty", set_(kv_cache_dtype=""), "Unsupported kv_cache_dtype: "),
    ("dtype-trailing-blank", set_(kv_cache_dtype="auto "), "Unsupported kv_cache_dtype: auto "),
    ("fp16-uint8-k-cache", to_dtype("k_cache", torch.uint8), "k_cache must be fp16"),
    ("bfloat16-uint8-k-cache", seq(set_(kv_cache_dtype="bfloat16"), to_dtype("k_cache", torch.uint8)),
     "k_cache must be fp16"),
    ("fp16-uint8-v-cache", to_dtype("v_cache", torch.uint8), "v_cache must be fp16"),
    ("e4m3-fp16-k-cache", seq(use_code("fp8_e4m3"), to_dtype("k_cache", torch.float16)),
     "fp8 k_cache must be stored as uint8"),
    ("fp8-alias-fp16-v-cache", seq(use_code("fp8"), to_dtype("v_cache", torch.float16)),
     "fp8 v_cache must be stored as uint8"),
    ("e5m2-zero-k-scale", seq(use_code("fp8_e5m2"), set_(k_scale=0.0)), "fp8 k/v scales must be positive"),
    ("e4m3-negative-v-scale", seq(use_code("fp8_e4m3"), set_(v_scale=-2.0)), "fp8 k/v scales must be positive"),
    ("e4m3-nan-k-scale", seq(use_code("fp8_e4m3"), set_(k_scale=math.nan)), "fp8 k/v scales must be positive"),
    ("e5m2-scales-before-placement", seq(use_code("fp8_e5m2"), set_(v_scale=0.0), to_meta("q")),
     "fp8 k/v scales must be positive"),
    ("q-not-on-device", to_meta("q"), "Tensors must be on CUDA"),
    ("k-cache-not-on-device", to_meta("k_cache"), "Tensors must be on CUDA"),
    ("v-cache-not-on-device", to_meta("v_cache"), "Tensors must be on CUDA"),
    ("block-table-not-on-device", to_meta("block_table"), "block_table and seq_lens must be CUDA tensors"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be CUDA tensors"),
    ("q-last-dim-strided", change("q", strided_last_dim), "Last dim must be contiguous"),
    ("v-cache-last-dim-strided", change("v_cache", strided_last_dim), "Last dim must be contiguous"),
    ("k-cache-slot-stride-not-8", change("k_cache", odd_slot_stride),
     "Paged KV strides must be divisible by 8 half elements"),
    ("v-cache-head-stride-not-8", change("v_cache", padded_dim(3, 4)),
     "Paged KV strides must be divisible by 8 half elements"),
    ("e4m3-head-stride-not-8", seq(use_code("fp8_e4m3"), change("k_cache", padded_dim(3, 4))),
     "Paged KV strides must be divisible by 8 half elements"),
    ("d-264", with_head_dim(264, cache_D=64), "D must be even, <=256, multiple of 8"),
    ("d-12", with_head_dim(12, cache_D=64), "D must be even, <=256, multiple of 8"),
    ("zero-kv-heads", seq(reshape("k_cache", 4, 16, 0, 64), reshape("v_cache", 4, 16, 0, 64)),
     "num_kv_heads must be positive"),
    ("heads-not-multiple-of-kv-heads", seq(reshape("k_cache", 4, 16, 3, 64), reshape("v_cache", 4, 16, 3, 64)),
     "num_heads must be divisible by num_kv_heads"),
    ("window-left-minus-2", set_(window_left=-2), "window sizes must be >= -1"),
    ("window-right-minus-2", set_(window_right=-2), "window sizes must be >= -1"),
    ("anchored-window-negative", set_(anchored_window=-1), "anchored_window must fit in a non-negative int32"),
    ("anchored-window-negative-with-anchors", seq(anchored(), set_(anchored_window=-1)),
     "anchored_window must fit in a non-negative int32"),
    ("anchored-window-2-pow-31", seq(anchored(), set_(anchored_window=2**31)),
     "anchored_window must fit in a non-negative int32"),
    ("anchors-without-window", seq(anchored(), set_(anchored_window=0)),
     "anchor_lens and a positive anchored_window must be provided together"),
    ("window-without-anchors", set_(anchored_window=8),
     "anchor_lens and a positive anchored_window must be provided together"),
    ("anchors-not-on-device", anchored(anchors=torch.zeros(2, dtype=torch.int32, device="meta")),
     "anchor_lens must be on CUDA"),
    ("anchors-int64", anchored(anchors=torch.zeros(2, dtype=torch.int64)), "anchor_lens must be int32"),
    ("anchors-b-by-1", anchored(anchors=torch.zeros(2, 1, dtype=torch.int32)), "anchor_lens must have shape [B]"),
    ("anchors-b-plus-1", anchored(anchors=torch.zeros(3, dtype=torch.int32)), "anchor_lens must have shape [B]"),
    ("anchors-strided", anchored(anchors=torch.zeros(4, dtype=torch.int32)[::2]), "anchor_lens must be contiguous"),
    ("anchored-fp8-cache-before-causal", seq(use_code("fp8_e4m3"), anchored(), set_(is_causal=False)),
     "anchored decode window requires an fp16 KV cache"),
    ("anchored-non-causal", seq(anchored(), set_(is_causal=False)), "anchored decode window requires causal attention"),
    ("anchored-left-window", seq(anchored(), set_(window_left=4)),
     "anchored decode window cannot be combined with sliding-window attention"),
    ("anchored-right-window-0", seq(anchored(), set_(window_right=0)),
     "anchored decode window cannot be combined with sliding-window attention"),
    ("d-24-unsupported", with_head_dim(24, cache_D=64), "Unsupported D: 24"),
    ("d-8-unsupported", with_head_dim(8, cache_D=64), "Unsupported D: 8"),
    ("d-0-unsupported", with_head_dim(0, cache_D=64), "Unsupported D: 0"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "expected scalar type Int but found Long"),
    ("seq-lens-int64", to_dtype("seq_lens", torch.int64), "expected scalar type Int but found Long"),
    ("block-table-int64-before-seq-lens", seq(to_dtype("block_table", torch.int64), to_dtype("seq_lens", torch.int16)),
     "expected scalar type Int but found Long"),
    # Layouts and extents the kernels rely on.
    ("q-rank-5", change("q", lambda t: t.unsqueeze(-1)), "q must have shape [B, H, M, D]"),
    ("k-cache-rank-5", seq(change("k_cache", lambda t: t.unsqueeze(3)), change("v_cache", lambda t: t.unsqueeze(3))),
     "k_cache and v_cache must have shape [blocks, page, Hkv, D]"),
    ("v-cache-fewer-blocks", reshape("v_cache", 3, 16, 2, 64), "k_cache and v_cache must have the same shape"),
    ("v-cache-smaller-pages", reshape("v_cache", 4, 8, 2, 64), "k_cache and v_cache must have the same shape"),
    ("cache-head-dim-32-for-q-64", with_head_dim(64, cache_D=32), "K/V cache head dimension must be D=64"),
    ("block-table-rank-1", reshape("block_table", 4), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-rank-2", reshape("seq_lens", 2, 1), "seq_lens must have shape [B]"),
    ("block-table-one-row-for-two-sequences", reshape("block_table", 1, 2),
     "block_table batch size must cover q batch size"),
    ("seq-lens-one-entry-for-two-sequences", reshape("seq_lens", 1), "seq_lens batch size must cover q batch size"),
    ("block-table-rows-aliased", change("block_table", lambda t: t[:1].expand(2, 2)), "block_table must be contiguous"),
    ("seq-lens-strided", change("seq_lens", lambda t: torch.zeros(4, dtype=torch.int32)[::2]),
     "seq_lens must be contiguous"),
    ("fp16-k-cache-misaligned", change("k_cache", misaligned), "k_cache and v_cache data must be 16-byte aligned"),
    ("fp16-v-cache-block-stride-not-8", change("v_cache", block_stride_plus(4)),
     "Paged KV strides must be divisible by 8 half elements"),
    ("out-not-on-device", set_(out=torch.zeros(2, 4, 3, 64, dtype=torch.float16, device="meta")),
     "out must be a CUDA tensor on the q device"),
    ("out-fp32", set_(out=torch.zeros(2, 4, 3, 64)), "out must be fp16"),
    ("out-other-shape", set_(out=torch.zeros(2, 4, 4, 64, dtype=torch.float16)), "out must have shape [B, H, M, D]"),
    ("out-transposed", set_(out=torch.zeros(2, 4, 64, 3, dtype=torch.float16).transpose(2, 3)),
     "out must be contiguous [B, H, M, D]"),
    ("misaligned-cache-before-out", seq(change("k_cache", misaligned), set_(out=torch.zeros(2, 4, 3, 64))),
     "k_cache and v_cache data must be 16-byte aligned"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in PREFILL_CHECKS])
def test_prefill_check_messages_in_order(mutation, message):
    args = prefill_arguments()
    mutation(args)
    given_out = args["out"]
    snapshot = None if given_out is None or given_out.device.type == "meta" else given_out.clone()
    with pytest.raises(RuntimeError) as error:
        call_prefill(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    if snapshot is not None:
        assert torch.equal(given_out, snapshot), "a refused call wrote the caller's out"


def test_prefill_q_of_three_dimensions_fails_in_the_size_access():
    args = prefill_arguments()
    args["q"] = torch.zeros(2, 4, 64, dtype=torch.float16)
    with pytest.raises(IndexError):
        call_prefill(tavrin, args)


@pytest.mark.parametrize("code", ["auto", "bfloat16", "fp8", "fp8_e4m3", "fp8_e5m2"])
def test_prefill_accepts_its_dtype_strings(code):
    args = prefill_arguments()
    use_code(code)(args)
    out = call_prefill(tavrin, args)
    assert out.shape == args["q"].shape and out.dtype == torch.float16


def test_fp16_cache_ignores_the_scales():
    args = prefill_arguments()
    args.update(k_scale=0.0, v_scale=math.nan)
    call_prefill(tavrin, args)


@pytest.mark.parametrize("major, minor", [(7, 5), (7, 2), (8, 0), (6, 0)])
def test_prefill_refuses_other_gpus_after_the_argument_checks(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    args = prefill_arguments()
    with pytest.raises(RuntimeError) as error:
        call_prefill(tavrin, args)
    assert str(error.value) == "Kernel supports only Volta GPUs."
    # An argument fault is reported before the gate, a D without kernels after it.
    with pytest.raises(RuntimeError) as error:
        call_prefill(tavrin, {**args, "window_left": -3})
    assert str(error.value) == "window sizes must be >= -1"
    with_head_dim(24)(args)
    with pytest.raises(RuntimeError) as error:
        call_prefill(tavrin, args)
    assert str(error.value) == "Kernel supports only Volta GPUs."
    assert gpu_host_layer.launches() == []


def test_prefill_takes_the_current_stream_without_a_device_guard():
    call_prefill(tavrin, prefill_arguments())
    assert gpu_host_layer.stream_requests() == [False]


# ---- the fixed D256 BM32 operator -------------------------------------------------------------------

FIXED_CHECKS = [
    ("q-rank-3", reshape("q", 1, 2, 256), "q must have shape [B, H, M, D]"),
    ("k-cache-rank-3-before-q-dtype", seq(reshape("k_cache", 2, 784, 256), to_dtype("q", torch.float32)),
     "k_cache and v_cache must have shape [blocks, page, Hkv, D]"),
    ("v-cache-rank-5", change("v_cache", lambda t: t.unsqueeze(0)),
     "k_cache and v_cache must have shape [blocks, page, Hkv, D]"),
    ("block-table-rank-1", reshape("block_table", 1), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-rank-2", reshape("seq_lens", 1, 1), "seq_lens must have shape [B]"),
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("k-cache-fp32", to_dtype("k_cache", torch.float32), "k_cache must be fp16"),
    ("v-cache-uint8", to_dtype("v_cache", torch.uint8), "v_cache must be fp16"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "block_table must be int32"),
    ("seq-lens-int64", to_dtype("seq_lens", torch.int64), "seq_lens must be int32"),
    ("q-not-on-device", to_meta("q"), "q, k_cache, and v_cache must be CUDA tensors"),
    ("v-cache-not-on-device", to_meta("v_cache"), "q, k_cache, and v_cache must be CUDA tensors"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be CUDA tensors"),
    ("q-transposed", change("q", lambda t: torch.zeros(1, 32, 2, 256, dtype=t.dtype).transpose(1, 2)),
     "q must be contiguous [B, H, M, D]"),
    ("block-table-column-slice", change("block_table", lambda t: torch.zeros(1, 4, dtype=torch.int32)[:, ::2]),
     "block_table must be contiguous"),
    ("seq-lens-strided", seq(reshape("q", 2, 2, 32, 256), reshape("block_table", 2, 1),
                             change("seq_lens", lambda t: torch.zeros(4, dtype=torch.int32)[::2])),
     "seq_lens must be contiguous"),
    ("v-cache-more-blocks", reshape("v_cache", 3, 784, 1, 256), "k_cache and v_cache must have the same shape"),
    ("k-cache-last-dim-strided", change("k_cache", strided_last_dim), "K/V head dimensions must be contiguous"),
    ("v-cache-head-stride-260", change("v_cache", padded_dim(3, 4)), "K/V strides must be divisible by 8 half elements"),
    ("zero-batch", seq(reshape("q", 0, 2, 32, 256), reshape("block_table", 0, 1), reshape("seq_lens", 0)),
     "q batch and head dimensions must be positive"),
    ("zero-heads", reshape("q", 1, 0, 32, 256), "q batch and head dimensions must be positive"),
    ("m-31", reshape("q", 1, 2, 31, 256), "fixed BM32 prefill requires M >= 32"),
    ("d-128", reshape("q", 1, 2, 32, 128), "fixed BM32 prefill requires D=256"),
    ("zero-kv-heads", seq(reshape("k_cache", 2, 784, 0, 256), reshape("v_cache", 2, 784, 0, 256)),
     "K/V cache block and head dimensions must be positive"),
    ("zero-blocks", seq(reshape("k_cache", 0, 784, 1, 256), reshape("v_cache", 0, 784, 1, 256)),
     "K/V cache block and head dimensions must be positive"),
    ("page-1024", seq(reshape("k_cache", 1, 1024, 1, 256), reshape("v_cache", 1, 1024, 1, 256)),
     "fixed BM32 prefill requires page size 784"),
    ("cache-head-dim-128", seq(reshape("k_cache", 2, 784, 1, 128), reshape("v_cache", 2, 784, 1, 128)),
     "K/V cache head dimension must be D=256"),
    ("heads-3-over-kv-heads-2", seq(reshape("q", 1, 3, 32, 256), reshape("k_cache", 1, 784, 2, 256),
                                    reshape("v_cache", 1, 784, 2, 256)),
     "num_q_heads must be divisible by num_kv_heads"),
    ("block-table-two-rows", reshape("block_table", 2, 1), "block_table and seq_lens batch dimensions must equal q batch"),
    ("seq-lens-two-entries", reshape("seq_lens", 2), "block_table and seq_lens batch dimensions must equal q batch"),
    ("block-table-without-pages", reshape("block_table", 1, 0), "block_table must provide at least one page index"),
    ("out-not-on-device", set_(out=torch.zeros(1, 2, 32, 256, dtype=torch.float16, device="meta")),
     "out must be a CUDA tensor on the q device"),
    ("out-fp32", set_(out=torch.zeros(1, 2, 32, 256)), "out must be fp16"),
    ("out-other-shape", set_(out=torch.zeros(1, 2, 33, 256, dtype=torch.float16)), "out must have shape [B, H, M, D]"),
    ("out-transposed", set_(out=torch.zeros(1, 32, 2, 256, dtype=torch.float16).transpose(1, 2)),
     "out must be contiguous [B, H, M, D]"),
    ("lse-not-on-device", set_(softmax_lse=torch.zeros(1, 2, 32, device="meta")),
     "softmax_lse must be a CUDA tensor on the q device"),
    ("lse-fp16", set_(softmax_lse=torch.zeros(1, 2, 32, dtype=torch.float16)), "softmax_lse must be fp32"),
    ("lse-rank-2", set_(softmax_lse=torch.zeros(2, 32)), "softmax_lse must have shape [B, H, M]"),
    ("lse-transposed", set_(softmax_lse=torch.zeros(1, 32, 2).transpose(1, 2)),
     "softmax_lse must be contiguous [B, H, M]"),
    ("out-checked-before-lse", seq(set_(out=torch.zeros(1, 2, 32, 256)), set_(softmax_lse=torch.zeros(2, 32))),
     "out must be fp16"),
    ("misaligned-cache", change("k_cache", misaligned), "k_cache and v_cache data must be 16-byte aligned"),
    ("v-cache-block-stride-not-8", change("v_cache", block_stride_plus(4)),
     "Paged KV strides must be divisible by 8 half elements"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in FIXED_CHECKS])
def test_fixed_check_messages_in_order(mutation, message):
    args = fixed_arguments()
    mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_fixed(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


def test_fixed_refuses_graph_capture_before_the_gate():
    gpu_host_layer.set_stream_capturing(True)
    gpu_host_layer.set_device_capability(7, 5)
    args = fixed_arguments()
    with pytest.raises(RuntimeError) as error:
        call_fixed(tavrin, args)
    assert str(error.value) == "fixed BM32 prefill CUDA graph capture is not validated"
    gpu_host_layer.set_stream_capturing(False)
    with pytest.raises(RuntimeError) as error:
        call_fixed(tavrin, args)
    assert str(error.value) == "fixed BM32 prefill supports only SM70 GPUs"
    assert gpu_host_layer.launches() == []


def test_prefill_dispatcher_path_to_the_phase_kernel_runs_under_capture():
    """Only the fixed operator refuses capture; prefill_paged_fwd routes page-784 calls to the same
    kernels without asking."""
    gpu_host_layer.set_stream_capturing(True)
    args = prefill_arguments(B=1, H=2, H_kv=1, M=32, D=256, block_size=784, num_blocks=1, max_blocks=1, seq_len=32)
    call_prefill(tavrin, args)
    (launch,) = gpu_host_layer.launches()
    assert "flash_attention_forward_paged_d256_bm32_phase_kernel<true, true, true>" in launch["kernel"]


@pytest.mark.parametrize("major, minor", [(7, 5), (7, 2), (8, 6)])
def test_fixed_refuses_other_gpus(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    with pytest.raises(RuntimeError) as error:
        call_fixed(tavrin, fixed_arguments())
    assert str(error.value) == "fixed BM32 prefill supports only SM70 GPUs"


def test_fixed_takes_the_stream_of_q_device_under_a_guard():
    call_fixed(tavrin, fixed_arguments())
    assert gpu_host_layer.stream_requests() == [True]

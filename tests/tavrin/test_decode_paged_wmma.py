"""decode_paged_wmma_fwd: one decode step through the paged prefill kernels (a causal prefill of one
query row per sequence, the row at the sequence's last position).

- against the FP64 reference over head dimension and cache encoding, and against the two other ways
  of computing the same step: the last row of a causal prefill_paged_fwd and split-K decode_paged_fwd;
- lengths and block ids outside the table, strided q, the caller's out;
- every check message in order, the dtype strings, the gate, the stream and refused launches.
"""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import build_paged_cache, build_workspace
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from prefill_arguments import (
    call_decode_wmma,
    decode_wmma_arguments,
    padded_dim,
    strided_last_dim,
    use_code,
)
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, paged_decode_reference

SCALES = {KV_FP16: (1.0, 1.0), KV_FP8_E4M3: (0.5, 2.0), KV_FP8_E5M2: (0.75, 0.5)}


def run_wmma(cache, kv_code=KV_FP16, scale=0.1, out=None, dtype_string=None):
    k_scale, v_scale = SCALES[kv_code]
    return tavrin.decode_paged_wmma_fwd(cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens,
                                        scale, dtype_string or KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale)


def reference(cache, kv_code=KV_FP16, scale=0.1):
    k_scale, v_scale = SCALES[kv_code]
    return paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, scale,
                                  kv_code, k_scale, v_scale)


def tolerance(kv_code):
    return dict(rtol=4e-3, atol=3e-3 * SCALES[kv_code][1])


# (D, page size, block rows per CTA of the launched instance)
HEAD_DIMS = [(16, 16), (32, 8), (64, 16), (128, 32), (256, 16)]
CODES = [KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2]


@pytest.mark.parametrize("kv_code", CODES, ids=["fp16", "e4m3", "e5m2"])
@pytest.mark.parametrize("D, block_size", HEAD_DIMS, ids=[f"d{d}" for d, _ in HEAD_DIMS])
def test_decode_matches_the_reference(D, block_size, kv_code):
    cache = build_paged_cache([1, 260, 0, 97], H=4, H_kv=2, D=D, block_size=block_size, kv_code=kv_code, seed=D)
    out = run_wmma(cache, kv_code)
    (launch,) = gpu_host_layer.launches()
    # One query row: one CTA per (sequence, head), the generic instance of the head dimension.
    assert launch["grid"] == (1, 1, 16)
    assert f"flash_attention_forward_kernel_paged<{D}, false, false, false, false, false, true, {kv_code}," in launch["kernel"]
    torch.testing.assert_close(out.double(), reference(cache, kv_code), **tolerance(kv_code))
    assert bool((out[2] == 0).all()), "an empty sequence gives zero rows"


@pytest.mark.parametrize("kv_code", CODES, ids=["fp16", "e4m3", "e5m2"])
@pytest.mark.parametrize("D", [32, 256])
def test_decode_is_the_last_row_of_a_causal_prefill(D, kv_code):
    M = 24
    prefill = build_paged_cache([150, 31, 24], H=2, H_kv=1, D=D, block_size=16, kv_code=kv_code, queries=M, seed=3)
    k_scale, v_scale = SCALES[kv_code]
    rows = tavrin.prefill_paged_fwd(prefill.q, prefill.k_cache, prefill.v_cache, None, prefill.block_table,
                                    prefill.seq_lens, 0.1, KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale, True,
                                    -1, -1, None, 0)
    prefill.q = prefill.q[:, :, -1].contiguous()
    out = run_wmma(prefill, kv_code)
    torch.testing.assert_close(out, rows[:, :, -1], **tolerance(kv_code))


@pytest.mark.parametrize("kv_code", CODES, ids=["fp16", "e4m3", "e5m2"])
@pytest.mark.parametrize("D", [64, 128, 256])
def test_decode_agrees_with_split_k_decode(D, kv_code):
    cache = build_paged_cache([700, 5, 256], H=4, H_kv=1, D=D, block_size=16, kv_code=kv_code, seed=D + 1)
    k_scale, v_scale = SCALES[kv_code]
    ws = build_workspace(3, 4, 3, D, tmp_dtype=torch.float16)
    split_k = tavrin.decode_paged_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table, cache.seq_lens,
                                      ws.tmp_out, ws.max_logits, ws.exp_sums, ws.active_num_partitions, 0.1, 256, 3,
                                      KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale, -1, -1, None, 0)
    torch.testing.assert_close(run_wmma(cache, kv_code), split_k, **tolerance(kv_code))


@pytest.mark.parametrize("spelling, kv_code", [("bfloat16", KV_FP16), ("fp8", KV_FP8_E4M3)])
def test_dtype_aliases_run_their_cache(spelling, kv_code):
    cache = build_paged_cache([40], H=2, H_kv=1, D=64, block_size=16, kv_code=kv_code, seed=5)
    out = run_wmma(cache, kv_code, dtype_string=spelling)
    torch.testing.assert_close(out.double(), reference(cache, kv_code), **tolerance(kv_code))


def test_table_and_lengths_longer_than_the_batch_are_accepted():
    cache = build_paged_cache([50, 17, 3000], H=2, H_kv=1, D=64, block_size=16, batch=2, seed=6)
    out = run_wmma(cache)
    assert out.shape == (2, 2, 64)
    torch.testing.assert_close(out.double(), reference(cache), **tolerance(KV_FP16))


def test_lengths_and_block_ids_outside_the_table_never_leave_the_cache():
    cache = build_paged_cache([64, 64, 10], H=2, H_kv=1, D=128, block_size=32, max_blocks=2, spare_blocks=0, seed=7)
    cache.seq_lens = torch.tensor([2**31 - 1, 64, -3], dtype=torch.int32)
    cache.block_table[1, 0] = -1
    cache.block_table[1, 1] = cache.k_cache.shape[0]
    out = run_wmma(cache)
    torch.testing.assert_close(out.double(), reference(cache), **tolerance(KV_FP16))
    assert bool((out[1:] == 0).all())


def test_q_is_read_through_its_strides_and_out_is_written_in_place():
    cache = build_paged_cache([90, 33], H=4, H_kv=2, D=64, block_size=16, seed=8)
    dense = cache.q.clone()
    cache.q = dense.transpose(0, 1).contiguous().transpose(0, 1)
    out = torch.full(dense.shape, 4.0, dtype=torch.float16)
    assert run_wmma(cache, out=out) is out
    cache.q = dense
    assert torch.equal(out, run_wmma(cache))


def test_empty_batch_returns_an_empty_output():
    cache = build_paged_cache([10], H=2, H_kv=1, D=64, block_size=16, batch=0, seed=9)
    out = run_wmma(cache)
    assert out.shape == (0, 2, 64)
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("D, kv_code", [(64, KV_FP16), (256, KV_FP8_E5M2)])
def test_refused_launch_raises_with_the_cuda_error(D, kv_code):
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    args = decode_wmma_arguments(D=D, kv_cache_dtype=KV_CACHE_DTYPE_STRINGS[kv_code])
    with pytest.raises(RuntimeError) as error:
        call_decode_wmma(tavrin, args)
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


# ---- checks ------------------------------------------------------------------------------------------

def misaligned(tensor):
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def with_head_dim(D, cache_D=None):
    def mutate(args):
        args["q"] = torch.zeros(*args["q"].shape[:2], D, dtype=torch.float16)
        for name in ("k_cache", "v_cache"):
            t = args[name]
            args[name] = torch.zeros(*t.shape[:3], D if cache_D is None else cache_D, dtype=t.dtype)
    return mutate


def with_kv_heads(n):
    return seq(reshape("k_cache", 4, 16, n, 64), reshape("v_cache", 4, 16, n, 64))


DECODE_WMMA_CHECKS = [
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("dtype-float16", set_(kv_cache_dtype="float16"), "Unsupported kv_cache_dtype: float16"),
    ("dtype-unknown-before-cache-dtypes", seq(set_(kv_cache_dtype="e4m3"), to_dtype("k_cache", torch.float32)),
     "Unsupported kv_cache_dtype: e4m3"),
    ("e4m3-fp16-k-cache", seq(use_code("fp8_e4m3"), to_dtype("k_cache", torch.float16)),
     "fp8 k_cache must be stored as uint8"),
    ("e5m2-fp16-v-cache", seq(use_code("fp8_e5m2"), to_dtype("v_cache", torch.float16)),
     "fp8 v_cache must be stored as uint8"),
    ("fp8-zero-v-scale", seq(use_code("fp8"), set_(v_scale=0.0)), "fp8 k/v scales must be positive"),
    ("e5m2-nan-k-scale", seq(use_code("fp8_e5m2"), set_(k_scale=math.nan)), "fp8 k/v scales must be positive"),
    ("fp16-uint8-k-cache", to_dtype("k_cache", torch.uint8), "k_cache must be fp16"),
    ("fp16-fp32-v-cache", to_dtype("v_cache", torch.float32), "v_cache must be fp16"),
    ("q-not-on-device", to_meta("q"), "Tensors must be on CUDA"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be CUDA tensors"),
    ("q-rank-4", reshape("q", 2, 4, 1, 64), "q must have shape [B, H, D]"),
    ("q-rank-2-before-table-rank", seq(reshape("q", 2, 64), reshape("block_table", 4)), "q must have shape [B, H, D]"),
    ("block-table-rank-3", reshape("block_table", 2, 2, 1), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-rank-2", reshape("seq_lens", 2, 1), "seq_lens must have shape [B]"),
    ("q-last-dim-strided", change("q", strided_last_dim), "Last dim must be contiguous"),
    ("v-cache-head-stride-not-8", change("v_cache", padded_dim(3, 4)),
     "Paged KV strides must be divisible by 8 half elements"),
    ("block-table-one-row", reshape("block_table", 1, 2), "block_table batch size must cover q"),
    ("seq-lens-one-entry", reshape("seq_lens", 1), "seq_lens batch size must cover q"),
    ("d-260", with_head_dim(260, cache_D=64), "D must be even, <=256, multiple of 8"),
    ("d-20", with_head_dim(20, cache_D=64), "D must be even, <=256, multiple of 8"),
    ("zero-kv-heads", with_kv_heads(0), "num_kv_heads must be positive"),
    ("heads-not-multiple-of-kv-heads", with_kv_heads(3), "num_heads must be divisible by num_kv_heads"),
    ("out-not-on-device", set_(out=torch.zeros(2, 4, 64, dtype=torch.float16, device="meta")), "out must be on CUDA"),
    ("out-fp32", set_(out=torch.zeros(2, 4, 64)), "out must be fp16"),
    ("out-4d", set_(out=torch.zeros(2, 4, 1, 64, dtype=torch.float16)), "out must have same shape as q"),
    ("out-last-dim-strided", set_(out=torch.zeros(2, 4, 128, dtype=torch.float16)[..., ::2]),
     "out last dim must be contiguous"),
    ("d-80-unsupported", with_head_dim(80), "Unsupported D: 80"),
    ("d-0-unsupported", with_head_dim(0, cache_D=64), "Unsupported D: 0"),
    # Layouts the kernels rely on, after the operator's own checks.
    ("block-table-int64", to_dtype("block_table", torch.int64), "expected scalar type Int but found Long"),
    ("k-cache-rank-5", seq(change("k_cache", lambda t: t.unsqueeze(-1)), change("v_cache", lambda t: t.unsqueeze(-1))),
     "k_cache and v_cache must have shape [blocks, page, Hkv, D]"),
    ("v-cache-smaller-pages", reshape("v_cache", 4, 8, 2, 64), "k_cache and v_cache must have the same shape"),
    ("cache-head-dim-32", with_head_dim(64, cache_D=32), "K/V cache head dimension must be D=64"),
    ("block-table-column-slice", change("block_table", lambda t: torch.zeros(2, 4, dtype=torch.int32)[:, ::2]),
     "block_table must be contiguous"),
    ("k-cache-misaligned", change("k_cache", misaligned), "k_cache and v_cache data must be 16-byte aligned"),
    ("out-batch-stride-0", set_(out=torch.zeros(1, 4, 64, dtype=torch.float16).expand(2, 4, 64)),
     "out must be contiguous [B, H, D]"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in DECODE_WMMA_CHECKS])
def test_check_messages_in_order(mutation, message):
    args = decode_wmma_arguments()
    mutation(args)
    given_out = args["out"]
    snapshot = None if given_out is None or given_out.device.type == "meta" else given_out.clone()
    with pytest.raises(RuntimeError) as error:
        call_decode_wmma(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    if snapshot is not None:
        assert torch.equal(given_out, snapshot), "a refused call wrote the caller's out"


def test_fp16_cache_ignores_the_scales():
    args = decode_wmma_arguments()
    args.update(k_scale=0.0, v_scale=-1.0)
    call_decode_wmma(tavrin, args)


@pytest.mark.parametrize("major, minor", [(7, 5), (7, 2)])
def test_other_gpus_are_refused_after_the_argument_checks(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    args = decode_wmma_arguments()
    with pytest.raises(RuntimeError) as error:
        call_decode_wmma(tavrin, args)
    assert str(error.value) == "Kernel supports only Volta GPUs."
    with_head_dim(80)(args)
    with pytest.raises(RuntimeError) as error:
        call_decode_wmma(tavrin, args)
    assert str(error.value) == "Kernel supports only Volta GPUs.", "the head dimension is looked up after the gate"
    assert gpu_host_layer.launches() == []


def test_takes_the_current_stream_without_a_device_guard():
    call_decode_wmma(tavrin, decode_wmma_arguments())
    assert gpu_host_layer.stream_requests() == [False]

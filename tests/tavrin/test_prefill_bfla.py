"""prefill_paged_bfla_fwd: causal D = 256 prefill over an FP16 cache with a block-sparse INT32 mask
[>= B, >= Hkv, query tiles, key tiles] of n-token tiles; an entry of 0 skips the kernel's tile of
keys for its tile of queries (sampled at the tile pair's first query row and first key).

- an all-ones mask gives plain causal prefill, an all-zeros mask gives empty rows, a random mask
  the reference with the skipped tiles removed; strided and oversized masks;
- the mask is never read outside its extents: too few query tiles are refused, key tiles past its
  last column count as skipped;
- every check message in order, the gate, the stream, refused launches.
"""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import build_paged_cache
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from prefill_arguments import (
    bfla_arguments,
    call_bfla,
    padded_dim,
    strided_last_dim,
)
from reference import paged_prefill_reference

SCALE = 0.0625


def run_bfla(cache, mask, n, *, out=None):
    return tavrin.prefill_paged_bfla_fwd(cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens,
                                         mask, n, SCALE, "auto", 1.0, 1.0, True, -1, -1)


def run_prefill(cache):
    return tavrin.prefill_paged_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table, cache.seq_lens,
                                    SCALE, "auto", 1.0, 1.0, True, -1, -1, None, 0)


def reference(cache, *, tiles=None, keep_tile=None):
    return paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, SCALE,
                                   tiles=tiles, keep_tile=keep_tile)


def full_mask(cache, n, value=1, extra=(0, 0, 0, 0)):
    B, _, M, _ = cache.q.shape
    key_tiles = -(-max(cache.seq_lens.tolist()) // n)
    shape = (B + extra[0], cache.k_cache.shape[2] + extra[1], -(-M // n) + extra[2], key_tiles + extra[3])
    return torch.full(shape, value, dtype=torch.int32)


@pytest.mark.parametrize("block_size, env, instance", [
    (16, {}, "<256, true, true, false, false, false, true, 0,"),
    (32, {}, "<256, true, false, false, false, false, true, 0,"),
    (32, {"TAVRIN_PREFILL_D256_BM32": "1"}, "<256, true, false, false, true, false, true, 0,"),
    (32, {"TAVRIN_PREFILL_D256_LOW_SMEM": "0"}, "<256, false, false, false, false, false, true, 0,"),
], ids=["page-16", "page-32", "page-32-bm32", "generic"])
def test_all_ones_mask_is_plain_causal_prefill(block_size, env, instance, prefill_env):
    for name, value in env.items():
        prefill_env.setenv(name, value)
    cache = build_paged_cache([300, 45], H=4, H_kv=2, D=256, block_size=block_size, queries=40, seed=block_size)
    out = run_bfla(cache, full_mask(cache, 64), 64)
    (launch,) = gpu_host_layer.launches()
    assert instance in launch["kernel"]
    assert torch.equal(out, run_prefill(cache))
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_all_ones_mask_on_page_784_agrees_with_the_phase_route():
    """prefill_paged_fwd takes the fixed phase path at page 784 and M >= 32; the mask keeps this
    operator on the low-shared-memory family, so the two agree up to rounding."""
    cache = build_paged_cache([900], H=1, H_kv=1, D=256, block_size=784, queries=32, seed=11)
    out = run_bfla(cache, full_mask(cache, 128), 128)
    (launch,) = gpu_host_layer.launches()
    assert "<256, true, false, false, false, false, true, 0, true, true, true, false>" in launch["kernel"]
    torch.testing.assert_close(out, run_prefill(cache), rtol=4e-3, atol=3e-3)


def test_all_zeros_mask_gives_empty_rows():
    cache = build_paged_cache([300, 45], H=2, H_kv=1, D=256, block_size=16, queries=40, seed=12)
    out = torch.full(cache.q.shape, 3.0, dtype=torch.float16)
    run_bfla(cache, full_mask(cache, 32, value=0), 32, out=out)
    assert bool((out == 0).all())


# (id, page size, M, seq_lens, mask tile n, (BM, BN) of the instance, switches)
MASK_CASES = [
    ("tile-128-matches-the-kernel-tiles", 16, 48, [400, 200], 128, (16, 128), {}),
    ("tile-32-below-the-key-tile", 32, 40, [260, 90], 32, (16, 128), {}),
    ("tile-64-bm32", 32, 64, [300], 64, (32, 128), {"TAVRIN_PREFILL_D256_BM32": "1"}),
    ("tile-16-scalar-qk", 16, 33, [150], 16, (16, 32), {"TAVRIN_PREFILL_D256_SCALAR_QK": "1"}),
    ("tile-200-generic", 48, 40, [500, 260], 200, (32, 64), {"TAVRIN_PREFILL_D256_LOW_SMEM": "0"}),
]


@pytest.mark.parametrize("case", MASK_CASES, ids=lambda c: c[0])
def test_random_mask_skips_its_tiles(case, prefill_env):
    _, block_size, M, seq_lens, n, tiles, env = case
    for name, value in env.items():
        prefill_env.setenv(name, value)
    cache = build_paged_cache(seq_lens, H=4, H_kv=2, D=256, block_size=block_size, queries=M, seed=n)
    generator = torch.Generator().manual_seed(n)
    mask = (torch.rand(full_mask(cache, n).shape, generator=generator) > 0.4).to(torch.int32)
    out = run_bfla(cache, mask, n)

    def keep(b, kv_head, q_row0, k0):
        return bool(mask[b, kv_head, q_row0 // n, k0 // n] != 0)

    expected, _ = reference(cache, tiles=tiles, keep_tile=keep)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_one_zero_entry_removes_one_block_of_keys():
    """n = 128, M = 256, 1024 keys, the default variant (16 x 128 tiles): entry (0, 0, 1, 3) = 0
    removes keys 384-511 from local rows 128-255 (positions 896-1023) and nothing else."""
    cache = build_paged_cache([1024], H=1, H_kv=1, D=256, block_size=32, queries=256, seed=13)
    mask = torch.ones(1, 1, 2, 8, dtype=torch.int32)
    mask[0, 0, 1, 3] = 0
    out = run_bfla(cache, mask, 128)
    expected, _ = reference(cache, tiles=(16, 128),
                            keep_tile=lambda b, g, q_row0, k0: not (q_row0 >= 128 and 384 <= k0 < 512))
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    plain = run_prefill(cache)
    assert torch.equal(out[:, :, :128], plain[:, :, :128])
    assert not torch.allclose(out[:, :, 128:], plain[:, :, 128:], rtol=4e-3, atol=3e-3)


def test_mask_is_read_through_its_strides_and_may_be_larger():
    cache = build_paged_cache([260, 130], H=4, H_kv=2, D=256, block_size=32, queries=40, seed=14)
    generator = torch.Generator().manual_seed(14)
    # Stored [key tiles, query tiles, KV heads, batch] with extra rows, viewed as [B + 1, Hkv + 1, ...].
    stored = (torch.rand(6, 2, 3, 3, generator=generator) > 0.3).to(torch.int32)
    mask = stored.permute(3, 2, 1, 0)
    assert not mask.is_contiguous()
    out = run_bfla(cache, mask, 64)
    assert torch.equal(out, run_bfla(cache, mask.contiguous()[:2, :2], 64))


def test_key_tiles_past_the_mask_are_skipped_and_never_read():
    """A mask with one key tile for a sequence of three: the kernel reads no entry past the mask (the
    sanitizer build would stop on it) and skips the tiles it does not cover."""
    cache = build_paged_cache([300], H=2, H_kv=1, D=256, block_size=16, queries=40, seed=15)
    mask = torch.ones(1, 1, 1, 1, dtype=torch.int32)
    out = run_bfla(cache, mask, 128)
    expected, _ = reference(cache, tiles=(16, 128), keep_tile=lambda b, g, q_row0, k0: k0 < 128)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_given_out_is_written_in_place_and_returned():
    cache = build_paged_cache([70], H=2, H_kv=1, D=256, block_size=16, queries=20, seed=16)
    out = torch.full(cache.q.shape, 9.0, dtype=torch.float16)
    assert run_bfla(cache, full_mask(cache, 32), 32, out=out) is out
    assert torch.equal(out, run_prefill(cache))


def test_refused_launch_raises_with_the_cuda_error():
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    with pytest.raises(RuntimeError) as error:
        call_bfla(tavrin, bfla_arguments())
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


# ---- checks ------------------------------------------------------------------------------------------

def misaligned(tensor):
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def with_kv_heads(n):
    return seq(reshape("k_cache", 4, 16, n, 256), reshape("v_cache", 4, 16, n, 256))


OUT_SHAPE = (2, 4, 3, 256)
BFLA_CHECKS = [
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("e5m2-refused-before-cache-dtypes", set_(kv_cache_dtype="fp8_e5m2"), "BFLA paged prefill supports fp16 KV cache only"),
    ("float16-refused", set_(kv_cache_dtype="float16"), "BFLA paged prefill supports fp16 KV cache only"),
    ("k-cache-uint8", to_dtype("k_cache", torch.uint8), "k_cache must be fp16"),
    ("bfloat16-v-cache-fp32", seq(set_(kv_cache_dtype="bfloat16"), to_dtype("v_cache", torch.float32)),
     "v_cache must be fp16"),
    ("k-cache-not-on-device", to_meta("k_cache"), "Tensors must be on CUDA"),
    ("block-table-not-on-device", to_meta("block_table"), "block_table and seq_lens must be CUDA tensors"),
    ("mask-not-on-device", to_meta("bfla_block_mask"), "bfla_block_mask must be a CUDA tensor"),
    ("mask-int64", to_dtype("bfla_block_mask", torch.int64), "bfla_block_mask must be int32"),
    ("mask-rank-3", reshape("bfla_block_mask", 2, 2, 1), "bfla_block_mask must have shape [B, Hkv, q_tiles, kv_tiles]"),
    ("mask-rank-checked-before-layout", seq(reshape("bfla_block_mask", 2, 2, 1, 1, 1), change("q", strided_last_dim)),
     "bfla_block_mask must have shape [B, Hkv, q_tiles, kv_tiles]"),
    ("q-last-dim-strided", change("q", strided_last_dim), "Last dim must be contiguous"),
    ("v-cache-head-stride-not-8", change("v_cache", padded_dim(3, 4)),
     "Paged KV strides must be divisible by 8 half elements"),
    ("d-64", seq(reshape("q", 2, 4, 3, 64), reshape("k_cache", 4, 16, 2, 64), reshape("v_cache", 4, 16, 2, 64)),
     "BFLA paged prefill supports D=256 only"),
    ("zero-kv-heads", with_kv_heads(0), "num_kv_heads must be positive"),
    ("heads-not-multiple-of-kv-heads", with_kv_heads(3), "num_heads must be divisible by num_kv_heads"),
    ("m-1", reshape("q", 2, 4, 1, 256), "BFLA paged prefill requires prefill M > 1"),
    ("page-8", seq(reshape("k_cache", 4, 8, 2, 256), reshape("v_cache", 4, 8, 2, 256)),
     "BFLA paged prefill requires page block size multiple of 16"),
    ("non-causal", set_(is_causal=False), "BFLA paged prefill supports causal attention only"),
    ("non-causal-before-window", set_(is_causal=False, window_left=4), "BFLA paged prefill supports causal attention only"),
    ("window-right-0", set_(window_right=0), "BFLA paged prefill does not support sliding window"),
    ("window-left-8", set_(window_left=8), "BFLA paged prefill does not support sliding window"),
    ("mask-tile-0", set_(bfla_mask_block_n=0), "bfla_mask_block_n must be positive"),
    ("mask-tile-negative", set_(bfla_mask_block_n=-64), "bfla_mask_block_n must be positive"),
    ("mask-one-batch-row", reshape("bfla_block_mask", 1, 2, 1, 1), "bfla_block_mask batch dimension must cover q"),
    ("mask-one-kv-head", reshape("bfla_block_mask", 2, 1, 1, 1), "bfla_block_mask head dimension must cover KV heads"),
    # Layouts and extents the kernels rely on, after the operator's own checks.
    ("seq-lens-int64", to_dtype("seq_lens", torch.int64), "expected scalar type Int but found Long"),
    ("v-cache-fewer-blocks", reshape("v_cache", 3, 16, 2, 256), "k_cache and v_cache must have the same shape"),
    ("block-table-one-row", reshape("block_table", 1, 2), "block_table batch size must cover q batch size"),
    ("seq-lens-strided", change("seq_lens", lambda t: torch.zeros(4, dtype=torch.int32)[::2]),
     "seq_lens must be contiguous"),
    ("v-cache-misaligned", change("v_cache", misaligned), "k_cache and v_cache data must be 16-byte aligned"),
    ("out-fp32", set_(out=torch.zeros(OUT_SHAPE)), "out must be fp16"),
    ("out-other-shape", set_(out=torch.zeros(2, 4, 3, 128, dtype=torch.float16)), "out must have shape [B, H, M, D]"),
    ("out-batch-stride-0", set_(out=torch.zeros(1, 4, 3, 256, dtype=torch.float16).expand(OUT_SHAPE)),
     "out must be contiguous [B, H, M, D]"),
    ("mask-query-tiles-short", seq(reshape("q", 2, 4, 65, 256), reshape("bfla_block_mask", 2, 2, 1, 1)),
     "bfla_block_mask query tiles must cover M"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in BFLA_CHECKS])
def test_check_messages_in_order(mutation, message):
    args = bfla_arguments()
    mutation(args)
    given_out = args["out"]
    snapshot = None if given_out is None or given_out.device.type == "meta" else given_out.clone()
    with pytest.raises(RuntimeError) as error:
        call_bfla(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    if snapshot is not None:
        assert torch.equal(given_out, snapshot), "a refused call wrote the caller's out"


def test_mask_covering_m_exactly_is_accepted():
    args = bfla_arguments(M=64)
    args["bfla_block_mask"] = torch.ones(2, 2, 1, 1, dtype=torch.int32)
    call_bfla(tavrin, args)


def test_fp16_cache_ignores_the_scales():
    args = bfla_arguments()
    args.update(k_scale=-1.0, v_scale=math.nan)
    call_bfla(tavrin, args)


@pytest.mark.parametrize("major, minor", [(7, 5), (6, 1)])
def test_other_gpus_are_refused_after_the_argument_checks(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    args = bfla_arguments()
    with pytest.raises(RuntimeError) as error:
        call_bfla(tavrin, args)
    assert str(error.value) == "Kernel supports only Volta GPUs."
    with pytest.raises(RuntimeError) as error:
        call_bfla(tavrin, {**args, "bfla_mask_block_n": 0})
    assert str(error.value) == "bfla_mask_block_n must be positive"
    assert gpu_host_layer.launches() == []


def test_takes_the_current_stream_without_a_device_guard():
    call_bfla(tavrin, bfla_arguments())
    assert gpu_host_layer.stream_requests() == [False]

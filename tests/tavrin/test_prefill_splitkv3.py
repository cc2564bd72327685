"""prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd: the fixed page-784 D = 256 causal prefill
of one sequence of actual_n keys, its 128-key tiles split three ways (split s covers tiles
[T s / 3, T (s + 1) / 3)) into caller-provided FP32 workspaces and merged.

- against the FP64 reference and the unsplit fixed operator, with the partial instance the host
  picks (rows tested against each phase's first key unless all lie in the third split), an empty
  first split, and the workspace rows each split leaves;
- slots past actual_n and block ids outside the cache never reach the output;
- every check message in order, the refusal under graph capture, the gate, the device guard and
  refused launches.
"""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import build_paged_cache
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from prefill_arguments import (
    call_splitkv3,
    padded_dim,
    splitkv3_arguments,
    strided_last_dim,
)
from reference import MASKED_SCORE, float32_value, paged_prefill_reference

SCALE = 0.0625


def workspaces(H, M, fill=math.nan):
    return (torch.full((1, H, 3, M, 256), fill), torch.full((1, H, 3, M), fill), torch.full((1, H, 3, M), fill))


def run_splitkv3(cache, actual_n, ws=None, out=None, lse=None):
    _, H, M, _ = cache.q.shape
    ws = workspaces(H, M) if ws is None else ws
    return tavrin.prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd(
        cache.q, cache.k_cache, cache.v_cache, out, lse, *ws, cache.block_table, actual_n, SCALE)


def run_fixed(cache):
    return tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(cache.q, cache.k_cache, cache.v_cache, None, None,
                                                                cache.block_table, cache.seq_lens, SCALE)


def reference(cache):
    return paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, SCALE)


# (id, actual_n, M, H, H_kv, partial instance, split tile ranges)
SPLIT3_CASES = [
    ("n-256-m-32-empty-first-split", 256, 32, 1, 1, "<true>", [(0, 0), (0, 1), (1, 2)]),
    ("n-40-equals-m-two-empty-splits", 40, 40, 2, 1, "<true>", [(0, 0), (0, 0), (0, 1)]),
    ("n-400-m-200-rows-before-the-third-split", 400, 200, 1, 1, "<true>", [(0, 1), (1, 2), (2, 4)]),
    ("n-1024-m-32-rows-in-the-third-split", 1024, 32, 2, 2, "<false>", [(0, 2), (2, 5), (5, 8)]),
    ("n-900-m-40-two-pages-gqa2", 900, 40, 2, 1, "<false>", [(0, 2), (2, 5), (5, 8)]),
    # Query heads 0-1 read KV head 0, heads 2-3 KV head 1: a wrong head mapping reads the other.
    ("n-300-m-40-gqa-4-over-2", 300, 40, 4, 2, "<false>", [(0, 1), (1, 2), (2, 3)]),
]


@pytest.mark.parametrize("case", SPLIT3_CASES, ids=lambda c: c[0])
def test_three_way_split_equals_the_fixed_path(case):
    _, actual_n, M, H, H_kv, instance, ranges = case
    cache = build_paged_cache([actual_n], H=H, H_kv=H_kv, D=256, block_size=784, queries=M, seed=actual_n + M)
    ws = workspaces(H, M)
    gpu_host_layer.clear_launches()
    out, lse = run_splitkv3(cache, actual_n, ws)
    partial, merge = gpu_host_layer.launches()
    assert partial["kernel"].endswith("flash_attention_forward_paged_d256_bm32_splitkv3_partial_kernel" + instance)
    assert partial["grid"] == (-(-M // 32), 3, H) and partial["block"] == (512, 1, 1)
    assert merge["kernel"].endswith("flash_attention_forward_paged_d256_bm32_splitkv3_merge_kernel<256>")
    assert merge["grid"] == (-(-M // 32), 1, H) and merge["block"] == (256, 1, 1)

    expected, expected_lse = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    torch.testing.assert_close(lse.double(), expected_lse, rtol=1e-5, atol=1e-3)
    fixed_out, fixed_lse = run_fixed(cache)
    torch.testing.assert_close(out, fixed_out, rtol=4e-3, atol=3e-3)
    torch.testing.assert_close(lse, fixed_lse, rtol=1e-5, atol=1e-3)

    # A row's part of a split: the keys of the split's tiles it sees (key <= its position).
    acc, row_max, row_sum = (t.double()[0] for t in ws)
    positions = actual_n - M + torch.arange(M)
    for s, (first, end) in enumerate(ranges):
        sees = (positions >= first * 128) & (first < end)
        silent = ~sees
        assert bool((acc[:, s, silent] == 0).all()), f"split {s}"
        assert bool((row_max[:, s, silent] == float32_value(MASKED_SCORE)).all()), f"split {s}"
        assert bool((row_sum[:, s, silent] == 0).all()), f"split {s}"
        assert bool((row_sum[:, s, sees] > 0).all()), f"split {s}"
    # Merged in FP64 the partials give the reference: sum_s exp(m_s - m) acc_s / sum_s exp(m_s - m) l_s.
    top = row_max.max(dim=1, keepdim=True).values
    weight = torch.exp(row_max - top)
    merged = (acc * weight[..., None]).sum(dim=1) / (row_sum * weight).sum(dim=1)[..., None]
    torch.testing.assert_close(merged, expected[0], rtol=4e-3, atol=3e-3)


def test_given_out_and_lse_are_written_in_place_and_returned():
    cache = build_paged_cache([300], H=1, H_kv=1, D=256, block_size=784, queries=33, seed=20)
    out = torch.full(cache.q.shape, 2.0, dtype=torch.float16)
    lse = torch.full((1, 1, 33), 2.0)
    result = run_splitkv3(cache, 300, out=out, lse=lse)
    assert result[0] is out and result[1] is lse
    expected, expected_lse = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    torch.testing.assert_close(lse.double(), expected_lse, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("actual_n, M", [(1000, 32), (300, 100)], ids=["unguarded-rows", "guarded-rows"])
@pytest.mark.parametrize("value", [math.nan, math.inf], ids=["nan", "inf"])
def test_slots_past_actual_n_never_reach_the_output(actual_n, M, value):
    """The last key group of the last tile reaches past actual_n; whatever those slots hold, and whatever
    the rest of the page holds, stays out of both products."""
    cache = build_paged_cache([actual_n], H=1, H_kv=1, D=256, block_size=784, queries=M, spare_blocks=1, seed=21)
    clean_out, clean_lse = run_splitkv3(cache, actual_n)
    last = int(cache.block_table[0, (actual_n - 1) // 784])
    cache.k_cache[last, actual_n % 784:] = value
    cache.v_cache[last, actual_n % 784:] = value
    out, lse = run_splitkv3(cache, actual_n)
    assert bool(torch.isfinite(out).all())
    assert torch.equal(out, clean_out) and torch.equal(lse, clean_lse)


def test_block_ids_outside_the_cache_are_masked_not_read():
    cache = build_paged_cache([1000], H=1, H_kv=1, D=256, block_size=784, queries=40, spare_blocks=0, seed=22)
    cache.block_table[0, 0] = cache.k_cache.shape[0] + 7
    out, _ = run_splitkv3(cache, 1000)
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_refused_launch_raises_with_the_cuda_error():
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    with pytest.raises(RuntimeError) as error:
        call_splitkv3(tavrin, splitkv3_arguments())
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


# ---- checks ------------------------------------------------------------------------------------------

def misaligned(tensor):
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def caches(*shape):
    return seq(reshape("k_cache", *shape), reshape("v_cache", *shape))


def workspace_shapes(H, M):
    return seq(reshape("split_tmp_out", 1, H, 3, M, 256), reshape("split_tmp_row_max", 1, H, 3, M),
               reshape("split_tmp_row_sum", 1, H, 3, M))


OUT = (1, 2, 32, 256)
SPLITKV3_CHECKS = [
    ("q-rank-3", reshape("q", 2, 32, 256), "q must have shape [B, H, M, D]"),
    ("v-cache-rank-3-before-dtypes", seq(reshape("v_cache", 2, 784, 256), to_dtype("q", torch.float32)),
     "k_cache and v_cache must have shape [blocks, page, Hkv, D]"),
    ("block-table-rank-1", reshape("block_table", 1), "block_table must have shape [B, max_num_blocks]"),
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("k-cache-uint8", to_dtype("k_cache", torch.uint8), "k_cache must be fp16"),
    ("v-cache-fp32", to_dtype("v_cache", torch.float32), "v_cache must be fp16"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "block_table must be int32"),
    ("k-cache-not-on-device", to_meta("k_cache"), "q, k_cache, and v_cache must be CUDA tensors"),
    ("block-table-not-on-device", to_meta("block_table"), "block_table must be a CUDA tensor"),
    ("q-transposed", change("q", lambda t: torch.zeros(1, 32, 2, 256, dtype=t.dtype).transpose(1, 2)),
     "q must be contiguous [B, H, M, D]"),
    ("block-table-column-slice", change("block_table", lambda t: torch.zeros(1, 4, dtype=torch.int32)[:, ::2]),
     "block_table must be contiguous"),
    ("v-cache-more-blocks", reshape("v_cache", 3, 784, 1, 256), "k_cache and v_cache must have the same shape"),
    ("k-cache-last-dim-strided", change("k_cache", strided_last_dim), "K/V head dimensions must be contiguous"),
    ("v-cache-head-stride-260", change("v_cache", padded_dim(3, 4)), "K/V strides must be divisible by 8 half elements"),
    ("batch-2-before-m", seq(reshape("q", 2, 2, 8, 128), reshape("block_table", 2, 1)),
     "fixed BM32 split-KV host-length path requires B=1"),
    ("zero-heads", reshape("q", 1, 0, 32, 256), "q head dimension must be positive"),
    ("m-31", seq(reshape("q", 1, 2, 31, 256), set_(actual_n=31)), "fixed BM32 split-KV prefill requires M >= 32"),
    ("d-128", reshape("q", 1, 2, 32, 128), "fixed BM32 split-KV prefill requires D=256"),
    ("zero-blocks", caches(0, 784, 1, 256), "K/V cache block and head dimensions must be positive"),
    ("zero-kv-heads", caches(2, 784, 0, 256), "K/V cache block and head dimensions must be positive"),
    ("page-1024", caches(2, 1024, 1, 256), "fixed BM32 split-KV prefill requires page size 784"),
    ("cache-head-dim-128", caches(2, 784, 1, 128), "K/V cache head dimension must be D=256"),
    ("heads-3-over-kv-heads-2", seq(reshape("q", 1, 3, 32, 256), caches(2, 784, 2, 256), workspace_shapes(3, 32)),
     "num_q_heads must be divisible by num_kv_heads"),
    ("block-table-two-rows", reshape("block_table", 2, 1), "block_table batch dimension must equal q batch"),
    ("actual-n-below-m", set_(actual_n=31), "actual_n must satisfy M <= actual_n <= INT_MAX"),
    ("actual-n-negative", set_(actual_n=-1), "actual_n must satisfy M <= actual_n <= INT_MAX"),
    ("actual-n-2-pow-31", set_(actual_n=2**31), "actual_n must satisfy M <= actual_n <= INT_MAX"),
    ("actual-n-785-one-page", set_(actual_n=785), "block_table does not cover actual_n host length"),
    ("out-not-on-device", set_(out=torch.zeros(OUT, dtype=torch.float16, device="meta")),
     "out must be a CUDA tensor on the q device"),
    ("out-fp32", set_(out=torch.zeros(OUT)), "out must be fp16"),
    ("out-other-shape", set_(out=torch.zeros(1, 2, 33, 256, dtype=torch.float16)), "out must have shape [B, H, M, D]"),
    ("out-transposed", set_(out=torch.zeros(1, 32, 2, 256, dtype=torch.float16).transpose(1, 2)),
     "out must be contiguous [B, H, M, D]"),
    ("lse-not-on-device", set_(softmax_lse=torch.zeros(1, 2, 32, device="meta")),
     "softmax_lse must be a CUDA tensor on the q device"),
    ("lse-fp16", set_(softmax_lse=torch.zeros(1, 2, 32, dtype=torch.float16)), "softmax_lse must be fp32"),
    ("lse-rank-2", set_(softmax_lse=torch.zeros(2, 32)), "softmax_lse must have shape [B, H, M]"),
    ("lse-transposed", set_(softmax_lse=torch.zeros(1, 32, 2).transpose(1, 2)), "softmax_lse must be contiguous [B, H, M]"),
    ("tmp-out-not-on-device", to_meta("split_tmp_out"), "split-KV workspaces must be CUDA tensors on the q device"),
    ("tmp-out-fp16", to_dtype("split_tmp_out", torch.float16), "split-KV workspaces must be fp32"),
    ("tmp-out-strided-before-row-max-dtype",
     seq(change("split_tmp_out", lambda t: torch.zeros(1, 2, 3, 32, 512)[..., ::2]),
         to_dtype("split_tmp_row_max", torch.float16)),
     "split-KV workspaces must be contiguous"),
    ("row-max-fp16-before-tmp-out-shape", seq(to_dtype("split_tmp_row_max", torch.float16),
                                              reshape("split_tmp_out", 1, 2, 4, 32, 256)),
     "split-KV workspaces must be fp32"),
    ("row-sum-not-on-device", to_meta("split_tmp_row_sum"), "split-KV workspaces must be CUDA tensors on the q device"),
    ("tmp-out-four-splits", reshape("split_tmp_out", 1, 2, 4, 32, 256), "split_tmp_out must have shape [B, H, 3, M, D]"),
    ("row-max-other-m", reshape("split_tmp_row_max", 1, 2, 3, 33), "split_tmp_row_max must have shape [B, H, 3, M]"),
    ("row-sum-rank-3", reshape("split_tmp_row_sum", 2, 3, 32), "split_tmp_row_sum must have shape [B, H, 3, M]"),
    # The cache alignment the kernels rely on, after the operator's own checks.
    ("k-cache-misaligned", change("k_cache", misaligned), "k_cache and v_cache data must be 16-byte aligned"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in SPLITKV3_CHECKS])
def test_check_messages_in_order(mutation, message):
    args = splitkv3_arguments()
    mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_splitkv3(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


def test_refuses_graph_capture_before_the_gate():
    gpu_host_layer.set_stream_capturing(True)
    gpu_host_layer.set_device_capability(7, 5)
    args = splitkv3_arguments()
    with pytest.raises(RuntimeError) as error:
        call_splitkv3(tavrin, args)
    assert str(error.value) == "fixed BM32 split-KV CUDA graph capture is not validated"
    gpu_host_layer.set_stream_capturing(False)
    with pytest.raises(RuntimeError) as error:
        call_splitkv3(tavrin, args)
    assert str(error.value) == "fixed BM32 split-KV prefill supports only SM70 GPUs"
    assert gpu_host_layer.launches() == []


def test_workspace_checks_come_before_the_capture_test():
    gpu_host_layer.set_stream_capturing(True)
    args = splitkv3_arguments()
    args["split_tmp_row_sum"] = torch.zeros(1, 2, 3, 31)
    with pytest.raises(RuntimeError) as error:
        call_splitkv3(tavrin, args)
    assert str(error.value) == "split_tmp_row_sum must have shape [B, H, 3, M]"


def test_takes_the_stream_of_q_device_under_a_guard():
    call_splitkv3(tavrin, splitkv3_arguments())
    assert gpu_host_layer.stream_requests() == [True]

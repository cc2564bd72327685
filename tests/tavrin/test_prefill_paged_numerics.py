"""prefill_paged_fwd and the fixed D256 BM32 operator against the FP64 reference: a table over head
dimension, cache encoding, query rows, sequence lengths, masks and windows, page sizes and
grouped-query ratios; every D = 256 variant against the generic instance; and the edge results the
kernels define (empty sequences, rows that see no key, NaN keys).

Kernels run on the CPU execution layer here, so cases are kept to a few hundred thread blocks.
"""

import math
from dataclasses import dataclass, field

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import PagedCache, build_paged_cache
from reference import (
    KV_CACHE_DTYPE_STRINGS,
    KV_FP16,
    KV_FP8_E4M3,
    KV_FP8_E5M2,
    MASKED_SCORE,
    float32_value,
    paged_prefill_reference,
)


def run_prefill(cache, *, kv_code=KV_FP16, scale=None, k_scale=1.0, v_scale=1.0, causal=True, window_left=-1,
                window_right=-1, anchor_lens=None, anchored_window=0, out=None, dtype_string=None):
    D = cache.q.shape[-1]
    scale = 1.0 / math.sqrt(D) if scale is None else scale
    anchors = None if anchor_lens is None else torch.tensor(anchor_lens, dtype=torch.int32)
    return tavrin.prefill_paged_fwd(cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens,
                                    scale, dtype_string or KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale, causal,
                                    window_left, window_right, anchors, anchored_window)


def reference_of(cache, *, kv_code=KV_FP16, scale=None, k_scale=1.0, v_scale=1.0, causal=True, window_left=-1,
                 window_right=-1, anchor_lens=None, anchored_window=0, tiles=None):
    D = cache.q.shape[-1]
    scale = 1.0 / math.sqrt(D) if scale is None else scale
    return paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, scale,
                                   kv_code, k_scale, v_scale, causal, window_left, window_right, anchor_lens,
                                   anchored_window, tiles)


def assert_close_to_reference(out, expected, value_scale=1.0):
    assert out.dtype == torch.float16
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3 * value_scale)


def launched_kernels():
    return [r["kernel"] for r in gpu_host_layer.launches()]


# ---- prefill_paged_fwd against the reference -------------------------------------------------------

@dataclass
class PrefillCase:
    id: str
    D: int
    kv_code: int
    seq_lens: list
    M: int
    H: int = 2
    H_kv: int = 1
    block_size: int = 16
    causal: bool = True
    window_left: int = -1
    window_right: int = -1
    anchor_lens: list = None
    anchored_window: int = 0
    k_scale: float = 1.0
    v_scale: float = 1.0
    padded: bool = False
    table_rows_extra: int = 0
    env: dict = field(default_factory=dict)
    kernel: str = ""   # expected in the launched instance's name
    tiles: tuple = None  # (BM, BN) of the instance, where rows that see no key occur


GENERIC = "flash_attention_forward_kernel_paged<"
PREFILL_CASES = [
    PrefillCase("d16-fp16-short-and-long-sequences", 16, KV_FP16, [5, 40], M=8, kernel=GENERIC + "16,"),
    PrefillCase("d16-fp16-one-query-row", 16, KV_FP16, [1, 600], M=1, H=2, H_kv=2, kernel=GENERIC + "16,"),
    PrefillCase("d32-e4m3-scaled-empty-sequence-gqa2", 32, KV_FP8_E4M3, [300, 0, 40], M=20, H=4, H_kv=2,
                block_size=8, k_scale=0.5, v_scale=2.0, kernel=GENERIC + "32,"),
    PrefillCase("d64-e5m2-non-causal", 64, KV_FP8_E5M2, [100, 7], M=70, H=2, H_kv=2, causal=False, k_scale=0.75,
                kernel=GENERIC + "64,"),
    PrefillCase("d64-fp16-gqa3-page-5", 64, KV_FP16, [37, 64, 65], M=16, H=3, H_kv=1, block_size=5,
                kernel=GENERIC + "64,"),
    PrefillCase("d128-fp16-tile-edges-176-177", 128, KV_FP16, [177, 176, 175], M=33, block_size=32,
                kernel=GENERIC + "128,"),
    PrefillCase("d128-e4m3-window-left-0-only-own-key", 128, KV_FP8_E4M3, [40, 12], M=12, window_left=0,
                v_scale=0.5),
    # Rows 12-29 of the second sequence sit past its 9 keys and see none of them.
    PrefillCase("d32-fp16-non-causal-windows-left-3-right-2", 32, KV_FP16, [300, 9], M=30, causal=False,
                window_left=3, window_right=2, tiles=(32, 256)),
    PrefillCase("d64-fp16-causal-window-left-100", 64, KV_FP16, [700, 150], M=140, window_left=100, block_size=32),
    PrefillCase("d64-fp16-anchored-4-plus-3", 64, KV_FP16, [20, 12, 3], M=12, anchor_lens=[4, 0, 2],
                anchored_window=3, kernel="<64, false, false, false, false, false, true, 0, false, false, false, true>"),
    PrefillCase("d256-fp16-anchored-runs-the-generic-instance", 256, KV_FP16, [70, 40], M=40, block_size=32,
                anchor_lens=[10, 3], anchored_window=8,
                kernel="<256, false, false, false, false, false, true, 0, false, false, false, true>"),
    PrefillCase("d256-fp16-page-8-generic", 256, KV_FP16, [100, 64], M=40, block_size=8,
                kernel="<256, false, false, false, false, false, true, 0,"),
    PrefillCase("d256-e5m2-generic-tile-edges", 256, KV_FP8_E5M2, [64, 65, 1], M=5, v_scale=1.5,
                kernel="<256, false, false, false, false, false, true, 2,"),
    PrefillCase("d256-e4m3-non-causal-window-right", 256, KV_FP8_E4M3, [90], M=20, causal=False, window_right=5,
                kernel="<256, false, false, false, false, false, false, 1,"),
    PrefillCase("d256-fp16-page-16-contiguous-fast-path", 256, KV_FP16, [100, 37], M=40, H=2, H_kv=2,
                kernel="<256, true, true, false, false, false, true, 0,"),
    PrefillCase("d256-fp16-page-32-low-shared-memory", 256, KV_FP16, [160, 33], M=40, H=4, H_kv=1, block_size=32,
                kernel="<256, true, false, false, false, false, true, 0, false,"),
    PrefillCase("d256-fp16-page-784-phase-two-pages", 256, KV_FP16, [900, 35], M=40, block_size=784,
                kernel="d256_bm32_phase_kernel<true, true, true>"),
    PrefillCase("d256-fp16-page-784-non-causal-phase", 256, KV_FP16, [200], M=33, block_size=784, causal=False,
                kernel="d256_bm32_phase_kernel<false, true, true>"),
    PrefillCase("d256-fp16-page-784-window-low-smem-pipelines", 256, KV_FP16, [300], M=32, block_size=784,
                window_left=50, kernel="<256, true, false, false, false, false, true, 0, true, true, true, false>"),
    PrefillCase("d64-fp16-padded-strides-and-strided-q", 64, KV_FP16, [50, 17], M=9, H=2, H_kv=2, padded=True),
    PrefillCase("d256-fp16-padded-low-smem-table-longer-than-batch", 256, KV_FP16, [70, 20], M=24, block_size=16,
                padded=True, table_rows_extra=2),
    PrefillCase("d32-e5m2-padded-strides", 32, KV_FP8_E5M2, [45], M=45, padded=True, k_scale=2.0),
]


@pytest.mark.parametrize("case", PREFILL_CASES, ids=lambda c: c.id)
def test_prefill_matches_reference(case, prefill_env):
    for name, value in case.env.items():
        prefill_env.setenv(name, value)
    B = len(case.seq_lens)
    cache = build_paged_cache(case.seq_lens + [7] * case.table_rows_extra, H=case.H, H_kv=case.H_kv, D=case.D,
                              block_size=case.block_size, kv_code=case.kv_code, padded=case.padded, batch=B,
                              queries=case.M, seed=case.D + case.M)
    options = dict(kv_code=case.kv_code, k_scale=case.k_scale, v_scale=case.v_scale, causal=case.causal,
                   window_left=case.window_left, window_right=case.window_right, anchor_lens=case.anchor_lens,
                   anchored_window=case.anchored_window)
    gpu_host_layer.clear_launches()
    out = run_prefill(cache, **options)
    (kernel,) = launched_kernels()
    assert case.kernel in kernel
    expected, _ = reference_of(cache, tiles=case.tiles, **options)
    assert out.shape == cache.q.shape
    assert_close_to_reference(out, expected, case.v_scale if case.kv_code != KV_FP16 else 1.0)


@pytest.mark.parametrize("spelling, kv_code", [("fp8", KV_FP8_E4M3), ("bfloat16", KV_FP16)])
def test_dtype_aliases_run_their_cache(spelling, kv_code):
    cache = build_paged_cache([30], H=2, H_kv=1, D=32, block_size=16, kv_code=kv_code, queries=6)
    out = run_prefill(cache, kv_code=kv_code, dtype_string=spelling, k_scale=0.5, v_scale=0.5)
    expected, _ = reference_of(cache, kv_code=kv_code, k_scale=0.5, v_scale=0.5)
    assert_close_to_reference(out, expected, 0.5)


def test_given_out_is_written_in_place_and_returned():
    cache = build_paged_cache([40, 9], H=2, H_kv=1, D=64, block_size=16, queries=12)
    out = torch.full(cache.q.shape, 7.0, dtype=torch.float16)
    result = run_prefill(cache, out=out)
    assert result is out
    expected, _ = reference_of(cache)
    assert_close_to_reference(out, expected)


# ---- edge results ---------------------------------------------------------------------------------

def test_empty_sequence_gives_zero_rows_and_masked_log_sum_exp():
    cache = build_paged_cache([0, 50], H=2, H_kv=1, D=256, block_size=784, queries=32)
    out = torch.full(cache.q.shape, 3.0, dtype=torch.float16)
    lse = torch.full((2, 2, 32), 3.0)
    tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(cache.q, cache.k_cache, cache.v_cache, out, lse,
                                                         cache.block_table, cache.seq_lens, 0.0625)
    assert bool((out[0] == 0).all())
    assert bool((lse[0] == float32_value(MASKED_SCORE)).all())
    expected, expected_lse = reference_of(cache, scale=0.0625)
    assert_close_to_reference(out, expected)
    torch.testing.assert_close(lse[1].double(), expected_lse[1], rtol=1e-5, atol=1e-3)


def test_rows_past_a_short_sequence_see_every_key():
    """seq_lens 5 with M = 8: rows 0-4 see keys 0..m, rows 5-7 (positions 5-7) all five keys."""
    cache = build_paged_cache([5], H=1, H_kv=1, D=32, block_size=16, queries=8)
    out = run_prefill(cache)
    expected, _ = reference_of(cache)
    assert_close_to_reference(out, expected)


@pytest.mark.parametrize("D, block_m, block_n", [(16, 16, 512), (64, 64, 128)])
def test_row_that_sees_no_key_gets_the_mean_of_the_walked_values(D, block_m, block_n):
    """Left window 0 on a sequence of 3 with M = 8: rows 3-7 sit past the sequence and see no key,
    while their CTA walks keys 0-2 for rows 0-2. Their scores are all -1e30, so each walked key
    weighs exp(0): the output is the mean of those value rows."""
    cache = build_paged_cache([3], H=1, H_kv=1, D=D, block_size=16, queries=8)
    out = run_prefill(cache, window_left=0)
    expected, _ = reference_of(cache, window_left=0, tiles=(block_m, block_n))
    assert_close_to_reference(out, expected)
    values = cache.v_cache[int(cache.block_table[0, 0]), :3, 0].double()
    torch.testing.assert_close(out[0, 0, 5].double(), values.mean(dim=0), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("route_env", [{}, {"TAVRIN_PREFILL_D256_BM32_PHASE": "0"}], ids=["phase", "low-smem"])
def test_nan_key_poisons_exactly_the_rows_that_see_it(route_env, prefill_env):
    for name, value in route_env.items():
        prefill_env.setenv(name, value)
    cache = build_paged_cache([40], H=1, H_kv=1, D=256, block_size=784, queries=40)
    cache.k_cache[cache.block_table[0, 0], 20, 0, 7] = math.nan  # key 20
    out = run_prefill(cache)
    assert bool(torch.isfinite(out[0, 0, :20]).all()), "rows before the key are masked from it"
    assert bool(torch.isnan(out[0, 0, 20:]).all(dim=-1).all()), "rows that see the key are NaN"


def test_e4m3_nan_code_poisons_the_rows_that_see_it():
    cache = build_paged_cache([8], H=1, H_kv=1, D=16, block_size=16, kv_code=KV_FP8_E4M3, queries=8)
    cache.k_cache[cache.block_table[0, 0], 3, 0, 2] = 0x7F  # key 3
    out = run_prefill(cache, kv_code=KV_FP8_E4M3)
    assert bool(torch.isfinite(out[0, 0, :3]).all())
    assert bool(torch.isnan(out[0, 0, 3:]).all())


# ---- every D = 256 variant equals the generic instance ----------------------------------------------

def contiguous_cache(seq_lens, *, H, H_kv, D, block_size, queries, seed, back_to_back=True):
    """Sequences in consecutive physical blocks (block_table rows are runs). back_to_back=False pads
    every page, so consecutive block numbers are not consecutive memory."""
    generator = torch.Generator().manual_seed(seed)
    per_seq = [-(-n // block_size) for n in seq_lens]
    num_blocks = sum(per_seq) + 1
    pad = 0 if back_to_back else 3
    k_big = torch.randn(num_blocks, block_size + pad, H_kv, D, generator=generator).half()
    v_big = torch.randn(num_blocks, block_size + pad, H_kv, D, generator=generator).half()
    table = torch.zeros(len(seq_lens), max(per_seq), dtype=torch.int32)
    first = 1
    for b, n in enumerate(per_seq):
        table[b, :n] = torch.arange(first, first + n, dtype=torch.int32)
        first += n
    q = torch.randn(len(seq_lens), H, queries, D, generator=generator).half()
    return PagedCache(q, k_big[:, :block_size], v_big[:, :block_size], table,
                      torch.tensor(seq_lens, dtype=torch.int32))


# (id, page size, environment, expected instance)
D256_VARIANTS = [
    ("low-smem-bm16", 32, {}, "<256, true, false, false, false, false, true, 0, false, false, false, false>"),
    ("bm32", 32, {"TAVRIN_PREFILL_D256_BM32": "1"}, "<256, true, false, false, true, false, true, 0, false,"),
    ("scalar-qk", 32, {"TAVRIN_PREFILL_D256_SCALAR_QK": "1"}, "<256, true, false, true, false, false, true, 0,"),
    ("scalar-qk-bm32", 32, {"TAVRIN_PREFILL_D256_SCALAR_QK": "1", "TAVRIN_PREFILL_D256_BM32": "1"},
     "<256, true, false, true, true, false, true, 0,"),
    ("contig-fast", 32, {"TAVRIN_PREFILL_CONTIG_FAST": "1"}, "<256, true, true, false, false, false, true, 0,"),
    ("contig-fast-scalar-qk-bm32", 32, {"TAVRIN_PREFILL_CONTIG_FAST": "1", "TAVRIN_PREFILL_D256_SCALAR_QK": "1",
                                        "TAVRIN_PREFILL_D256_BM32": "1"},
     "<256, true, true, true, true, false, true, 0,"),
    ("output-stride-268", 32, {"TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268": "1"},
     "<256, true, false, false, false, false, true, 0, true, false, false, false>"),
    ("page-784-pipelines", 784, {"TAVRIN_PREFILL_D256_BM32_PHASE": "0"},
     "<256, true, false, false, false, false, true, 0, true, true, true, false>"),
    ("page-784-pipeline-qk-only", 784, {"TAVRIN_PREFILL_D256_BM32_PHASE": "0", "TAVRIN_PREFILL_D256_SW_PIPELINE_PV": "0"},
     "<256, true, false, false, false, false, true, 0, true, true, false, false>"),
    ("page-784-pipeline-pv-only", 784, {"TAVRIN_PREFILL_D256_BM32_PHASE": "0", "TAVRIN_PREFILL_D256_SW_PIPELINE_QK": "0"},
     "<256, true, false, false, false, false, true, 0, true, false, true, false>"),
    ("phase-all-p-pair-scratch", 784, {}, "d256_bm32_phase_kernel<true, true, true>"),
    ("phase-all-p", 784, {"TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH": "0"}, "d256_bm32_phase_kernel<true, true, false>"),
    ("phase-single", 784, {"TAVRIN_PREFILL_D256_BM32_ALL_P": "0"}, "d256_bm32_phase_kernel<true, false, false>"),
]


# Every variant on a scattered block table; the contiguous fast path also on block tables whose
# rows are runs of consecutive blocks, with pages back to back (linear addressing) or padded (the
# linear form must not be taken).
D256_VARIANT_TABLES = [pytest.param(v, "scattered", id=f"{v[0]}-scattered") for v in D256_VARIANTS] + [
    pytest.param(v, table, id=f"{v[0]}-{table}") for v in D256_VARIANTS if "contig" in v[0]
    for table in ("contiguous", "contiguous-padded-pages")]


@pytest.mark.parametrize("variant, table", D256_VARIANT_TABLES)
def test_d256_variant_equals_generic_instance(variant, table, prefill_env):
    _, block_size, env, instance = variant
    seq_lens = [150, 61] if block_size == 32 else [800, 61]
    shape = dict(H=2, H_kv=1, D=256, block_size=block_size, queries=33)
    if table == "scattered":
        cache = build_paged_cache(seq_lens, seed=9, **shape)
    else:
        cache = contiguous_cache(seq_lens, seed=9, back_to_back=table == "contiguous", **shape)
    prefill_env.setenv("TAVRIN_PREFILL_D256_LOW_SMEM", "0")
    generic = run_prefill(cache)
    prefill_env.delenv("TAVRIN_PREFILL_D256_LOW_SMEM")
    for name, value in env.items():
        prefill_env.setenv(name, value)
    gpu_host_layer.clear_launches()
    out = run_prefill(cache)
    (kernel,) = launched_kernels()
    assert instance in kernel
    torch.testing.assert_close(out.double(), generic.double(), rtol=2e-3, atol=2e-3)
    expected, _ = reference_of(cache)
    assert_close_to_reference(out, expected)


def test_phase_variants_agree_without_causality(prefill_env):
    cache = build_paged_cache([300, 90], H=2, H_kv=2, D=256, block_size=784, queries=33, seed=4)
    results = []
    for all_p, pair in (("1", "1"), ("1", "0"), ("0", "1")):
        prefill_env.setenv("TAVRIN_PREFILL_D256_BM32_ALL_P", all_p)
        prefill_env.setenv("TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH", pair)
        results.append(run_prefill(cache, causal=False))
    expected, _ = reference_of(cache, causal=False)
    for out in results:
        assert_close_to_reference(out, expected)
        torch.testing.assert_close(out, results[0], rtol=2e-3, atol=2e-3)


# ---- the fixed operator -----------------------------------------------------------------------------

@pytest.mark.parametrize("seq_lens, M, H, H_kv", [([900, 32], 33, 1, 1), ([784, 785], 64, 1, 1), ([20], 32, 1, 1),
                                                 ([300, 41], 32, 4, 2)],
                         ids=["two-pages-m33", "page-boundary-m64", "shorter-than-m", "gqa-4-over-2"])
def test_fixed_operator_matches_reference(seq_lens, M, H, H_kv):
    cache = build_paged_cache(seq_lens, H=H, H_kv=H_kv, D=256, block_size=784, queries=M, seed=M)
    gpu_host_layer.clear_launches()
    out, lse = tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(cache.q, cache.k_cache, cache.v_cache, None,
                                                                    None, cache.block_table, cache.seq_lens, 0.0625)
    (launch,) = gpu_host_layer.launches()
    assert "flash_attention_forward_paged_d256_bm32_phase_kernel<true, true, true>" in launch["kernel"]
    assert launch["grid"] == (-(-M // 32), 1, len(seq_lens) * H) and launch["block"] == (512, 1, 1)
    assert launch["smem"] == 0
    expected, expected_lse = reference_of(cache, scale=0.0625)
    assert out.shape == cache.q.shape and lse.shape == (len(seq_lens), H, M) and lse.dtype == torch.float32
    assert_close_to_reference(out, expected)
    torch.testing.assert_close(lse.double(), expected_lse, rtol=1e-5, atol=1e-3)


def test_fixed_operator_writes_into_given_tensors():
    cache = build_paged_cache([50], H=1, H_kv=1, D=256, block_size=784, queries=32)
    out = torch.full(cache.q.shape, 5.0, dtype=torch.float16)
    lse = torch.full((1, 1, 32), 5.0)
    result = tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(cache.q, cache.k_cache, cache.v_cache, out, lse,
                                                                  cache.block_table, cache.seq_lens, 0.0625)
    assert result[0] is out and result[1] is lse
    expected, expected_lse = reference_of(cache, scale=0.0625)
    assert_close_to_reference(out, expected)
    torch.testing.assert_close(lse.double(), expected_lse, rtol=1e-5, atol=1e-3)

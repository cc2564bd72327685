"""grouped_verify_paged_fwd against the FP64 reference: causal multi-token verification over query
lengths 1 to 16 and batches of 8-row requests, E5M2 and E4M3 caches, page sizes with and without a
specialisation, the fixed interleaved layout with and without staged page ids, the split layout of
the workspaces, the instance choice and its switches, and the guards against lengths, block ids
and addresses that point outside the tensors.

Kernels run on the CPU execution layer here, so lengths stay at a few thousand keys.
"""

from dataclasses import dataclass

import gpu_host_layer
import pytest
import torch

import tavrin
from grouped_fixtures import (
    HEAD_DIM,
    HEADS,
    KV_STRINGS,
    MASKED_LSE,
    GroupedCache,
    build_grouped_cache,
    grouped_verify_reference,
    log_sum_exp_close,
    split_count,
    split_key_ranges,
)
from reference import KV_FP8_E4M3, KV_FP8_E5M2

SCALE = 0.0625
PARTIAL_SENTINEL = 1234.0
LSE_SENTINEL = -4321.0
PARTIAL = "tavrin::flash_attention_grouped_verify_e5m2_partial_kernel"
COMBINE = "tavrin::flash_attention_grouped_verify_e5m2_combine_kernel"
ENV_INTERLEAVED = "TAVRIN_DFLASH2_FIXED_INTERLEAVED"
ENV_STAGE = "TAVRIN_DFLASH2_STAGE_PAGE_IDS"


@pytest.fixture(autouse=True)
def switches_unset(monkeypatch):
    monkeypatch.delenv(ENV_INTERLEAVED, raising=False)
    monkeypatch.delenv(ENV_STAGE, raising=False)
    return monkeypatch


def workspaces(batch, query):
    qtile = 8 if query <= 8 else 16
    shape = (640 // qtile, qtile, HEADS) if batch == 1 else (batch, 640 // qtile, qtile, HEADS)
    return (torch.full(shape + (HEAD_DIM,), PARTIAL_SENTINEL, dtype=torch.float16),
            torch.full(shape, LSE_SENTINEL, dtype=torch.float32))


def run_verify(cache, query, kv_code=KV_FP8_E5M2, one_pass=True, k_scale=1.0, v_scale=1.0, out=None, ws=None):
    partial_out, partial_lse = workspaces(cache.block_table.shape[0], query) if ws is None else ws
    result = tavrin.grouped_verify_paged_fwd(cache.q, cache.k_cache, cache.v_cache, out, cache.block_table,
                                             cache.seq_lens, partial_out, partial_lse, SCALE, KV_STRINGS[kv_code],
                                             k_scale, v_scale, one_pass)
    return result, partial_out, partial_lse


def partial_name(qtile=8, two_pass=False, page=0, single=False, interleaved=False, staged=False, kv=2):
    flag = lambda b: "true" if b else "false"  # noqa: E731
    return (f"{PARTIAL}<{qtile}, {flag(two_pass)}, {page}, {flag(single)}, {flag(interleaved)}, {flag(staged)}, "
            f"{kv}, false, __half, false, false>")


def combine_name(qtile=8, single=False):
    return f"{COMBINE}<{qtile}, {'true' if single else 'false'}, __half, false>"


# ---- results against the reference ------------------------------------------------------------------

@dataclass
class VerifyCase:
    id: str
    query: int
    seq_lens: list
    page: int = 16
    kv: int = KV_FP8_E5M2
    one_pass: bool = True
    layout: str = "separate"
    k_scale: float = 1.0
    v_scale: float = 1.0


VERIFY_CASES = [
    VerifyCase("q1-one-pass", 1, [300]),
    VerifyCase("q1-two-pass-len-129", 1, [129], one_pass=False),
    VerifyCase("q3-single-split-len-40", 3, [40], k_scale=0.5, v_scale=2.0),
    VerifyCase("q5-shorter-than-query", 5, [3]),
    VerifyCase("q8-len-100", 8, [100]),
    VerifyCase("q8-two-pass-len-700", 8, [700], one_pass=False, v_scale=0.25),
    VerifyCase("q9-odd-page-7", 9, [250], page=7),
    VerifyCase("q12-len-600", 12, [600]),
    VerifyCase("q16-two-pass-len-129", 16, [129], one_pass=False),
    VerifyCase("batch3-q8", 8, [8, 300, 45], page=32),
    VerifyCase("batch2-q8-two-pass", 8, [200, 1], one_pass=False),
    VerifyCase("e4m3-q8-scaled", 8, [200], kv=KV_FP8_E4M3, k_scale=0.5, v_scale=2.0),
    VerifyCase("padded-strides-q6", 6, [400], page=32, layout="padded"),
    VerifyCase("page1648-separate-q4", 4, [1700], page=1648),
    VerifyCase("page1648-interleaved-q8", 8, [1700], page=1648, layout="interleaved"),
    VerifyCase("page3296-interleaved-q2-two-pass", 2, [3400], page=3296, layout="interleaved", one_pass=False),
]


@pytest.mark.parametrize("case", VERIFY_CASES, ids=lambda c: c.id)
def test_verification_matches_reference(case):
    cache = build_grouped_cache(case.seq_lens, case.query, page=case.page, kv_code=case.kv, layout=case.layout,
                                seed=len(case.id))
    out, _, _ = run_verify(cache, case.query, case.kv, case.one_pass, case.k_scale, case.v_scale)
    expected, _ = grouped_verify_reference(cache, case.query, SCALE, case.kv, case.k_scale, case.v_scale)
    assert out.dtype == torch.float16 and out.shape == cache.q.shape
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=2e-3 * case.v_scale)


def test_one_and_two_pass_agree():
    cache = build_grouped_cache([900], 7, seed=4)
    one, _, _ = run_verify(cache, 7, one_pass=True)
    two, _, _ = run_verify(cache, 7, one_pass=False)
    torch.testing.assert_close(one.to(torch.float64), two.to(torch.float64), rtol=0, atol=2e-3)


def copy_to_layout(cache, layout):
    """The same keys and values in another layout (same block ids)."""
    from grouped_fixtures import cache_pair
    k_cache, v_cache = cache_pair(cache.k_cache.shape[0], cache.k_cache.shape[1], KV_FP8_E5M2, torch.Generator(),
                                  layout)
    k_cache.copy_(cache.k_cache)
    v_cache.copy_(cache.v_cache)
    return type(cache)(cache.q, k_cache, v_cache, cache.block_table, cache.seq_lens)


@pytest.mark.parametrize("page", [1648, 3296])
def test_interleaved_and_staged_layouts_are_bit_identical_to_separate_caches(switches_unset, page):
    cache = build_grouped_cache([page + 200], 8, page=page, seed=page)
    interleaved = copy_to_layout(cache, "interleaved")
    results = {}
    for name, source, stage in [("separate", cache, "1"), ("interleaved", interleaved, "0"),
                                ("staged", interleaved, "1")]:
        switches_unset.setenv(ENV_STAGE, stage)
        gpu_host_layer.clear_launches()
        results[name], _, _ = run_verify(source, 8)
        results[name + "-kernel"] = gpu_host_layer.launches()[0]["kernel"]
    assert results["separate-kernel"] == partial_name(page=page)
    assert results["interleaved-kernel"] == partial_name(page=page, interleaved=True)
    assert results["staged-kernel"] == partial_name(page=page, interleaved=True, staged=True)
    assert torch.equal(results["interleaved"], results["separate"])
    assert torch.equal(results["staged"], results["separate"])


# ---- splits and the workspace ---------------------------------------------------------------------------

# (query, length, splits): the split rule at its boundaries and caps.
SPLIT_CASES = [
    (8, 128, 1), (8, 129, 3), (3, 192, 3), (8, 5120, 80), (8, 5184, 80),
    (1, 128, 1), (1, 129, 2), (1, 10368, 80),
    (12, 129, 3), (12, 2624, 40),
]


@pytest.mark.parametrize("query, length, splits", SPLIT_CASES, ids=[f"q{q}-len{n}" for q, n, _ in SPLIT_CASES])
def test_split_count_at_its_boundaries(query, length, splits):
    """Exactly the entries of splits s < n and rows r < query are written; the rest keep their values."""
    assert split_count(length, 640 // (8 if query <= 8 else 16), query == 1) == splits
    cache = build_grouped_cache([length], query, page=64, seed=length)
    _, partial_out, partial_lse = run_verify(cache, query)
    written = partial_lse != LSE_SENTINEL
    expected = torch.zeros_like(written)
    expected[:splits, :query] = True
    assert torch.equal(written, expected)
    assert bool((partial_out[~expected] == PARTIAL_SENTINEL).all())


@pytest.mark.parametrize("query, length", [(8, 129), (1, 300), (16, 700)])
def test_each_split_holds_its_own_normalised_partial(query, length):
    """Split s covers its whole tiles only: its partial output is the softmax over its key range and
    its entry the log-sum-exp of that range (L = 129: tiles {0, 1}, {2, 3}, {4})."""
    cache = build_grouped_cache([length], query, seed=query)
    _, partial_out, partial_lse = run_verify(cache, query)
    n = split_count(length, 640 // (8 if query <= 8 else 16), query == 1)
    for s, (begin, end) in enumerate(split_key_ranges(length, n)):
        out, lse = grouped_verify_reference(cache, query, SCALE, KV_FP8_E5M2, key_range=lambda b: (begin, end))
        torch.testing.assert_close(partial_out[s, :query].to(torch.float64), out, rtol=5e-3, atol=2e-3)
        log_sum_exp_close(partial_lse[s, :query], lse)
    assert split_key_ranges(129, 3) == [(0, 64), (64, 128), (128, 129)]


def test_rows_see_keys_up_to_their_draft_position():
    """With L = 100 and 8 rows, row 0 sees keys 0..92 and row 7 keys 0..99: making key 93 huge
    changes every row but row 0."""
    cache = build_grouped_cache([100], 8, seed=5)
    before, _, _ = run_verify(cache, 8)
    block, slot = int(cache.block_table[0, 93 // 16]), 93 % 16
    cache.v_cache[block, slot] = 0x7B  # E5M2 57344
    after, _, _ = run_verify(cache, 8)
    changed = (after != before).flatten(1).any(dim=1)
    assert changed.tolist() == [False] + [True] * 7


# ---- instance choice -------------------------------------------------------------------------------------

# (id, query, batch, kv, one_pass, page, layout, partial instance, partial grid, combine instance)
SELECTION_CASES = [
    ("q1", 1, 1, KV_FP8_E5M2, True, 16, "separate", partial_name(single=True), (1, 80, 1), combine_name(single=True)),
    ("q1-two-pass", 1, 1, KV_FP8_E5M2, False, 16, "separate", partial_name(two_pass=True, single=True), (1, 80, 1),
     combine_name(single=True)),
    ("q3", 3, 1, KV_FP8_E5M2, True, 16, "separate", partial_name(), (1, 80, 1), combine_name()),
    ("q12", 12, 1, KV_FP8_E5M2, True, 16, "separate", partial_name(qtile=16), (2, 40, 1), combine_name(qtile=16)),
    ("batch3-q8", 8, 3, KV_FP8_E5M2, False, 16, "separate", partial_name(two_pass=True), (1, 80, 3), combine_name()),
    ("e4m3", 8, 1, KV_FP8_E4M3, True, 16, "separate", partial_name(kv=1), (1, 80, 1), combine_name()),
    ("page1600", 3, 1, KV_FP8_E5M2, True, 1600, "separate", partial_name(), (1, 80, 1), combine_name()),
    ("page1648-separate", 3, 1, KV_FP8_E5M2, True, 1648, "separate", partial_name(page=1648), (1, 80, 1),
     combine_name()),
    ("page3296-interleaved-q1", 1, 1, KV_FP8_E5M2, True, 3296, "interleaved",
     partial_name(page=3296, single=True, interleaved=True, staged=True), (1, 80, 1), combine_name(single=True)),
    ("page1648-interleaved-q16", 16, 1, KV_FP8_E5M2, False, 1648, "interleaved",
     partial_name(qtile=16, two_pass=True, page=1648, interleaved=True, staged=True), (2, 40, 1),
     combine_name(qtile=16)),
    ("e4m3-page1648-interleaved", 8, 1, KV_FP8_E4M3, True, 1648, "interleaved", partial_name(kv=1), (1, 80, 1),
     combine_name()),
]


@pytest.mark.parametrize("case", SELECTION_CASES, ids=lambda c: c[0])
def test_instance_and_geometry(case):
    _, query, batch, kv, one_pass, page, layout, partial, grid, combine = case
    cache = build_grouped_cache([query] * batch, query, page=page, kv_code=kv, layout=layout, spare_blocks=0)
    run_verify(cache, query, kv, one_pass)
    first, second = gpu_host_layer.launches()
    assert (first["kernel"], first["grid"], first["block"], first["smem"]) == (partial, grid, (512, 1, 1), 52992)
    assert (second["kernel"], second["grid"], second["block"], second["smem"]) == (
        combine, (query, 6, batch), (512, 1, 1), 0)


# (FIXED_INTERLEAVED value, STAGE_PAGE_IDS value, interleaved chosen, staged chosen): a switch is
# off exactly when its value begins with "0"; the stage switch matters only in the layout.
SWITCH_CASES = [
    (None, None, True, True), ("", None, True, True), ("false", None, True, True), ("1", "", True, True),
    ("0", None, False, False), ("00", "1", False, False), ("0x", None, False, False), ("no", "0", True, False),
    (None, "0false", True, False), ("0", "0", False, False),
]


@pytest.mark.parametrize("interleaved_value, stage_value, interleaved, staged", SWITCH_CASES)
def test_layout_switches(switches_unset, interleaved_value, stage_value, interleaved, staged):
    for name, value in [(ENV_INTERLEAVED, interleaved_value), (ENV_STAGE, stage_value)]:
        if value is not None:
            switches_unset.setenv(name, value)
    cache = build_grouped_cache([20], 2, page=1648, layout="interleaved", spare_blocks=0)
    run_verify(cache, 2)
    kernel = gpu_host_layer.launches()[0]["kernel"]
    assert kernel == partial_name(page=1648, interleaved=interleaved, staged=staged)


def test_switches_are_read_on_every_call(switches_unset):
    cache = build_grouped_cache([20], 2, page=3296, layout="interleaved", spare_blocks=0)
    kernels = []
    for value in ["0", "1", "0"]:
        switches_unset.setenv(ENV_INTERLEAVED, value)
        gpu_host_layer.clear_launches()
        run_verify(cache, 2)
        kernels.append(gpu_host_layer.launches()[0]["kernel"])
    assert kernels == [partial_name(page=3296), partial_name(page=3296, interleaved=True, staged=True),
                       partial_name(page=3296)]


@pytest.mark.parametrize("stride", [(1648 * 512, 256, 512, 1), (1648 * 512, 512, 256, 1), (1648 * 256, 256, 256, 1)],
                         ids=["head-stride", "slot-stride", "block-stride"])
def test_one_mismatching_stride_is_not_the_interleaved_layout(stride):
    cache = build_grouped_cache([20], 2, page=1648, spare_blocks=0)
    storage = torch.zeros(4 * 1648 * 1024, dtype=torch.uint8)
    for name in ("k_cache", "v_cache"):
        view = torch.as_strided(storage, tuple(cache.k_cache.shape), stride)
        setattr(cache, name, view)
    run_verify(cache, 2)
    assert gpu_host_layer.launches()[0]["kernel"] == partial_name(page=1648)


# ---- what the operator returns and keeps --------------------------------------------------------------

def test_given_out_is_written_and_returned():
    cache = build_grouped_cache([50], 4, seed=2)
    expected, _, _ = run_verify(cache, 4)
    out = torch.full_like(cache.q, 7.0)
    result, _, _ = run_verify(cache, 4, out=out)
    assert result is out
    assert torch.equal(out, expected)


def test_infinite_positive_scale_is_accepted():
    cache = build_grouped_cache([10], 2, seed=1)
    out, _, _ = run_verify(cache, 2, k_scale=float("inf"))
    assert out.shape == cache.q.shape


def test_module_answers_its_queries():
    assert [tavrin.grouped_verify_max_query_tokens(), tavrin.grouped_verify_request_major_abi_version()] == [16, 1]
    assert tavrin.grouped_verify_e4m3 is True


# ---- lengths, block ids and workspaces the caller controls -----------------------------------------------

@pytest.mark.parametrize("query, batch", [(3, 1), (8, 2), (12, 1)])
def test_request_without_keys_gets_zeros_not_a_stale_workspace(query, batch):
    """A request of length 0 writes nothing in the partial pass; its combine must not merge what an
    earlier call left in the workspace."""
    cache = build_grouped_cache([60] * batch, query, seed=9)
    ws = workspaces(batch, query)
    run_verify(cache, query, ws=ws)  # fills the workspace
    cache.seq_lens[0] = 0
    out, _, _ = run_verify(cache, query, ws=ws)
    assert bool((out[:query] == 0).all())
    if batch > 1:
        expected, _ = grouped_verify_reference(cache, query, SCALE, KV_FP8_E5M2)
        torch.testing.assert_close(out[query:].to(torch.float64), expected[query:], rtol=5e-3, atol=2e-3)


@pytest.mark.parametrize("seq_len", [49, 10**9, 2**31 - 1], ids=["one-past", "huge", "int32-max"])
def test_lengths_beyond_the_block_table_are_clamped(seq_len):
    """max_blocks 3 of page 16 address 48 keys: a longer request is attended as 48 keys."""
    cache = build_grouped_cache([48], 8, max_blocks=3, seed=6)
    expected, _, _ = run_verify(cache, 8)
    cache.seq_lens[0] = seq_len
    out, _, _ = run_verify(cache, 8)
    assert torch.equal(out, expected)


# (query, cache, length): lengths within one rounding step of INT32_MAX, which a table of 2**15 pages of
# 2**16 keys can address. The cache has no blocks, so each split is written empty without a key read.
NEAR_INT32_MAX_CASES = [
    pytest.param(1, KV_FP8_E5M2, 2**31 - 1, id="q1-int32-max"),
    pytest.param(1, KV_FP8_E5M2, 2**31 - 100, id="q1-int32-max-less-99"),
    pytest.param(8, KV_FP8_E5M2, 2**31 - 40, id="q8-int32-max-less-39"),
    pytest.param(12, KV_FP8_E5M2, 2**31 - 1, id="q12-int32-max"),
    pytest.param(8, KV_FP8_E4M3, 2**31 - 1, id="e4m3-q8-int32-max"),
]


@pytest.mark.parametrize("query, kv_code, length", NEAR_INT32_MAX_CASES)
def test_split_count_of_a_length_near_int32_max_does_not_wrap(query, kv_code, length):
    """The split rule rounds the length up to whole splits and tiles; near INT32_MAX those sums must not
    overflow: every split up to the cap is written empty, and the combine merges them into zeros."""
    empty_cache = torch.empty(0, 2**16, 1, HEAD_DIM, dtype=torch.uint8)
    q = torch.randn(query, HEADS, HEAD_DIM, generator=torch.Generator().manual_seed(query)).to(torch.float16)
    cache = GroupedCache(q, empty_cache, empty_cache, torch.zeros(1, 2**15, dtype=torch.int32),
                         torch.tensor([length], dtype=torch.int32))
    cap = 640 // (8 if query <= 8 else 16)
    assert split_count(length, cap, query == 1) == cap
    out, partial_out, partial_lse = run_verify(cache, query, kv_code)
    assert bool((out == 0).all())
    written = torch.zeros(partial_lse.shape, dtype=torch.bool)
    written[:, :query] = True
    assert torch.equal(partial_lse != LSE_SENTINEL, written)
    assert bool((partial_lse[written] == MASKED_LSE).all())
    assert bool((partial_out[written] == 0).all())
    assert bool((partial_out[~written] == PARTIAL_SENTINEL).all())


def test_block_ids_outside_the_cache_are_never_read():
    cache = build_grouped_cache([200], 8, spare_blocks=0, seed=8)
    num_blocks = cache.k_cache.shape[0]
    cache.block_table[0, 1] = -1
    cache.block_table[0, 4] = num_blocks
    cache.block_table[0, 12] = 2**31 - 1
    out, _, _ = run_verify(cache, 8)
    expected, _ = grouped_verify_reference(cache, 8, SCALE, KV_FP8_E5M2)
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=2e-3)


def test_a_request_whose_keys_all_lie_outside_the_cache_gets_zeros():
    cache = build_grouped_cache([40], 3, seed=1)
    cache.block_table.fill_(-5)
    out, _, partial_lse = run_verify(cache, 3)
    assert bool((out == 0).all())
    assert bool((partial_lse[0, :3] == -1e30).all())


def test_a_table_without_columns_is_an_empty_request():
    cache = build_grouped_cache([40], 3, seed=1)
    cache.block_table = torch.zeros(1, 0, dtype=torch.int32)
    out, _, _ = run_verify(cache, 3)
    assert bool((out == 0).all())


def test_an_empty_cache_gives_zeros():
    cache = build_grouped_cache([0], 2, spare_blocks=0)
    cache.seq_lens[0] = 20
    cache.block_table = torch.zeros(1, 2, dtype=torch.int32)
    out, _, _ = run_verify(cache, 2)
    assert cache.k_cache.shape[0] == 0
    assert bool((out == 0).all())

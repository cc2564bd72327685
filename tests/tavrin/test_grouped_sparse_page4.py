"""The page4 planner (grouped_sparse_page4_plan_fwd) against a plain host planner and across thread
schedules, page4 decode (grouped_sparse_page4_fwd) against the FP64 reference, the two together
against dense masked attention, their argument checks in order, and the guards against ids, lengths
and addresses that point outside the tensors."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, on_meta, reshape, seq, set_
from decode_entry_arguments import last_dim_strided
from grouped_fixtures import (
    HEAD_DIM,
    HEADS,
    MASKED_LSE,
    PLAN_COLUMNS,
    attend,
    cache_codes,
    decoded,
    dense_index_row,
    log_sum_exp_close,
    page4_decode_reference,
    plan_page4_reference,
    row_token_sets,
)
from reference import KV_FP16, KV_FP8_E4M3

CAPACITY = 4160
ID_SENTINEL = -7
MASK_SENTINEL = 0x5A5A5A5A


# ---- the planner ----------------------------------------------------------------------------------------

class PlanInput:
    """Planner arguments for `groups` groups: every row starts invalid (request -1) with an index
    row of -1; tests fill in rows."""

    def __init__(self, groups=1, requests=2, max_blocks=8, page_size=16, pages_per_block=4, num_blocks=64,
                 capacity=CAPACITY, lengths=None):
        self.indices = torch.full((8 * groups, PLAN_COLUMNS), -1, dtype=torch.int32)
        self.block_table = torch.arange(requests * max_blocks, dtype=torch.int32).view(requests, max_blocks) % num_blocks
        self.request = torch.full((8 * groups,), -1, dtype=torch.int32)
        self.position = torch.zeros(8 * groups, dtype=torch.int64)
        self.length = torch.tensor(lengths or [page_size * max_blocks] * requests, dtype=torch.int32)
        self.block_ids = torch.full((groups, capacity), ID_SENTINEL, dtype=torch.int32)
        self.masks = torch.full((groups, capacity), MASK_SENTINEL, dtype=torch.int64).to(torch.uint32)
        self.seq_lens = torch.full((groups,), -1, dtype=torch.int32)
        self.page_size, self.pages_per_block, self.num_blocks = page_size, pages_per_block, num_blocks

    def row(self, x, request, position, columns=None, dense=None):
        self.request[x] = request
        self.position[x] = position
        if dense is not None:
            self.indices[x] = dense_index_row(dense)
        if columns is not None:
            for column, value in columns.items():
                self.indices[x, column] = value
        return self

    def arguments(self):
        return [self.indices, self.block_table, self.request, self.position, self.length, self.block_ids,
                self.masks, self.seq_lens, self.page_size, self.pages_per_block, self.num_blocks]

    def run(self):
        result = tavrin.grouped_sparse_page4_plan_fwd(*self.arguments())
        assert result is self.block_ids
        return self

    def expected(self):
        return plan_page4_reference(self.indices, self.block_table, self.request, self.position, self.length,
                                    self.block_ids.shape[1], self.page_size, self.pages_per_block, self.num_blocks)

    def check(self):
        """The tables equal the host planner's; entries past each group's use keep their values."""
        for g, (ids, masks, seq_len) in enumerate(self.expected()):
            n = len(ids)
            assert int(self.seq_lens[g]) == seq_len
            assert self.block_ids[g, :n].tolist() == ids
            assert [int(m) & 0xFFFFFFFF for m in self.masks[g, :n].to(torch.int64)] == masks
            assert bool((self.block_ids[g, n:] == ID_SENTINEL).all())
            assert bool((self.masks[g, n:].to(torch.int64) == MASK_SENTINEL).all())
        return self


def entries(plan, g=0):
    n = int(plan.seq_lens[g]) // 4
    return list(zip(plan.block_ids[g, :n].tolist(), [int(m) & 0xFFFFFFFF for m in plan.masks[g, :n].to(torch.int64)]))


def page4_of(plan, request, token):
    block = int(plan.block_table[request, token // plan.page_size])
    return block * plan.pages_per_block + (token % plan.page_size) // 4


def spread_singles(count, start=0):
    """An index row naming `count` tokens 4 apart (each in its own page4), as single columns."""
    row = torch.full((PLAN_COLUMNS,), -1, dtype=torch.int32)
    row[:count] = torch.arange(start, start + 4 * count, 4, dtype=torch.int32)
    return row


def with_table(plan, rows):
    plan.block_table = torch.tensor(rows, dtype=torch.int32)
    return plan


def build_many_page4s(plan):
    for r in range(3):
        plan.row(r, r, 10**6)
        plan.indices[r] = spread_singles(2048, start=r)
    return plan


PLAN_CASES = {
    "all-requests-invalid": lambda: PlanInput().row(0, -1, 50, dense=40).row(3, 2, 50, dense=40),
    "all-positions-negative": lambda: PlanInput().row(0, 0, -1, dense=40).row(5, 1, -100, dense=40),
    "dense-row-of-10": lambda: PlanInput().row(2, 0, 9, dense=10),
    "tail-column-not-the-tail-base": lambda: PlanInput().row(2, 0, 9, dense=8, columns={8: 9}),
    "visible-multiple-of-4-reads-no-tail": lambda: PlanInput().row(0, 0, 7, dense=8, columns={8: 8, 9: 9}),
    "tail-at-column-2048": lambda: PlanInput(max_blocks=200, lengths=[3200, 3200]).row(
        1, 1, 2049, dense=2051, columns={2048: 2048, 2049: 5, 2050: 6}),
    "quad-past-the-length": lambda: PlanInput(lengths=[6, 128]).row(0, 0, 5, columns={0: 4, 1: 5, 2: 6, 3: 7}),
    "quad-with-negative-first-column": lambda: PlanInput().row(0, 0, 30, columns={0: -1, 1: 1, 2: 2, 3: 3, 4: 9}),
    "two-rows-share-a-page4": lambda: PlanInput().row(4, 0, 30, columns={0: 5}).row(1, 0, 30, columns={0: 6, 1: 8}),
    "tile-sets-of-rows-2-5-and-0-7": lambda: PlanInput().row(2, 0, 30, columns={0: 0}).row(5, 0, 30, columns={0: 20})
    .row(0, 1, 30, columns={0: 40}).row(7, 1, 30, columns={0: 41}),
    "run-of-9-padded-to-16": lambda: PlanInput(max_blocks=16, lengths=[256, 256]).row(
        0, 0, 100, columns={i: 4 * i for i in range(9)}).row(6, 1, 100, columns={0: 3}),
    "tokens-outside-the-length": lambda: PlanInput(lengths=[20, 128]).row(
        3, 0, 1000, columns={0: 19, 1: 20, 2: -5, 3: 2**31 - 1, 4: 21}),
    # Lengths 7, 8 and 9: one below, at and one above the last slot of the quad of tokens 4-7.
    "lengths-around-a-quads-last-slot": lambda: PlanInput(requests=3, lengths=[7, 8, 9]).row(
        0, 0, 11, dense=12).row(1, 1, 11, dense=12).row(2, 2, 11, dense=12),
    # The quad of tokens 4-7 in rows at the last position of requests of length 7 and 8: it ends
    # at the length (token 7 is past it: three single tokens) and one below it (a full quad).
    "aligned-quad-ending-at-the-length": lambda: PlanInput(lengths=[7, 8]).row(
        0, 0, 6, columns={0: 4, 1: 5, 2: 6, 3: 7}).row(1, 1, 7, columns={0: 4, 1: 5, 2: 6, 3: 7}),
    # Block ids num_blocks - 1, num_blocks and num_blocks + 1.
    "block-ids-around-num-blocks": lambda: with_table(PlanInput(max_blocks=3, lengths=[48, 48], num_blocks=5),
                                                      [[4, 5, 6], [6, 5, 4]]).row(0, 0, 47, dense=48)
    .row(1, 1, 47, dense=48),
    "blocks-outside-the-cache-and-table": lambda: with_table(PlanInput(max_blocks=2, lengths=[64, 64], num_blocks=5),
                                                             [[0, -1], [7, 2]]).row(0, 0, 60, dense=60)
    .row(1, 1, 60, dense=60),
    "requests-out-of-range": lambda: PlanInput().row(0, 2, 10, dense=11).row(1, -1, 10, dense=11).row(2, 1, 10, dense=11),
    "negative-length-reads-no-tail": lambda: PlanInput(lengths=[-9, 40]).row(0, 0, 5, dense=2051),
    "position-int64-max": lambda: PlanInput(lengths=[50, 128]).row(0, 0, 2**63 - 1, dense=60),
    "quad-near-int32-max": lambda: PlanInput(lengths=[2**31 - 1, 10]).row(
        0, 0, 2**40, columns={i: 2**31 - 4 + i for i in range(4)}),
    "more-entries-than-the-table": lambda: build_many_page4s(PlanInput(requests=3, max_blocks=520, num_blocks=1600,
                                                                      lengths=[8300] * 3)),
    "two-groups-with-wide-selections": lambda: PlanInput(groups=2, requests=3, max_blocks=64, num_blocks=200,
                                                         lengths=[900, 1000, 700])
    .row(0, 0, 899, dense=900).row(3, 1, 500, dense=2051).row(7, 2, 650, dense=650)
    .row(9, 2, 400, dense=401).row(12, 0, 888, dense=700).row(15, 1, 999, dense=1000),
}


@pytest.mark.parametrize("name", list(PLAN_CASES))
def test_planner_matches_the_host_planner(name):
    PLAN_CASES[name]().run().check()


def test_documented_tables_of_small_cases():
    """Spot values, independent of the host planner."""
    plan = PLAN_CASES["dense-row-of-10"]().run()
    got = entries(plan)
    # Row 2 (bits 8-11): page4s of tokens 0, 4 (full) and 8 (tokens 8, 9); all of tile set 3, in
    # logical order, padded to 8.
    assert got[:3] == [(page4_of(plan, 0, 0), 0xF00), (page4_of(plan, 0, 4), 0xF00), (page4_of(plan, 0, 8), 0x300)]
    assert got[3:] == [(0, 0)] * 5 and int(plan.seq_lens[0]) == 32

    plan = PLAN_CASES["quad-past-the-length"]().run()
    assert entries(plan)[0] == (page4_of(plan, 0, 4), 0x3)

    plan = PLAN_CASES["aligned-quad-ending-at-the-length"]().run()
    # Row 0 (length 7) sees tokens 4, 5 and 6 only; row 1 (length 8) the whole page4. Both tile set 1.
    assert entries(plan) == [(page4_of(plan, 0, 4), 0x7), (page4_of(plan, 1, 4), 0xF0)] + [(0, 0)] * 6

    plan = PLAN_CASES["two-rows-share-a-page4"]().run()
    got = entries(plan)
    # Tokens 5 and 6 share a page4: row 1's bit 6 (slot 2) and row 4's bit 17 (slot 1), tile set 3
    # (rows 1 and 4). Token 8, seen by row 1 only, has tile set 1 and so comes first.
    assert got[0] == (page4_of(plan, 0, 8), 1 << 4)
    assert got[8] == (page4_of(plan, 0, 4), (1 << 6) | (1 << 17))

    plan = PLAN_CASES["tile-sets-of-rows-2-5-and-0-7"]().run()
    got = [entry for entry in entries(plan) if entry != (0, 0)]
    # Sets: row 2 only -> 3, rows 0 and 7 (tokens 40, 41 share a page4) -> 5, row 5 only -> 6.
    assert got == [(page4_of(plan, 0, 0), 0x100), (page4_of(plan, 1, 40), 0x1 | (0x2 << 28)),
                   (page4_of(plan, 0, 20), 0x100000)]
    assert int(plan.seq_lens[0]) == 4 * 24

    plan = PLAN_CASES["run-of-9-padded-to-16"]().run()
    assert int(plan.seq_lens[0]) == 4 * (16 + 8)
    assert entries(plan)[9:16] == [(0, 0)] * 7

    plan = PLAN_CASES["more-entries-than-the-table"]().run()
    assert int(plan.seq_lens[0]) == 4 * CAPACITY


def test_page4_ids_beyond_32_bits_are_dropped():
    """Block 2^29 with 8 page4s per block gives ids from 2^32 on: such tokens are not planned (the
    id would otherwise wrap into another page4), while a smaller block of the same row still is."""
    plan = PlanInput(page_size=32, pages_per_block=8, num_blocks=2**31 - 1, lengths=[64, 64], max_blocks=2)
    plan.block_table[0] = torch.tensor([2**29, 7], dtype=torch.int32)
    plan.row(0, 0, 63, dense=64).run().check()
    assert [page4 for page4, _ in entries(plan) if page4] == [7 * 8 + i for i in range(8)]


@pytest.mark.parametrize("name", ["two-groups-with-wide-selections", "two-rows-share-a-page4"])
def test_planner_tables_do_not_depend_on_the_thread_schedule(name):
    before = gpu_host_layer.schedule()
    results = []
    try:
        for schedule in ["forward", "reverse", "shuffle:1", "shuffle:2"]:
            gpu_host_layer.set_schedule(schedule)
            plan = PLAN_CASES[name]().run()
            results.append((plan.block_ids.clone(), plan.masks.to(torch.int64), plan.seq_lens.clone()))
    finally:
        gpu_host_layer.set_schedule(before)
    for other in results[1:]:
        assert all(torch.equal(a, b) for a, b in zip(results[0], other))


def test_planner_geometry():
    PlanInput(groups=3).row(0, 0, 10, dense=11).run()
    (launch,) = gpu_host_layer.launches()
    assert launch == {"kernel": "tavrin::grouped_sparse_page4_plan_kernel", "grid": (3, 1, 1), "block": (512, 1, 1),
                      "smem": 98304}


# ---- planner argument checks ------------------------------------------------------------------------------

PLANNER_ORDER = ["indices", "block_table", "request", "position", "length", "block_ids", "masks", "seq_lens",
                 "page_size", "pages_per_block", "num_blocks"]


def planner_arguments():
    return dict(zip(PLANNER_ORDER, PlanInput(groups=1).arguments()))


def planner_message(arguments):
    with pytest.raises(RuntimeError) as error:
        tavrin.grouped_sparse_page4_plan_fwd(*(arguments[name] for name in PLANNER_ORDER))
    return str(error.value)


def non_contiguous(t):
    return torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)[..., ::2]


P_CUDA = "grouped sparse page4 planner tensors must be CUDA tensors"
P_DTYPE = "grouped sparse page4 planner requires int32/uint32 metadata"
P_INDICES = "grouped sparse page4 planner requires [8*N, 2051] indices"
P_REQUEST = "grouped sparse page4 planner request metadata is invalid"
P_VISIBILITY = "grouped sparse page4 planner visibility metadata is invalid"
P_OUTPUTS = "grouped sparse page4 planner outputs must be [groups, >=4160]"
P_CONTIGUOUS = "grouped sparse page4 planner metadata must be contiguous"
P_SCALARS = "grouped sparse page4 planner requires page_size divisible by 4"

PLANNER_CHECKS = [
    ("indices-not-on-device", change("indices", on_meta), P_CUDA),
    ("seq-lens-out-not-on-device", change("seq_lens", on_meta), P_CUDA),
    ("indices-int64", change("indices", lambda t: t.long()), P_DTYPE),
    ("position-int32", change("position", lambda t: t.int()), P_DTYPE),
    ("masks-int32", change("masks", lambda t: t.to(torch.int32)), P_DTYPE),
    ("length-int64", change("length", lambda t: t.long()), P_DTYPE),
    ("indices-1d", reshape("indices", 8 * PLAN_COLUMNS), P_INDICES),
    ("indices-no-rows", reshape("indices", 0, PLAN_COLUMNS), P_INDICES),
    ("indices-12-rows", reshape("indices", 12, PLAN_COLUMNS), P_INDICES),
    ("indices-2048-columns", reshape("indices", 8, 2048), P_INDICES),
    ("block-table-1d", reshape("block_table", 16), P_REQUEST),
    ("block-table-3d", reshape("block_table", 2, 8, 1), P_REQUEST),
    ("request-short", reshape("request", 7), P_REQUEST),
    ("position-short", reshape("position", 9), P_VISIBILITY),
    ("length-other-than-table-rows", reshape("length", 3), P_VISIBILITY),
    ("outputs-capacity-4159", seq(reshape("block_ids", 1, 4159), reshape("masks", 1, 4159)), P_OUTPUTS),
    ("outputs-two-groups", seq(reshape("block_ids", 2, CAPACITY), reshape("masks", 2, CAPACITY)), P_OUTPUTS),
    ("masks-other-sizes", reshape("masks", 1, CAPACITY + 1), P_OUTPUTS),
    ("seq-lens-out-2d", reshape("seq_lens", 1, 1), P_OUTPUTS),
    ("indices-non-contiguous", set_(indices=torch.zeros(8, 2 * PLAN_COLUMNS, dtype=torch.int32)[:, :PLAN_COLUMNS]),
     P_CONTIGUOUS),
    ("block-ids-non-contiguous", set_(block_ids=torch.zeros(1, 2 * CAPACITY, dtype=torch.int32)[:, ::2]),
     P_CONTIGUOUS),
    ("page-size-0", set_(page_size=0), P_SCALARS),
    ("page-size-6", set_(page_size=6), P_SCALARS),
    ("page-size-negative", set_(page_size=-4), P_SCALARS),
    ("pages-per-block-0", set_(pages_per_block=0), P_SCALARS),
    ("num-blocks-negative", set_(num_blocks=-1), P_SCALARS),
]
PLANNER_BY_ID = {case[0]: case for case in PLANNER_CHECKS}


@pytest.mark.parametrize("case", PLANNER_CHECKS, ids=lambda c: c[0])
def test_planner_check_messages(case):
    _, mutation, message = case
    arguments = planner_arguments()
    mutation(arguments)
    assert planner_message(arguments) == message
    assert gpu_host_layer.launches() == []


PLANNER_PAIRS = [("indices-not-on-device", "masks-int32"), ("masks-int32", "indices-12-rows"),
                 ("indices-12-rows", "block-table-1d"), ("request-short", "position-short"),
                 ("length-other-than-table-rows", "masks-other-sizes"), ("seq-lens-out-2d", "indices-non-contiguous"),
                 ("block-ids-non-contiguous", "page-size-6")]


@pytest.mark.parametrize("earlier, later", PLANNER_PAIRS, ids=[f"{a}-before-{b}" for a, b in PLANNER_PAIRS])
def test_planner_check_order(earlier, later):
    arguments = planner_arguments()
    PLANNER_BY_ID[later][1](arguments)
    PLANNER_BY_ID[earlier][1](arguments)
    assert planner_message(arguments) == PLANNER_BY_ID[earlier][2]


def test_planner_capability_gate_and_attribute():
    gpu_host_layer.set_device_capability(7, 5)
    assert planner_message(planner_arguments()) == "grouped sparse page4 planner supports SM70 only"
    gpu_host_layer.reset_device()
    gpu_host_layer.fail_next_attribute_call(1)
    assert planner_message(planner_arguments()) == (
        "Failed to set grouped sparse page4 planner shared memory: " + gpu_host_layer.error_string(1))
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0


# ---- page4 decode --------------------------------------------------------------------------------------------

DECODE_ORDER = ["q", "k_cache", "v_cache", "out", "block_ids", "masks", "seq_lens", "lse", "softmax_scale",
                "kv_cache_dtype", "k_scale", "v_scale"]
SCALE = 0.0625


def decode_arguments(groups=2, pages=16, page4s=24, kv_code=KV_FP8_E4M3, seed=0, seq_lens=None, density=0.5):
    """Random tables over a random page4 cache: entries name distinct page4s, masks set bits with
    the given density; the last entry of every group is padding (0, 0)."""
    generator = torch.Generator().manual_seed(seed)
    page4s = max(page4s, pages + 4)
    shape = (page4s, 4, 1, HEAD_DIM)
    block_ids = torch.stack([torch.randperm(page4s, generator=generator)[:pages] for _ in range(groups)]).to(torch.int32)
    bits = torch.rand(groups, pages, 32, generator=generator) < density
    masks = (bits.to(torch.int64) << torch.arange(32)).sum(-1)
    block_ids[:, -1] = 0
    masks[:, -1] = 0
    return {
        "q": torch.randn(8 * groups, HEADS, HEAD_DIM, generator=generator).to(torch.float16),
        "k_cache": cache_codes(shape, kv_code, generator),
        "v_cache": cache_codes(shape, kv_code, generator),
        "out": None,
        "block_ids": block_ids,
        "masks": masks.to(torch.uint32),
        "seq_lens": torch.tensor(seq_lens or [4 * pages] * groups, dtype=torch.int32),
        "lse": torch.full((8 * groups, HEADS), 55.0),
        "softmax_scale": SCALE,
        "kv_cache_dtype": "fp8_e4m3" if kv_code == KV_FP8_E4M3 else "auto",
        "k_scale": 0.5 if kv_code == KV_FP8_E4M3 else 1.0,
        "v_scale": 2.0 if kv_code == KV_FP8_E4M3 else 1.0,
    }


def decode_call(arguments):
    return tavrin.grouped_sparse_page4_fwd(*(arguments[name] for name in DECODE_ORDER))


def decode_reference(arguments, kv_code):
    a = arguments
    return page4_decode_reference(a["q"], a["k_cache"], a["v_cache"], a["block_ids"], a["masks"].to(torch.int64),
                                  a["seq_lens"], a["softmax_scale"], kv_code, a["k_scale"], a["v_scale"])


# (id, kv, groups, pages, seq_lens, density)
DECODE_CASES = [
    ("e4m3-full-groups", KV_FP8_E4M3, 2, 16, None, 0.5),
    ("fp16-partial-tiles", KV_FP16, 3, 12, [47, 1, 33], 0.6),
    ("e4m3-sparse-masks", KV_FP8_E4M3, 1, 40, [160], 0.05),
    ("fp16-one-tile-dense", KV_FP16, 1, 8, [32], 1.0),
]


@pytest.mark.parametrize("case", DECODE_CASES, ids=lambda c: c[0])
def test_page4_decode_matches_reference(case):
    _, kv, groups, pages, seq_lens, density = case
    arguments = decode_arguments(groups, pages, kv_code=kv, seq_lens=seq_lens, density=density, seed=pages)
    out = decode_call(arguments)
    expected, lse = decode_reference(arguments, kv)
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=2e-3 * arguments["v_scale"])
    log_sum_exp_close(arguments["lse"], lse)


def test_empty_group_row_without_bits_and_padding():
    """A group of length 0 gets zeros and -1e30 in all 48 pairs; a row whose bits are clear
    everywhere likewise, while the other rows are unaffected; padding entries add nothing."""
    arguments = decode_arguments(groups=2, pages=8, seed=3, seq_lens=[0, 32])
    masks = arguments["masks"].to(torch.int64)
    masks[1] &= ~(0xF << 12) & 0xFFFFFFFF  # row 3 of group 1 sees nothing
    arguments["masks"] = masks.to(torch.uint32)
    out = decode_call(arguments)
    expected, lse = decode_reference(arguments, KV_FP8_E4M3)
    assert bool((out[:8] == 0).all()) and bool((arguments["lse"][:8] == MASKED_LSE).all())
    assert bool((out[8 + 3] == 0).all()) and bool((arguments["lse"][8 + 3] == MASKED_LSE).all())
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=4e-3)


@pytest.mark.parametrize("spelling", ["fp8", "fp8_e4m3"])
def test_e4m3_spellings_run_the_same_instance(spelling):
    arguments = decode_arguments(seed=5)
    arguments["kv_cache_dtype"] = spelling
    out = decode_call(arguments)
    (launch,) = gpu_host_layer.launches()
    assert launch["kernel"] == ("tavrin::flash_attention_grouped_verify_e5m2_partial_kernel"
                                "<8, false, 4, false, false, false, 1, true, __half, false, false>")
    assert (launch["grid"], launch["block"], launch["smem"]) == ((1, 1, 2), (512, 1, 1), 52992)
    expected, _ = decode_reference(arguments, KV_FP8_E4M3)
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=4e-3)


@pytest.mark.parametrize("spelling", ["auto", "float16"])
@pytest.mark.parametrize("k_scale, v_scale", [(0.0, math.nan), (-3.0, 7.0)], ids=["zero-nan", "negative"])
def test_fp16_cache_ignores_the_scales(spelling, k_scale, v_scale):
    arguments = decode_arguments(kv_code=KV_FP16, seed=6)
    expected = decode_call(arguments).clone()
    arguments.update(kv_cache_dtype=spelling, k_scale=k_scale, v_scale=v_scale)
    assert torch.equal(decode_call(arguments), expected)
    assert gpu_host_layer.launches()[-1]["kernel"].endswith("<8, false, 4, false, false, false, 0, true, __half, false, false>")


def test_given_out_is_returned():
    arguments = decode_arguments(seed=2)
    expected = decode_call(arguments).clone()
    arguments["out"] = torch.full_like(arguments["q"], 3.0)
    assert decode_call(arguments) is arguments["out"]
    assert torch.equal(arguments["out"], expected)


def test_abi_version():
    assert tavrin.grouped_sparse_page4_abi_version() == 2


@pytest.mark.parametrize("seq_len", [4 * 16 + 1, 2**31 - 1], ids=["one-past", "int32-max"])
def test_group_lengths_beyond_the_table_are_clamped(seq_len):
    arguments = decode_arguments(groups=1, pages=16, seed=7)
    expected = decode_call(arguments).clone()
    arguments["seq_lens"][0] = seq_len
    assert torch.equal(decode_call(arguments), expected)


def test_page4_ids_outside_the_cache_are_never_read():
    arguments = decode_arguments(groups=2, pages=12, seed=8)
    page4s = arguments["k_cache"].shape[0]
    arguments["block_ids"][0, 2] = page4s
    arguments["block_ids"][1, 5] = -1
    arguments["block_ids"][1, 7] = 2**31 - 1
    out = decode_call(arguments)
    expected, lse = decode_reference(arguments, KV_FP8_E4M3)
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=4e-3)
    log_sum_exp_close(arguments["lse"], lse)


# ---- planner and decode together against dense masked attention ---------------------------------------------

def paged_cache_for_plan(plan, kv_code, seed):
    """A paged cache [num_blocks, page_size, 1, 256] and its page4 view [num_blocks * page_size / 4, 4, 1, 256]."""
    generator = torch.Generator().manual_seed(seed)
    shape = (plan.num_blocks, plan.page_size, 1, HEAD_DIM)
    k, v = cache_codes(shape, kv_code, generator), cache_codes(shape, kv_code, generator)
    return k, v, k.view(-1, 4, 1, HEAD_DIM), v.view(-1, 4, 1, HEAD_DIM)


def dense_masked_reference(plan, q, k, v, kv_code, k_scale, v_scale, seen):
    """Each row attends the tokens of its request in `seen[row]`, read straight from the paged cache."""
    keys, values = decoded(k, kv_code)[:, :, 0], decoded(v, kv_code)[:, :, 0]
    rows = q.shape[0]
    out = torch.zeros(rows, HEADS, HEAD_DIM, dtype=torch.float64)
    for x in range(rows):
        request, tokens = seen[x]
        tokens = sorted(tokens)
        if not tokens:
            continue
        locate = [(int(plan.block_table[request, t // plan.page_size]), t % plan.page_size) for t in tokens]
        k_rows = torch.stack([keys[b, s] for b, s in locate])
        v_rows = torch.stack([values[b, s] for b, s in locate])
        o, _ = attend(q[x:x + 1], k_rows, v_rows, torch.ones(1, len(tokens), dtype=torch.bool),
                      SCALE * k_scale, v_scale)
        out[x] = o[0]
    return out


@pytest.mark.parametrize("kv_code", [KV_FP8_E4M3, KV_FP16], ids=["e4m3", "fp16"])
def test_planner_and_decode_equal_dense_causal_attention(kv_code):
    """Rows that list every visible token in order see exactly tokens 0 .. V - 1 of their request."""
    plan = PlanInput(groups=2, requests=3, max_blocks=40, num_blocks=150, lengths=[600, 450, 300])
    plan.block_table = torch.randperm(150, generator=torch.Generator().manual_seed(1))[:120].to(torch.int32).view(3, 40)
    visible = [37, 599, 1, 4, 255, 300, 128, 77, 450, 9, 10, 11, 299, 12, 250, 2]
    for x, v in enumerate(visible):
        request = x % 3
        position = min(v, int(plan.length[request])) - 1
        plan.row(x, request, position, dense=2051)
    plan.run()
    k, v, k4, v4 = paged_cache_for_plan(plan, kv_code, seed=3)
    q = torch.randn(16, HEADS, HEAD_DIM, generator=torch.Generator().manual_seed(4)).to(torch.float16)
    lse = torch.empty(16, HEADS)
    k_scale, v_scale = (0.5, 1.5) if kv_code == KV_FP8_E4M3 else (1.0, 1.0)
    out = tavrin.grouped_sparse_page4_fwd(q, k4, v4, None, plan.block_ids, plan.masks, plan.seq_lens, lse, SCALE,
                                          "fp8_e4m3" if kv_code == KV_FP8_E4M3 else "float16", k_scale, v_scale)
    seen = {x: (x % 3, set(range(min(visible[x], int(plan.length[x % 3]))))) for x in range(16)}
    expected = dense_masked_reference(plan, q, k, v, kv_code, k_scale, v_scale, seen)
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=2e-3 * v_scale)


def test_planner_and_decode_equal_masked_attention_over_sparse_selections():
    generator = torch.Generator().manual_seed(9)
    plan = PlanInput(groups=1, requests=2, max_blocks=32, num_blocks=70, lengths=[500, 400])
    plan.block_table = torch.randperm(70, generator=generator)[:64].to(torch.int32).view(2, 32)
    plan.block_table[1, 3] = -1  # tokens of that block are dropped by the planner
    for x in range(8):
        request = x % 2
        selection = torch.randperm(int(plan.length[request]), generator=generator)[:300].sort().values
        plan.indices[x, :300] = selection.to(torch.int32)
        plan.indices[x, 16:24] = torch.arange(64, 72, dtype=torch.int32)  # two full quads
        plan.row(x, request, 350 + 10 * x)
    plan.run().check()
    k, v, k4, v4 = paged_cache_for_plan(plan, KV_FP8_E4M3, seed=10)
    q = torch.randn(8, HEADS, HEAD_DIM, generator=generator).to(torch.float16)
    lse = torch.empty(8, HEADS)
    out = tavrin.grouped_sparse_page4_fwd(q, k4, v4, None, plan.block_ids, plan.masks, plan.seq_lens, lse, SCALE,
                                          "fp8", 1.0, 1.0)
    seen = row_token_sets(plan.indices, plan.block_table, plan.request, plan.position, plan.length, plan.page_size,
                          plan.pages_per_block, plan.num_blocks)
    expected = dense_masked_reference(plan, q, k, v, KV_FP8_E4M3, 1.0, 1.0, seen)
    torch.testing.assert_close(out.to(torch.float64), expected, rtol=5e-3, atol=2e-3)


# ---- page4 decode argument checks ---------------------------------------------------------------------------

def small_decode():
    return decode_arguments(groups=1, pages=4, page4s=6, seed=1)


def decode_message(arguments):
    with pytest.raises(RuntimeError) as error:
        decode_call(arguments)
    return str(error.value)


def misaligned_by(t, elements):
    flat = torch.zeros(t.numel() + elements, dtype=t.dtype)
    return flat[elements:].view(t.shape)


D_STORAGE = "grouped sparse page4 KV storage does not match kv_cache_dtype"
D_SCALES = "grouped sparse page4 E4M3 scales must be finite and positive"
D_ENCODING = "grouped sparse page4 supports fp16 and fp8_e4m3 KV only"
D_TABLES = "grouped sparse page4 tables must be int32/uint32"
D_Q = "grouped sparse page4 q must have shape [8*N, 6, 256]"
D_KV = "grouped sparse page4 KV must have shape [blocks, 4, 1, 256]"
D_IDS = "grouped sparse page4 block IDs/masks must be [groups, pages]"
D_CONTIGUOUS = "grouped sparse page4 q/metadata must be contiguous"
D_LSE = "grouped sparse page4 lse must be contiguous [rows, 6] fp32"
D_OUT = "grouped sparse page4 out must be contiguous fp16 and q-shaped"


def fp16_cache(args):
    args["k_cache"] = args["k_cache"].to(torch.float16)
    args["v_cache"] = args["v_cache"].to(torch.float16)


DECODE_CHECKS = [
    ("q-not-on-device", change("q", on_meta), "grouped sparse page4 q/K/V must be CUDA tensors"),
    ("v-not-on-device", change("v_cache", on_meta), "grouped sparse page4 q/K/V must be CUDA tensors"),
    ("masks-not-on-device", change("masks", on_meta), "grouped sparse page4 metadata must be CUDA tensors"),
    ("lse-not-on-device", change("lse", on_meta), "grouped sparse page4 metadata must be CUDA tensors"),
    ("q-fp32", change("q", lambda t: t.float()), "grouped sparse page4 requires fp16 queries"),
    ("fp16-string-q-fp32", seq(fp16_cache, set_(kv_cache_dtype="auto"), change("q", lambda t: t.float())),
     "grouped sparse page4 requires fp16 queries"),
    ("e4m3-fp16-storage", fp16_cache, D_STORAGE),
    ("upper-case-fp8-uint8", set_(kv_cache_dtype="FP8"), D_STORAGE),
    ("e5m2-uint8", set_(kv_cache_dtype="fp8_e5m2"), D_STORAGE),
    ("k-scale-zero", set_(k_scale=0.0), D_SCALES),
    ("k-scale-negative", set_(k_scale=-1.0), D_SCALES),
    ("v-scale-inf", set_(v_scale=math.inf), D_SCALES),
    ("v-scale-nan", set_(v_scale=math.nan), D_SCALES),
    ("e5m2-fp16-storage", seq(fp16_cache, set_(kv_cache_dtype="fp8_e5m2")), D_ENCODING),
    ("bfloat16-fp16-storage", seq(fp16_cache, set_(kv_cache_dtype="bfloat16")), D_ENCODING),
    ("masks-int32", change("masks", lambda t: t.to(torch.int64).to(torch.int32)), D_TABLES),
    ("block-ids-int64", change("block_ids", lambda t: t.long()), D_TABLES),
    ("seq-lens-uint32", change("seq_lens", lambda t: t.to(torch.uint32)), D_TABLES),
    ("q-12-rows", reshape("q", 12, 6, 256), D_Q),
    ("q-head-dim-128", reshape("q", 8, 6, 128), D_Q),
    ("q-no-rows", reshape("q", 0, 6, 256), D_Q),
    ("kv-16-slot-pages", seq(reshape("k_cache", 8, 16, 1, 256), reshape("v_cache", 8, 16, 1, 256)), D_KV),
    ("v-other-sizes", reshape("v_cache", 9, 4, 1, 256), D_KV),
    ("k-3d", reshape("k_cache", 8, 4, 256), D_KV),
    ("block-ids-two-groups", reshape("block_ids", 2, 4), D_IDS),
    ("masks-other-sizes", reshape("masks", 1, 5), D_IDS),
    ("seq-lens-two-groups", reshape("seq_lens", 2), "grouped sparse page4 seq_lens must have shape [groups]"),
    ("q-non-contiguous", change("q", lambda t: t.transpose(0, 1).contiguous().transpose(0, 1)), D_CONTIGUOUS),
    ("masks-non-contiguous", change("masks", non_contiguous), D_CONTIGUOUS),
    ("k-head-dim-strided", change("k_cache", last_dim_strided), "grouped sparse page4 KV head dimension must be contiguous"),
    ("lse-fp16", change("lse", lambda t: t.half()), D_LSE),
    ("lse-other-shape", reshape("lse", 8, 5), D_LSE),
    ("lse-non-contiguous", change("lse", non_contiguous), D_LSE),
    ("out-fp32", set_(out=torch.zeros(8, 6, 256)), D_OUT),
    ("out-other-shape", set_(out=torch.zeros(16, 6, 256, dtype=torch.float16)), D_OUT),
    ("out-not-on-device", set_(out=torch.zeros(8, 6, 256, dtype=torch.float16, device="meta")), D_OUT),
]
DECODE_BY_ID = {case[0]: case for case in DECODE_CHECKS}


@pytest.mark.parametrize("case", DECODE_CHECKS, ids=lambda c: c[0])
def test_decode_check_messages(case):
    _, mutation, message = case
    arguments = small_decode()
    mutation(arguments)
    assert decode_message(arguments) == message
    assert gpu_host_layer.launches() == []


DECODE_PAIRS = [("q-not-on-device", "masks-not-on-device"), ("lse-not-on-device", "q-fp32"),
                ("q-fp32", "k-scale-zero"), ("e4m3-fp16-storage", "masks-int32"), ("k-scale-zero", "masks-int32"),
                ("masks-int32", "q-12-rows"), ("q-12-rows", "k-3d"), ("k-3d", "block-ids-two-groups"),
                ("masks-other-sizes", "seq-lens-two-groups"), ("seq-lens-two-groups", "masks-non-contiguous"),
                ("q-non-contiguous", "k-head-dim-strided"), ("k-head-dim-strided", "lse-fp16"),
                ("lse-fp16", "out-fp32")]


@pytest.mark.parametrize("earlier, later", DECODE_PAIRS, ids=[f"{a}-before-{b}" for a, b in DECODE_PAIRS])
def test_decode_check_order(earlier, later):
    arguments = small_decode()
    DECODE_BY_ID[later][1](arguments)
    DECODE_BY_ID[earlier][1](arguments)
    assert decode_message(arguments) == DECODE_BY_ID[earlier][2]


def test_decode_capability_gate_and_attribute():
    gpu_host_layer.set_device_capability(7, 2)
    assert decode_message(small_decode()) == "grouped sparse page4 supports SM70 only"
    gpu_host_layer.reset_device()
    gpu_host_layer.fail_next_attribute_call(1)
    assert decode_message(small_decode()) == (
        "Failed to set grouped sparse page4 shared memory: " + gpu_host_layer.error_string(1))
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0


@pytest.mark.parametrize("case", [
    ("q-data", change("q", lambda t: misaligned_by(t, 4)), "grouped sparse page4 q must be 16-byte aligned"),
    ("k-data", change("k_cache", lambda t: misaligned_by(t, 8)),
     "grouped sparse page4 KV data and block/slot strides must be 16-byte aligned"),
    ("fp16-v-block-stride", seq(fp16_cache, set_(kv_cache_dtype="auto"),
                                change("v_cache", lambda t: torch.zeros(t.shape[0] * 1028, dtype=t.dtype)
                                       .as_strided(tuple(t.shape), (1028, 256, 256, 1)))),
     "grouped sparse page4 KV data and block/slot strides must be 16-byte aligned"),
], ids=lambda c: c[0])
def test_decode_refuses_misaligned_rows(case):
    _, mutation, message = case
    arguments = small_decode()
    mutation(arguments)
    assert decode_message(arguments) == message

"""Split-K decode launchers that no tavrin operator calls yet, reached through the host-only module
_tavrin_launchers_test, against the FP64 references and the launch records:

- the short-sequence E5M2 launcher <256, 256, 2, -1, __half> (ROUTE -1), which writes the workspace of
  exactly the sequences shorter than its threshold t0 and leaves the rest to other kernels;
- the reduce instances of head dimension 256 with length-range schedules and per-sequence partition
  sizes, which complementary launches use to merge one workspace;
- launcher behaviour that the decode entry never asks for (no reduce, anchored requests on FP8 caches).

Kernels run on the CPU execution layer here, so cases are kept to a few hundred thread blocks.
"""

import math
import pathlib
import re
import subprocess

import _tavrin_launchers_test as launchers
import gpu_host_layer
import pytest
import torch

from paged_fixtures import (
    EXP_SUMS_SENTINEL,
    MAX_LOGITS_SENTINEL,
    TMP_OUT_SENTINEL,
    build_paged_cache,
    build_workspace,
    check_workspace,
)
from reference import (
    KV_FP8_E4M3,
    KV_FP8_E5M2,
    merged_partition_count,
    paged_decode_partials,
    paged_decode_reference,
    reduce_partition_size,
    reduce_reference,
)

ROUTE_PARTITION_KERNEL = "flash_attention_decode_partition_kernel<256, 256, 2, -1, false, __half, false>"
INT32_MAX = 2**31 - 1
ANCHOR_REFUSAL = "anchored decode window requires an fp16 KV cache"


def launched(kind):
    return [r for r in gpu_host_layer.launches() if kind in r["kernel"]]


def nan_out(B, H, D=256):
    return torch.full((B, H, D), math.nan, dtype=torch.float16)


# ---- short-sequence E5M2 launcher (ROUTE -1) -------------------------------------------------------

def run_short_e5m2(cache, ws, out, *, t0, launch_num_partitions, t1=0, t2=0, run_reduce=False, scale=0.0625,
                   k_scale=1.0, v_scale=1.0, window_left=-1, window_right=-1, anchor_lens=None, anchored_window=0):
    launchers.decode_paged_short_e5m2(
        cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens, ws.tmp_out, ws.max_logits,
        ws.exp_sums, ws.active_num_partitions, scale, launch_num_partitions, k_scale, v_scale, window_left,
        window_right, t0, t1, t2, run_reduce, anchor_lens, anchored_window)


def run_route0_e5m2(cache, ws, out, *, launch_num_partitions, scale=0.0625, k_scale=1.0, v_scale=1.0,
                    window_left=-1, window_right=-1):
    """The ROUTE 0 member of the same shape, through the decode entry's launcher dispatch, without reduce."""
    launchers.decode_paged_launch(
        cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens, ws.tmp_out, ws.max_logits,
        ws.exp_sums, ws.active_num_partitions, scale, 256, launch_num_partitions, KV_FP8_E5M2, k_scale, v_scale,
        window_left, window_right, 0, 0, 0, False, None, 0)


# (id, seq_lens, t0, launch_num_partitions, H, H_kv, extra launcher arguments)
SHORT_E5M2_CASES = [
    ("mixed-batch-around-t0", [599, 600, 900, 1, 0], 600, 3, 6, 1, {}),
    ("length-257-two-partitions-of-four", [257], 1000, 4, 6, 1, {}),
    ("t0-1-serves-nothing", [1, 5, 0], 1, 1, 2, 1, {}),
    ("t0-negative-serves-nothing", [0, 7], -3, 1, 2, 1, {}),
    ("window-10-on-1000-tokens", [1000], 2000, 4, 2, 1, dict(window_left=10, window_right=3)),
    ("two-kv-heads-scaled-unused-t1-t2", [300, 40], 301, 2, 12, 2, dict(k_scale=0.5, v_scale=2.0, t1=7, t2=-9)),
]


@pytest.mark.parametrize("case", SHORT_E5M2_CASES, ids=lambda c: c[0])
def test_short_e5m2_launcher_writes_exactly_the_short_sequences(case):
    _, seq_lens, t0, partitions, H, H_kv, extra = case
    B = len(seq_lens)
    cache = build_paged_cache(seq_lens, H=H, H_kv=H_kv, D=256, block_size=16, kv_code=KV_FP8_E5M2, seed=B + H)
    ws = build_workspace(B + 1, H, partitions + 1, 256)
    out = nan_out(B, H)
    run_short_e5m2(cache, ws, out, t0=t0, launch_num_partitions=partitions, **extra)

    assert gpu_host_layer.get_last_error() == 0
    (record,) = gpu_host_layer.launches()
    assert ROUTE_PARTITION_KERNEL in record["kernel"]
    assert (record["grid"], record["block"], record["smem"]) == ((B, H, partitions), (256, 1, 1), 0)
    assert bool(torch.isnan(out).all()), "out is written only by a reduce, which was not asked for"

    scales = dict(k_scale=extra.get("k_scale", 1.0), v_scale=extra.get("v_scale", 1.0))
    partials = paged_decode_partials(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                     0.0625, 256, partitions, KV_FP8_E5M2, window_left=extra.get("window_left", -1),
                                     **scales)
    served = {key: value for key, value in partials.items() if seq_lens[key[0]] < t0}
    check_workspace(ws, served, scales["v_scale"])


def test_short_e5m2_served_rows_equal_the_route_0_member_bit_for_bit():
    seq_lens, t0 = [40, 700, 513, 1000, 0], 701
    cache = build_paged_cache(seq_lens, H=6, H_kv=1, D=256, block_size=16, kv_code=KV_FP8_E5M2, seed=17)
    route_ws, plain_ws = build_workspace(5, 6, 3, 256), build_workspace(5, 6, 3, 256)
    run_short_e5m2(cache, route_ws, nan_out(5, 6), t0=t0, launch_num_partitions=3, k_scale=0.75, v_scale=1.5)
    run_route0_e5m2(cache, plain_ws, nan_out(5, 6), launch_num_partitions=3, k_scale=0.75, v_scale=1.5)
    for b, length in enumerate(seq_lens):
        if length < t0:
            assert torch.equal(route_ws.tmp_out[b], plain_ws.tmp_out[b]), b
            assert torch.equal(route_ws.max_logits[b], plain_ws.max_logits[b]), b
            assert torch.equal(route_ws.exp_sums[b], plain_ws.exp_sums[b]), b
        else:
            assert bool((route_ws.tmp_out[b] == TMP_OUT_SENTINEL).all()), b
            assert bool((route_ws.max_logits[b] == MAX_LOGITS_SENTINEL).all()), b
            assert bool((route_ws.exp_sums[b] == EXP_SUMS_SENTINEL).all()), b


def test_short_e5m2_with_reduce_merges_into_out():
    seq_lens = [300, 17, 0]
    cache = build_paged_cache(seq_lens, H=2, H_kv=1, D=256, block_size=16, kv_code=KV_FP8_E5M2, seed=23)
    ws = build_workspace(3, 2, 2, 256)
    out = nan_out(3, 2)
    run_short_e5m2(cache, ws, out, t0=4096, launch_num_partitions=2, run_reduce=True, v_scale=0.5)
    partition, reduce = gpu_host_layer.launches()
    assert ROUTE_PARTITION_KERNEL in partition["kernel"]
    assert "flash_attention_decode_reduce_kernel<256, 256, 0, __half>" in reduce["kernel"]
    assert (reduce["grid"], reduce["block"], reduce["smem"]) == ((3, 2, 1), (256, 1, 1), 8 * 2)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      0.0625, KV_FP8_E5M2, v_scale=0.5)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=2e-3)
    assert bool((out[2] == 0).all())


@pytest.mark.parametrize("anchored_window", [0, -5], ids=["window-0", "window-negative"])
def test_short_e5m2_anchor_lens_without_positive_window_is_no_anchored_request(anchored_window):
    cache = build_paged_cache([90, 20], H=2, H_kv=1, D=256, block_size=16, kv_code=KV_FP8_E5M2, seed=29)
    plain, with_anchors = build_workspace(2, 2, 1, 256), build_workspace(2, 2, 1, 256)
    run_short_e5m2(cache, plain, nan_out(2, 2), t0=100, launch_num_partitions=1)
    anchors = torch.tensor([4, 1], dtype=torch.int32)
    run_short_e5m2(cache, with_anchors, nan_out(2, 2), t0=100, launch_num_partitions=1, anchor_lens=anchors,
                   anchored_window=anchored_window)
    assert all(ROUTE_PARTITION_KERNEL in r["kernel"] for r in gpu_host_layer.launches())
    for name in ("tmp_out", "max_logits", "exp_sums"):
        assert torch.equal(getattr(with_anchors, name), getattr(plain, name)), name


def test_short_e5m2_anchored_request_is_refused_before_any_launch():
    cache = build_paged_cache([90], H=2, H_kv=1, D=256, block_size=16, kv_code=KV_FP8_E5M2)
    ws = build_workspace(1, 2, 1, 256)
    with pytest.raises(RuntimeError) as error:
        run_short_e5m2(cache, ws, nan_out(1, 2), t0=100, launch_num_partitions=1, run_reduce=True,
                       anchor_lens=torch.tensor([4], dtype=torch.int32), anchored_window=1)
    assert str(error.value) == ANCHOR_REFUSAL
    assert gpu_host_layer.launches() == [] and gpu_host_layer.get_last_error() == 0
    check_workspace(ws, {}, 1.0)


def test_refused_partition_launch_is_still_followed_by_the_reduce():
    # No partitions: the partition grid is empty, which the runtime refuses; the reduce still runs and
    # merges no partition, so every row it serves becomes zero. The error stays pending for the caller.
    cache = build_paged_cache([30, 0], H=2, H_kv=1, D=256, block_size=16, kv_code=KV_FP8_E5M2)
    ws = build_workspace(2, 2, 1, 256)
    out = nan_out(2, 2)
    run_short_e5m2(cache, ws, out, t0=100, launch_num_partitions=0, run_reduce=True)
    (reduce,) = gpu_host_layer.launches()
    assert "flash_attention_decode_reduce_kernel<256, 256, 0, __half>" in reduce["kernel"]
    assert (reduce["grid"], reduce["smem"]) == ((2, 2, 1), 0)
    assert gpu_host_layer.error_string(gpu_host_layer.get_last_error()) == "invalid configuration argument"
    assert bool((out == 0).all())
    check_workspace(ws, {}, 1.0)


# ---- short rows from the E5M2 launcher, long rows from another writer, two complementary merges ---------

def test_complementary_merges_over_a_shared_workspace_give_attention_for_every_row():
    # The short sequences' partitions come from the ROUTE -1 launcher, the long ones' from the FP64
    # reference (standing in for the kernels that serve them); reduce SCHEDULE 5 then merges the rows
    # below t0 and SCHEDULE 6 the rows from t0 on, each into its own rows of one output.
    seq_lens, t0 = [40, 300, 700, 1000], 500
    cache = build_paged_cache(seq_lens, H=6, H_kv=1, D=256, block_size=16, kv_code=KV_FP8_E5M2, seed=31)
    ws = build_workspace(4, 6, 4, 256)
    run_short_e5m2(cache, ws, nan_out(4, 6), t0=t0, launch_num_partitions=4, k_scale=0.5, v_scale=2.0)
    partials = paged_decode_partials(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                     0.0625, 256, 4, KV_FP8_E5M2, k_scale=0.5, v_scale=2.0)
    for (b, h, p), (row, top, total) in partials.items():
        if seq_lens[b] >= t0:
            ws.tmp_out[b, h, p] = row.to(torch.float16)
            ws.max_logits[b, h, p] = top
            ws.exp_sums[b, h, p] = total
    out = nan_out(4, 6)
    thresholds = (0, t0, INT32_MAX, INT32_MAX)
    for schedule in (5, 6):
        launchers.decode_reduce(256, schedule, ws.tmp_out, ws.max_logits, ws.exp_sums, cache.seq_lens,
                                ws.active_num_partitions, out, 4, *thresholds, INT32_MAX)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      0.0625, KV_FP8_E5M2, k_scale=0.5, v_scale=2.0)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=4e-3)


# ---- reduce instances of the length-range routes ----------------------------------------------------------

# (PARTITION_SIZE, SCHEDULE, tmp_out dtype): the reduce instances that only the grouped-query decode launches.
ROUTE_REDUCE_INSTANCES = [
    (0, -1, torch.float32), (0, 0, torch.float32), (-1, 9, torch.float32), (64, 0, torch.float32),
    (128, 0, torch.float32), (256, 1, torch.float32), (512, 8, torch.float32), (896, 0, torch.float32),
    (896, 8, torch.float32), (1664, 0, torch.float32), (1664, 1, torch.float32),
    (256, 5, torch.float16), (256, 6, torch.float16), (1024, -1, torch.float16), (1024, 1, torch.float16),
    (1024, 4, torch.float16), (1024, 6, torch.float16), (1024, 7, torch.float16),
]
TYPE_NAMES = {torch.float32: "float", torch.float16: "__half"}


def instance_id(instance):
    size, schedule, dtype = instance
    return f"p{size}-s{schedule}-{TYPE_NAMES[dtype]}"


def random_workspace(seq_lens, H, capacity, dtype, partition_size, thresholds, launch_num_partitions,
                     kv_capacity=INT32_MAX, seed=0):
    """max_logits in [-5, 5), exp_sums in [0.5, 3), normal tmp_out; every partition at or beyond the
    count a merge may read holds poison (a dominant maximum, NaN partials), so reading it shows."""
    generator = torch.Generator().manual_seed(seed)
    B = len(seq_lens)
    max_logits = torch.rand(B, H, capacity, generator=generator) * 10 - 5
    exp_sums = torch.rand(B, H, capacity, generator=generator) * 2.5 + 0.5
    tmp_out = torch.randn(B, H, capacity, 256, generator=generator)
    t0, _, t2, t3 = thresholds
    for s, length in enumerate(seq_lens):
        size = reduce_partition_size(partition_size, length, t0, t2, t3)
        count = merged_partition_count(length, size, launch_num_partitions, kv_capacity)
        max_logits[s, :, count:] = 1e4
        tmp_out[s, :, count:] = math.nan
    return tmp_out.to(dtype), max_logits, exp_sums


def run_reduce(instance, tmp_out, max_logits, exp_sums, seq_lens, out, launch_num_partitions, thresholds,
               kv_capacity=INT32_MAX):
    size, schedule, _ = instance
    active = torch.tensor([-3], dtype=torch.int32)  # never read
    launchers.decode_reduce(size, schedule, tmp_out, max_logits, exp_sums, seq_lens, active, out,
                            launch_num_partitions, *thresholds, kv_capacity)


def check_reduce(out, expected_rows):
    written = torch.zeros(out.shape[:2], dtype=torch.bool)
    for (s, h), row in expected_rows.items():
        written[s, h] = True
        torch.testing.assert_close(out[s, h].double(), row, rtol=2e-3, atol=2e-3,
                                   msg=lambda m: f"row (s={s}, h={h}): {m}")
    assert bool(torch.isnan(out[~written]).all()), "a row outside the launch's schedule was written"


ROUTE_THRESHOLDS = (1024, 600, 1500, 3000)
ROUTE_LENGTHS = [0, 1, 63, 64, 599, 600, 1023, 1024, 1499, 1500, 2999, 3000, 6000, -4]


@pytest.mark.parametrize("instance", ROUTE_REDUCE_INSTANCES, ids=instance_id)
def test_route_reduce_instance_matches_reference(instance):
    size, schedule, dtype = instance
    H, partitions, capacity = 2, 24, 26
    seq_lens = torch.tensor(ROUTE_LENGTHS, dtype=torch.int32)
    tmp_out, max_logits, exp_sums = random_workspace(ROUTE_LENGTHS, H, capacity, dtype, size, ROUTE_THRESHOLDS,
                                                     partitions, seed=abs(size * 16 + schedule))
    out = nan_out(len(ROUTE_LENGTHS), H)
    run_reduce(instance, tmp_out, max_logits, exp_sums, seq_lens, out, partitions, ROUTE_THRESHOLDS)

    (record,) = gpu_host_layer.launches()
    assert f"flash_attention_decode_reduce_kernel<256, {size}, {schedule}, {TYPE_NAMES[dtype]}>" in record["kernel"]
    assert (record["grid"], record["block"], record["smem"]) == ((len(ROUTE_LENGTHS), H, 1), (256, 1, 1),
                                                                 8 * partitions)
    expected = reduce_reference(tmp_out, max_logits, exp_sums, ROUTE_LENGTHS, len(ROUTE_LENGTHS), H, size, schedule,
                                partitions, ROUTE_THRESHOLDS)
    check_reduce(out, expected)


def written_rows(instance, seq_lens, thresholds):
    B = len(seq_lens)
    tmp_out = torch.ones(B, 1, 4, 256, dtype=instance[2])
    out = nan_out(B, 1)
    run_reduce(instance, tmp_out, torch.zeros(B, 1, 4), torch.ones(B, 1, 4), torch.tensor(seq_lens, dtype=torch.int32),
               out, 4, thresholds)
    return ~torch.isnan(out[:, 0, 0])


# One instance of each SCHEDULE that splits a batch by length (membership does not depend on the rest).
SCHEDULE_INSTANCES = {-1: (1024, -1, torch.float16), 1: (1024, 1, torch.float16), 4: (1024, 4, torch.float16),
                      5: (256, 5, torch.float16), 6: (1024, 6, torch.float16), 7: (1024, 7, torch.float16)}


def test_complementary_schedules_cover_every_length_once():
    thresholds = (0, 500, 900, 1300)
    lengths = [0, 1, 499, 500, 501, 899, 900, 901, 1299, 1300, 1301, 5000]
    rows = {schedule: written_rows(instance, lengths, thresholds) for schedule, instance in SCHEDULE_INSTANCES.items()}
    assert bool((rows[-1] ^ rows[1]).all()) and not bool((rows[-1] & rows[1]).any())
    assert bool(rows[1][lengths.index(500)]), "a row at L = route_threshold1 belongs to SCHEDULE 1"
    assert bool((rows[4] ^ rows[5]).all()) and not bool((rows[4] & rows[5]).any())
    assert torch.equal(rows[4], rows[6] | rows[7]) and not bool((rows[6] & rows[7]).any())


# (id, instance, route thresholds, length, partitions merged)
PARTITION_COUNT_CASES = [
    ("p0-short-sequences-use-64", (0, 0, torch.float32), (1024, 0, 0, 0), 1000, 16),
    ("p0-from-t0-on-use-256", (0, 0, torch.float32), (1000, 0, 0, 0), 1000, 4),
    ("p-1-below-t2-uses-512", (-1, 9, torch.float32), (0, 0, 4096, 8192), 4095, 8),
    ("p-1-from-t2-uses-896", (-1, 9, torch.float32), (0, 0, 4096, 8192), 4096, 5),
    ("p-1-from-t3-uses-1664", (-1, 9, torch.float32), (0, 0, 4096, 8192), 8192, 5),
    ("fixed-896", (896, 0, torch.float32), (0, 0, 0, 0), 1793, 3),
    ("launch-count-caps-the-merge", (64, 0, torch.float32), (0, 0, 0, 0), 5000, 20),
]


@pytest.mark.parametrize("case", PARTITION_COUNT_CASES, ids=lambda c: c[0])
def test_partition_size_rule_decides_how_many_partitions_are_merged(case):
    # Partition i holds the constant row i with equal weights: the merge is the mean (n - 1) / 2 of the
    # first n partitions. Partitions from n on carry poison.
    _, instance, thresholds, length, merged = case
    partitions = 20
    tmp_out = torch.arange(partitions + 1, dtype=torch.float32).view(1, 1, -1, 1).expand(1, 1, -1, 256).clone()
    tmp_out[:, :, merged:] = math.nan
    max_logits = torch.zeros(1, 1, partitions + 1)
    max_logits[:, :, merged:] = 1e4
    out = nan_out(1, 1)
    run_reduce(instance, tmp_out.to(instance[2]), max_logits, torch.ones(1, 1, partitions + 1),
               torch.tensor([length], dtype=torch.int32), out, partitions, thresholds)
    assert bool((out == (merged - 1) / 2).all()), out[0, 0, :4]


# (id, max_logits of the partitions, exp_sums, expected row: "zero" or the index of the partition returned)
DEGENERATE_MERGES = [
    ("all-maxima-minus-1e30", [-1e30, -1e30, -1e30], [1.0, 2.0, 0.5], "zero"),
    ("all-maxima-minus-infinity", [-math.inf, -math.inf], [1.0, 3.0], "zero"),
    ("all-sums-zero", [0.5, 2.0], [0.0, 0.0], "zero"),
    ("single-partition", [7.5], [3.0], 0),
]


@pytest.mark.parametrize("case", DEGENERATE_MERGES, ids=lambda c: c[0])
def test_degenerate_merges(case):
    _, maxima, sums, expected = case
    n = len(maxima)
    instance = (64, 0, torch.float32)
    generator = torch.Generator().manual_seed(n)
    tmp_out = torch.randn(1, 1, n, 256, generator=generator)
    out = nan_out(1, 1)
    run_reduce(instance, tmp_out, torch.tensor(maxima).view(1, 1, n), torch.tensor(sums).view(1, 1, n),
               torch.tensor([64 * n], dtype=torch.int32), out, n, (0, 0, 0, 0))
    if expected == "zero":
        assert bool((out == 0).all())
    else:
        torch.testing.assert_close(out[0, 0], tmp_out[0, 0, expected].to(torch.float16), rtol=2e-3, atol=1e-3)


def test_reduce_membership_follows_the_stored_length_and_the_count_the_clamped_one():
    # Lengths beyond the block table's capacity (kv_capacity) merge only the partitions a partition
    # kernel can have written; which launch serves them still follows the stored length.
    instance, thresholds = (1024, 1, torch.float16), (0, 4000, 0, 0)
    lengths = [5000, 3000, 2600, 100]
    kv_capacity, partitions = 2500, 6
    tmp_out, max_logits, exp_sums = random_workspace(lengths, 2, partitions, torch.float16, 1024, thresholds,
                                                     partitions, kv_capacity=kv_capacity, seed=41)
    out = nan_out(4, 2)
    run_reduce(instance, tmp_out, max_logits, exp_sums, torch.tensor(lengths, dtype=torch.int32), out, partitions,
               thresholds, kv_capacity)
    expected = reduce_reference(tmp_out, max_logits, exp_sums, lengths, 4, 2, 1024, 1, partitions, thresholds,
                                kv_capacity)
    assert sorted({s for s, _ in expected}) == [0]
    check_reduce(out, expected)


# ---- launcher behaviour the decode entry never asks for -------------------------------------------------

def launch_e4m3_or_e5m2(kv_code, D, partition_size, tmp_dtype, *, run_reduce=True, anchor_lens=None,
                        anchored_window=0, seq_lens=(40,)):
    cache = build_paged_cache(list(seq_lens), H=2, H_kv=1, D=D, block_size=16, kv_code=kv_code, seed=D)
    ws = build_workspace(len(seq_lens), 2, 1, D, tmp_dtype)
    out = nan_out(len(seq_lens), 2, D)
    launchers.decode_paged_launch(
        cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens, ws.tmp_out, ws.max_logits,
        ws.exp_sums, ws.active_num_partitions, 0.125, partition_size, 1, kv_code, 1.0, 1.0, -1, -1, 0, 0, 0,
        run_reduce, anchor_lens, anchored_window)
    return cache, ws, out


FP8_LAUNCHERS = [
    ("e4m3-tp2-shape-fp32-partials", KV_FP8_E4M3, 256, 1024, torch.float32),
    ("e4m3-fp16-partials", KV_FP8_E4M3, 64, 256, torch.float16),
    ("e5m2", KV_FP8_E5M2, 80, 512, torch.float16),
]


@pytest.mark.parametrize("config", FP8_LAUNCHERS, ids=lambda c: c[0])
def test_fp8_launcher_refuses_an_anchored_request(config, monkeypatch):
    monkeypatch.delenv("TAVRIN_E4M3_SCALAR_FAST", raising=False)
    monkeypatch.delenv("TAVRIN_TP2_E4M3_SCALAR_FAST", raising=False)
    _, kv_code, D, partition_size, tmp_dtype = config
    before = launchers.tp2_e4m3_scalar_fast_launch_count()
    with pytest.raises(RuntimeError) as error:
        launch_e4m3_or_e5m2(kv_code, D, partition_size, tmp_dtype, anchor_lens=torch.tensor([4], dtype=torch.int32),
                            anchored_window=16)
    assert str(error.value) == ANCHOR_REFUSAL
    assert gpu_host_layer.launches() == []
    assert launchers.tp2_e4m3_scalar_fast_launch_count() == before


@pytest.mark.parametrize("config", FP8_LAUNCHERS, ids=lambda c: c[0])
def test_fp8_launcher_refusal_is_the_operators_check_error(config):
    _, kv_code, D, partition_size, tmp_dtype = config
    cache = build_paged_cache([40], H=2, H_kv=1, D=D, block_size=16, kv_code=kv_code, seed=D)
    ws = build_workspace(1, 2, 1, D, tmp_dtype)
    kind = launchers.decode_paged_launch_error_kind(
        cache.q, cache.k_cache, cache.v_cache, nan_out(1, 2, D), cache.block_table, cache.seq_lens, ws.tmp_out,
        ws.max_logits, ws.exp_sums, ws.active_num_partitions, 0.125, partition_size, 1, kv_code, 1.0, 1.0, -1, -1,
        0, 0, 0, True, torch.tensor([4], dtype=torch.int32), 16)
    assert kind == "check error"


@pytest.mark.parametrize("config", FP8_LAUNCHERS[1:], ids=lambda c: c[0])
def test_fp8_launcher_runs_the_plain_kernel_when_the_window_is_not_positive(config):
    _, kv_code, D, partition_size, tmp_dtype = config
    _, plain_ws, plain_out = launch_e4m3_or_e5m2(kv_code, D, partition_size, tmp_dtype)
    gpu_host_layer.clear_launches()
    _, ws, out = launch_e4m3_or_e5m2(kv_code, D, partition_size, tmp_dtype,
                                     anchor_lens=torch.tensor([4], dtype=torch.int32), anchored_window=0)
    (partition,) = launched("decode_partition_kernel")
    assert f"<{D}, {partition_size}, {kv_code}, 0, false, __half, false>" in partition["kernel"]
    assert torch.equal(out, plain_out) and torch.equal(ws.tmp_out, plain_ws.tmp_out)


def test_partition_count_past_2_pow_30_is_refused_without_wrapping_the_reduce_shared_memory():
    """The reduce keeps two floats per partition: past 2**30 partitions their count leaves 32 bits. The
    runtime refuses both launches (the partition grid is too deep, the reduce's shared memory too large);
    the sizes must not wrap on the way there."""
    cache = build_paged_cache([40], H=2, H_kv=1, D=64, block_size=16, seed=1)
    ws = build_workspace(1, 2, 1, 64, torch.float16)
    out = nan_out(1, 2, 64)
    launchers.decode_paged_launch(
        cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens, ws.tmp_out, ws.max_logits,
        ws.exp_sums, ws.active_num_partitions, 0.125, 256, 2**30 + 1, 0, 1.0, 1.0, -1, -1, 0, 0, 0, True, None, 0)
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.error_string(gpu_host_layer.get_last_error()) == "invalid configuration argument"
    assert bool(out.isnan().all())
    check_workspace(ws, {}, 1.0)


def test_without_reduce_only_the_partition_kernel_runs_and_the_scalar_fast_choice_still_counts(monkeypatch):
    monkeypatch.delenv("TAVRIN_E4M3_SCALAR_FAST", raising=False)
    monkeypatch.delenv("TAVRIN_TP2_E4M3_SCALAR_FAST", raising=False)
    before = launchers.tp2_e4m3_scalar_fast_launch_count()
    cache, ws, out = launch_e4m3_or_e5m2(KV_FP8_E4M3, 256, 1024, torch.float32, run_reduce=False)
    (record,) = gpu_host_layer.launches()
    assert "flash_attention_decode_partition_kernel<256, 1024, 1, 0, false, float, true>" in record["kernel"]
    assert launchers.tp2_e4m3_scalar_fast_launch_count() == before + 1
    assert bool(torch.isnan(out).all())
    partials = paged_decode_partials(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                     0.125, 1024, 1, KV_FP8_E4M3)
    check_workspace(ws, partials, 1.0)


# ---- static shared memory of the device build ------------------------------------------------------------

SM70 = pathlib.Path(__file__).resolve().parents[2] / "build" / "sm70"
CUOBJDUMP = pathlib.Path(__file__).resolve().parents[2] / ".toolchain" / "cuda12" / "bin" / "cuobjdump"


def decode_kernel_resources():
    """{demangled kernel: (static shared bytes, local bytes)} of the decode kernels in the sm70 module."""
    (library,) = SM70.glob("tavrin.cpython-312-*.so")
    text = subprocess.run([str(CUOBJDUMP), "--dump-resource-usage", str(library)], capture_output=True,
                          text=True, check=True, timeout=120).stdout
    names, usage, current = [], [], None
    for line in text.splitlines():
        function = re.match(r"^\s*Function (\S+):\s*$", line)
        if function:
            current = function.group(1)
            continue
        found = re.search(r"SHARED:(\d+) LOCAL:(\d+)", line)
        if found and current:
            names.append(current)
            usage.append((int(found.group(1)), int(found.group(2))))
            current = None
    demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                               check=True).stdout.splitlines()
    return dict(zip(demangled, usage))


@pytest.mark.skipif(not list(SM70.glob("tavrin.cpython-312-*.so")) or not CUOBJDUMP.exists(),
                    reason="needs the sm70 build")
def test_device_build_decode_kernels_use_the_static_shared_memory_their_launches_assume():
    # The partition kernel keeps everything in 2 D + 80 + 12 P bytes of static shared memory, the score
    # dump in 2 D + 8 P, and the reduce kernel's 80 static bytes plus 8 per partition must fit 48 KB.
    expected = {
        "flash_attention_decode_partition_kernel": lambda d, p: 2 * d + 80 + 12 * p,
        "flash_attention_decode_qk_scores_kernel": lambda d, p: 2 * d + 8 * p,
        "flash_attention_decode_reduce_kernel": lambda d, p: 80,
    }
    seen = set()
    for name, (shared, local) in decode_kernel_resources().items():
        family = re.search(r"(flash_attention_decode_\w+_kernel)<(-?\d+), (-?\d+),", name)
        if not family or family.group(1) not in expected:
            continue
        seen.add(family.group(1))
        D, P = int(family.group(2)), int(family.group(3))
        assert shared == expected[family.group(1)](D, P), name
        assert local == 0, f"{name} spills"
    assert seen == set(expected)

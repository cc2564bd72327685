"""The XQA split-reduce (statistics pass, then an output pass in D tiles of 8, 16 or 32 channels): every instance
against the single-kernel reduce of split-K decode, which merges the same partitions in the same order, the
workspace it leaves behind, the per-sequence partition sizes, empty rows, and the statistics pass's shared
memory limit."""

import math

import _tavrin_launchers_test as split_k
import _tavrin_xqa_launchers_test as xqa
import gpu_host_layer
import pytest
import torch

from reference import merge_partitions, reduce_schedule_serves
from xqa_fixtures import INT32_MAX

INSTANCES = xqa.split_reduce_instances()
H = 2


def workspace(seq_lens, partitions, tmp_fp32, seed=0):
    """Random partials: maxima around 0 (some far below the others), positive sums."""
    generator = torch.Generator().manual_seed(seed)
    B = len(seq_lens)
    tmp_out = torch.randn(B, H, partitions, 256, generator=generator)
    tmp_out = tmp_out if tmp_fp32 else tmp_out.half()
    max_logits = torch.randn(B, H, partitions, generator=generator) * 4
    max_logits[..., 1::3] -= 30
    exp_sums = torch.rand(B, H, partitions, generator=generator) * 50 + 1
    return tmp_out, max_logits, exp_sums, torch.tensor(seq_lens, dtype=torch.int32)


def size_of(partition_size, schedule, length, t0, t1, t2):
    """Tokens per partition that a split-reduce assumes for a sequence."""
    if partition_size > 0:
        return partition_size
    if schedule == 0:
        return 1024 if (t0 <= length < t1 or length >= t2) else 256
    return 64 if length < (t1 if t1 > 0 else t0) else 256


def run_split(partition_size, schedule, tmp_out, max_logits, exp_sums, seq_lens, partitions, d_tile, thresholds,
              kv_capacity=INT32_MAX):
    out = torch.full((len(seq_lens), H, 256), math.nan, dtype=torch.float16)
    xqa.split_reduce(partition_size, schedule, out, seq_lens, tmp_out, max_logits, exp_sums, partitions, d_tile,
                     *thresholds, kv_capacity)
    return out


def lengths_for(partition_size):
    size = max(partition_size, 256)
    return [0, 1, 2 * size + 1, 999, 1000, 1999, 2000, 2999, 3000, 9 * size]


@pytest.mark.parametrize("d_tile", [8, 16, 32])
@pytest.mark.parametrize("instance", [i for i in INSTANCES if i[0] > 0], ids=lambda i: "-".join(map(str, i)))
def test_split_reduce_equals_the_reduce_kernel(instance, d_tile):
    partition_size, schedule, tmp_fp32 = instance
    seq_lens = lengths_for(partition_size)
    thresholds = (1000, 2000, 3000)
    partitions = 5
    tmp_out, max_logits, exp_sums, lens = workspace(seq_lens, partitions, tmp_fp32, seed=partition_size + schedule)
    plain_out = torch.full((len(seq_lens), H, 256), math.nan, dtype=torch.float16)
    split_k.decode_reduce(partition_size, schedule, tmp_out, max_logits.clone(), exp_sums.clone(), lens,
                          torch.zeros(1, dtype=torch.int32), plain_out, partitions, 0, *thresholds, INT32_MAX)
    before = (max_logits.clone(), exp_sums.clone())
    gpu_host_layer.clear_launches()
    out = run_split(partition_size, schedule, tmp_out, max_logits, exp_sums, lens, partitions, d_tile, thresholds)

    stats, output = gpu_host_layer.launches()
    assert stats == {"kernel": f"tavrin::flash_attention_decode_xqa_reduce_stats_kernel<{partition_size}, {schedule}>",
                     "grid": (len(seq_lens), H, 1), "block": (256, 1, 1), "smem": 4 * partitions}
    tmp_type = "float" if tmp_fp32 else "__half"
    assert output == {"kernel": f"tavrin::flash_attention_decode_xqa_reduce_output_kernel<256, {partition_size}, "
                                f"{d_tile}, {schedule}, {tmp_type}>",
                      "grid": (len(seq_lens), H, 256 // d_tile), "block": (d_tile, 1, 1), "smem": 0}
    assert torch.equal(torch.isnan(out), torch.isnan(plain_out))
    assert torch.equal(out.nan_to_num(), plain_out.nan_to_num())

    # The statistics pass consumed the workspace: weights in max_logits, their total in exp_sums[.., 0].
    for b, length in enumerate(seq_lens):
        count = min(-(-length // partition_size), partitions)
        if not reduce_schedule_serves(schedule, length, *thresholds) or count < 1:
            assert torch.equal(max_logits[b], before[0][b]) and torch.equal(exp_sums[b], before[1][b]), b
            continue
        for h in range(H):
            m, s = before[0][b, h, :count].double(), before[1][b, h, :count].double()
            weights = torch.exp(m - m.max()) * s
            torch.testing.assert_close(max_logits[b, h, :count].double(), weights, rtol=1e-5, atol=0)
            assert exp_sums[b, h, 0].item() == pytest.approx(weights.sum().item(), rel=1e-5)
            assert torch.equal(exp_sums[b, h, 1:], before[1][b, h, 1:])
            assert torch.equal(max_logits[b, h, count:], before[0][b, h, count:])


@pytest.mark.parametrize("d_tile, D", [(0, 8), (4, 8), (64, 8), (-16, 8)])
def test_other_d_tiles_run_the_tile_of_8(d_tile, D):
    seq_lens = [300, 17]
    tmp_out, max_logits, exp_sums, lens = workspace(seq_lens, 2, False, seed=3)
    reference = run_split(256, 0, tmp_out, max_logits.clone(), exp_sums.clone(), lens, 2, 8, (0, 0, 0))
    gpu_host_layer.clear_launches()
    out = run_split(256, 0, tmp_out, max_logits, exp_sums, lens, 2, d_tile, (0, 0, 0))
    _, output = gpu_host_layer.launches()
    assert output["block"] == (D, 1, 1) and output["grid"] == (2, H, 256 // D)
    assert torch.equal(out, reference)


def merged(tmp_out, max_logits, exp_sums, b, h, count):
    return merge_partitions(max_logits[b, h, :count], exp_sums[b, h, :count], tmp_out[b, h, :count])


@pytest.mark.parametrize("schedule, thresholds, seq_lens, counts", [
    # Schedule 0: partitions of 1024 where t0 <= L < t1 or L >= t2, of 256 elsewhere.
    (0, (1000, 2000, 3000), [999, 1000, 2000, 3000, 0], [4, 1, 8, 3, 0]),
    # Schedule -1 (L < t0): the short-range launcher's partitions, 64 below t1 (or t0 when t1 <= 0), else 256.
    (-1, (500, 100, 0), [99, 100, 499, 500], [2, 1, 2, None]),
    (-1, (100, 0, 0), [99, 100], [2, None]),
], ids=["schedule-0", "schedule-minus-1", "schedule-minus-1-t1-unset"])
def test_per_sequence_partition_sizes(schedule, thresholds, seq_lens, counts):
    partition_size, tmp_fp32 = 0, schedule == -1
    tmp_out, max_logits, exp_sums, lens = workspace(seq_lens, 8, tmp_fp32, seed=5)
    stats = (max_logits.clone(), exp_sums.clone())
    out = run_split(partition_size, schedule, tmp_out, max_logits, exp_sums, lens, 8, 16, thresholds)
    for b, count in enumerate(counts):
        if count is None:
            assert bool(torch.isnan(out[b]).all()), b
            continue
        assert bool((max_logits[b, :, count:] == stats[0][b, :, count:]).all()), b
        assert count == 0 or bool((max_logits[b, :, count - 1] != stats[0][b, :, count - 1]).all()), b
        for h in range(H):
            expected = torch.zeros(256, dtype=torch.float64) if count == 0 else \
                merged(tmp_out, stats[0], stats[1], b, h, count)
            torch.testing.assert_close(out[b, h].double(), expected, rtol=2e-3, atol=2e-3)


def test_empty_and_weightless_rows_become_zeros():
    """L = 0 gives zeros and leaves the workspace; maxima all -inf give weights 0, a total of 0 and zeros."""
    tmp_out, max_logits, exp_sums, lens = workspace([0, 500], 2, False, seed=7)
    max_logits[1] = -math.inf
    before = (max_logits[0].clone(), exp_sums[0].clone())
    out = run_split(256, 0, tmp_out, max_logits, exp_sums, lens, 2, 8, (0, 0, 0))
    assert bool((out == 0).all())
    assert torch.equal(max_logits[0], before[0]) and torch.equal(exp_sums[0], before[1])
    assert bool((max_logits[1] == 0).all()) and bool((exp_sums[1, :, 0] == 0).all())


def test_partitions_beyond_the_launch_count_or_the_capacity_are_not_merged():
    seq_lens = [2000, 2000]
    tmp_out, max_logits, exp_sums, lens = workspace(seq_lens, 8, True, seed=9)
    stats = (max_logits.clone(), exp_sums.clone())
    out = run_split(256, 0, tmp_out, max_logits[:1], exp_sums[:1], lens[:1], 3, 8, (0, 0, 0))
    for h in range(H):
        torch.testing.assert_close(out[0, h].double(), merged(tmp_out, stats[0], stats[1], 0, h, 3), rtol=2e-3,
                                   atol=2e-3)
    # A block table of 600 tokens: the length counts as 600, so 3 partitions of 256, whatever is stored.
    out = run_split(256, 0, tmp_out[1:], max_logits[1:], exp_sums[1:], lens[1:], 8, 8, (0, 0, 0), kv_capacity=600)
    assert bool((max_logits[1, :, 3:] == stats[0][1, :, 3:]).all())
    for h in range(H):
        torch.testing.assert_close(out[0, h].double(), merged(tmp_out, stats[0], stats[1], 1, h, 3), rtol=2e-3,
                                   atol=2e-3)


def test_schedules_leave_the_rows_they_do_not_serve():
    seq_lens = [50, 150, 250, 350]
    tmp_out, max_logits, exp_sums, lens = workspace(seq_lens, 2, False, seed=11)
    stats = max_logits.clone()
    out = run_split(256, 5, tmp_out, max_logits, exp_sums, lens, 2, 32, (100, 200, 300))
    served_rows = [b for b, n in enumerate(seq_lens) if reduce_schedule_serves(5, n, 100, 200, 300)]
    assert served_rows == [0, 2]
    for b in (1, 3):
        assert bool(torch.isnan(out[b]).all()) and torch.equal(max_logits[b], stats[b])


@pytest.mark.needs_resource_table  # the 80 static bytes come from the sm70 build
def test_statistics_pass_beyond_the_default_shared_memory_is_refused():
    """4 bytes per partition beside 80 static bytes, without raising the 48 KB default: 12268 partitions fit,
    12269 do not, and the failed launch raises before the output pass."""
    lens = torch.tensor([10], dtype=torch.int32)
    tmp_out = torch.randn(1, H, 12269, 256).half()
    max_logits = torch.zeros(1, H, 12269)
    exp_sums = torch.ones(1, H, 12269)
    out = run_split(256, 0, tmp_out, max_logits, exp_sums, lens, 12268, 8, (0, 0, 0))
    assert len(gpu_host_layer.launches()) == 2 and not bool(torch.isnan(out).any())
    gpu_host_layer.clear_launches()
    out = torch.full((1, H, 256), math.nan, dtype=torch.float16)
    with pytest.raises(RuntimeError) as error:
        xqa.split_reduce(256, 0, out, lens, tmp_out, max_logits, exp_sums, 12269, 8, 0, 0, 0, INT32_MAX)
    assert str(error.value) == "CUDA error: invalid argument"
    assert gpu_host_layer.launches() == [] and bool(torch.isnan(out).all())

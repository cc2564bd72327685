"""The XQA wide launcher and its tensor-core partition kernel, reached through _tavrin_xqa_launchers_test, against
the FP64 reference: every launcher instance with its launch record, the schedules and per-sequence partition sizes
at their boundaries, chunk and partition boundaries, strided tensors, the FP8 encodings code by code, and the
launcher's refusals, its own and ours (block sizes, fixed layouts, alignment).

Kernels run on the CPU execution layer, so sequences stay at a few thousand tokens."""

import math

import _tavrin_xqa_launchers_test as xqa
import gpu_host_layer
import pytest
import torch

from paged_fixtures import EXP_SUMS_SENTINEL, MAX_LOGITS_SENTINEL, TMP_OUT_SENTINEL, fp8_codes
from reference import KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, decode_e4m3, decode_e5m2, paged_decode_reference
from xqa_fixtures import (
    INT32_MAX, Instance, build_xqa_cache, build_xqa_workspace, check_xqa_workspace, merged_rows, served,
    partition_size_of, xqa_partials,
)

SCALE = 0.0625
ALL_INSTANCES = [Instance(*key) for key in xqa.wide_instances()]
FP8_SCALES = {KV_FP16: (1.0, 1.0), KV_FP8_E4M3: (0.5, 2.0), KV_FP8_E5M2: (0.75, 1.5)}


def find(**fields):
    """The one instance with these template arguments."""
    (match,) = [i for i in ALL_INSTANCES if all(getattr(i, k) == v for k, v in fields.items())]
    return match


def nan_out(B, H):
    return torch.full((B, H, 256), math.nan, dtype=torch.float16)


def launch(inst, cache, ws, out, launch_num_partitions, thresholds=(0, 0, 0), *, kv_code, split=False, d_tile=8,
           run_reduce=True):
    k_scale, v_scale = FP8_SCALES[kv_code]
    xqa.wide_launch(inst.key(), cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens,
                    ws.tmp_out, ws.max_logits, ws.exp_sums, ws.active_num_partitions, SCALE, k_scale, v_scale,
                    launch_num_partitions, split, d_tile, *thresholds, run_reduce)


def reference_partials(inst, cache, launch_num_partitions, thresholds, kv_code):
    k_scale, v_scale = FP8_SCALES[kv_code]
    return xqa_partials(cache, SCALE, launch_num_partitions, kv_code=kv_code, partition_size=inst.partition_size,
                        schedule=inst.schedule, thresholds=thresholds, k_scale=k_scale, v_scale=v_scale)


def check_out(out, cache, partials, thresholds, schedule, v_scale):
    """Rows of served sequences hold the merge of their partitions (zeros when empty); the others are untouched."""
    B, H, _ = out.shape
    merged = merged_rows(partials, B, H)
    for b in range(B):
        if not served(schedule, int(cache.seq_lens[b]), *thresholds):
            assert bool(torch.isnan(out[b]).all()), f"row {b} is not served and must stay untouched"
            continue
        for h in range(H):
            expected = merged.get((b, h), torch.zeros(256, dtype=torch.float64))
            torch.testing.assert_close(out[b, h].double(), expected, rtol=4e-3, atol=3e-3 * v_scale,
                                       msg=lambda m: f"out[{b}, {h}]: {m}")


# ---- every launcher instance ---------------------------------------------------------------------------------

# Thresholds per schedule, and sequence lengths (long, short, empty) that each serves some of.
SCHEDULE_THRESHOLDS = {0: (0, 0, 0), -1: (100, 0, 0), 1: (100, 0, 0), 4: (3, 100, 100000), 5: (3, 100, 100000),
                       6: (3, 100, 0), 7: (0, 0, 100), 8: (3, 100, 0), 9: (0, 600, 1000)}


def scenario(inst):
    """(seq_lens, thresholds, H_kv) for one instance."""
    if inst.partition_size == -1:
        return [530, 900, 1700, 5], SCHEDULE_THRESHOLDS[9], 1
    if inst.partition_size == 0:
        return [70, 300, 1200, 0], (1000, 100, 0), 2
    return [inst.partition_size + 37, 5, 0], SCHEDULE_THRESHOLDS[inst.schedule], 1 if inst.fixed_layout else 2


def instance_cases():
    for inst in ALL_INSTANCES:
        for code in inst.codes():
            yield pytest.param(inst, code, id=f"{inst.label()}-code{code}")


@pytest.mark.parametrize("inst, kv_code", list(instance_cases()))
def test_wide_instance_against_reference(inst, kv_code):
    seq_lens, thresholds, H_kv = scenario(inst)
    page = inst.page_size or 16
    cache = build_xqa_cache(seq_lens, q_per_kv=inst.q_per_kv, H_kv=H_kv, block_size=page, kv_code=kv_code,
                            fixed_layout=inst.fixed_layout, seed=len(seq_lens) + inst.partition_size)
    B, H = len(seq_lens), inst.q_per_kv * H_kv
    sizes = [partition_size_of(inst.partition_size, n, *thresholds) for n in seq_lens]
    partitions = max(-(-n // s) for n, s in zip(seq_lens, sizes)) + 1
    ws = build_xqa_workspace(B + 1, H, partitions + 1, kv_code)
    out = nan_out(B, H)
    launch(inst, cache, ws, out, partitions, thresholds, kv_code=kv_code)

    assert gpu_host_layer.get_last_error() == 0
    partition, reduce = gpu_host_layer.launches()
    assert partition == {"kernel": inst.kernel_name(kv_code), "grid": (B, H_kv, partitions),
                         "block": (inst.threads, 1, 1), "smem": inst.shared_bytes()}
    tmp_type = "float" if inst.tmp_fp32 else "__half"
    assert reduce == {"kernel": f"tavrin::flash_attention_decode_reduce_kernel<256, {inst.partition_size}, "
                                f"{inst.schedule}, {tmp_type}>",
                      "grid": (B, H, 1), "block": (256, 1, 1), "smem": 8 * partitions}

    partials = reference_partials(inst, cache, partitions, thresholds, kv_code)
    assert partials, "the scenario serves some partition"
    v_scale = FP8_SCALES[kv_code][1]
    check_xqa_workspace(ws, partials, v_scale)
    check_out(out, cache, partials, thresholds, inst.schedule, v_scale)


def test_the_table_holds_the_90_launchers_of_134_kernels():
    keys = [i.key() for i in ALL_INSTANCES]
    assert len(keys) == len(set(keys)) == 90
    assert sum(len(i.codes()) for i in ALL_INSTANCES) == 134
    assert sum(i.kv_dtype == KV_FP8_E4M3 for i in ALL_INSTANCES) == 42


# ---- schedules, partition sizes, chunks ------------------------------------------------------------------------

def run_and_check(inst, seq_lens, thresholds, kv_code, *, H_kv=1, partitions=None, padded=False, block_size=None,
                  seed=0, cache=None):
    page = block_size or inst.page_size or 16
    if cache is not None:
        seq_lens = cache.seq_lens.tolist()
    cache = cache or build_xqa_cache(seq_lens, q_per_kv=inst.q_per_kv, H_kv=H_kv, block_size=page, kv_code=kv_code,
                                     fixed_layout=inst.fixed_layout, padded=padded, seed=seed)
    B, H = cache.q.shape[:2]
    if partitions is None:
        sizes = [partition_size_of(inst.partition_size, n, *thresholds) for n in seq_lens]
        partitions = max(1, max(-(-n // s) for n, s in zip(seq_lens, sizes)))
    ws = build_xqa_workspace(B, H, partitions, kv_code, padded=padded)
    out = nan_out(B, H)
    launch(inst, cache, ws, out, partitions, thresholds, kv_code=kv_code)
    assert gpu_host_layer.get_last_error() == 0
    partials = reference_partials(inst, cache, partitions, thresholds, kv_code)
    v_scale = FP8_SCALES[kv_code][1]
    check_xqa_workspace(ws, partials, v_scale)
    check_out(out, cache, partials, thresholds, inst.schedule, v_scale)
    return partials


AROUND_THRESHOLDS = [99, 100, 101, 199, 200, 201, 299, 300, 301, 0]
SCHEDULE_INSTANCES = [
    ("schedule-minus-1", dict(partition_size=1024, schedule=-1), KV_FP16),
    ("schedule-1", dict(partition_size=1024, schedule=1, page_size=0, page_ids=False), KV_FP8_E5M2),
    ("schedule-4", dict(partition_size=1024, schedule=4), KV_FP16),
    ("schedule-5", dict(partition_size=256, schedule=5), KV_FP8_E5M2),
    ("schedule-6", dict(partition_size=256, schedule=6, page_ids=False), KV_FP16),
    ("schedule-7", dict(partition_size=1024, schedule=7), KV_FP16),
    ("schedule-8", dict(partition_size=512, schedule=8, page_size=0), KV_FP8_E4M3),
]


@pytest.mark.parametrize("case", SCHEDULE_INSTANCES, ids=lambda c: c[0])
def test_schedule_serves_exactly_its_lengths_at_the_thresholds(case):
    _, fields, kv_code = case
    inst = find(**fields)
    partials = run_and_check(inst, AROUND_THRESHOLDS, (100, 200, 300), kv_code)
    written = {b for b, _, _ in partials}
    assert written == {b for b, n in enumerate(AROUND_THRESHOLDS) if n > 0 and served(inst.schedule, n, 100, 200, 300)}


def test_saw_tooth_halves_serve_every_length_once():
    """Schedules 5 and 4 with the same (mid, long, final) write every partition of every sequence exactly once."""
    s5 = find(partition_size=256, schedule=5)
    s4 = find(partition_size=1024, schedule=4)
    seq_lens = AROUND_THRESHOLDS[:-1]
    cache = build_xqa_cache(seq_lens, q_per_kv=6, block_size=784, seed=5)
    thresholds = (100, 200, 300)
    ws = build_xqa_workspace(len(seq_lens), 6, 2, KV_FP16)
    launch(s5, cache, ws, nan_out(len(seq_lens), 6), 2, thresholds, kv_code=KV_FP16, run_reduce=False)
    launch(s4, cache, ws, nan_out(len(seq_lens), 6), 2, thresholds, kv_code=KV_FP16, run_reduce=False)
    expected = {}
    for inst in (s5, s4):
        expected.update(reference_partials(inst, cache, 2, thresholds, KV_FP16))
    assert {b for b, _, _ in expected} == set(range(len(seq_lens)))
    check_xqa_workspace(ws, expected)


def test_per_sequence_partition_sizes_of_the_short_range():
    """PARTITION_SIZE 0: 64 below b = t1 (or t0 when t1 <= 0), 256 from there."""
    inst = find(partition_size=0)
    partials = run_and_check(inst, [129, 130, 300, 131], (1000, 130, 0), KV_FP8_E4M3, H_kv=1)
    assert max(p for b, _, p in partials if b == 0) == 2  # 129 tokens in partitions of 64
    assert max(p for b, _, p in partials if b == 1) == 0  # 130 tokens in one partition of 256
    partials = run_and_check(inst, [129, 130, 999, 1000], (130, -5, 0), KV_FP8_E4M3, H_kv=1)
    assert max(p for b, _, p in partials if b == 0) == 2
    assert not any(b in (1, 2, 3) for b, _, _ in partials)  # schedule -1 serves only lengths below t0


def test_per_sequence_partition_sizes_of_the_merged_long_range():
    """PARTITION_SIZE -1: 512 below t1, 896 from t1, 1664 from t2."""
    inst = find(partition_size=-1, page_size=0)
    partials = run_and_check(inst, [599, 600, 1000, 1], (0, 600, 1000), KV_FP8_E4M3)
    counts = {b: 1 + max(p for bb, _, p in partials if bb == b) for b in range(4)}
    assert counts == {0: 2, 1: 1, 2: 1, 3: 1}


@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E5M2])
def test_chunk_and_partition_boundaries(kv_code):
    """Chunks of 128 tokens in partitions of 512, a last chunk of one token, and partitions past the end."""
    inst = find(partition_size=512, q_per_kv=4, padded=False)
    seq_lens = [127, 128, 129, 255, 256, 257, 511, 512, 513, 1]
    partials = run_and_check(inst, seq_lens, (0, 0, 0), kv_code, partitions=3, seed=11)
    assert {(b, p) for b, _, p in partials} == {(b, p) for b, n in enumerate(seq_lens) for p in range(3)
                                                if p * 512 < n}


@pytest.mark.parametrize("q_per_kv", [4, 6, 8])
@pytest.mark.parametrize("padded", [False, True], ids=["unpadded-smem", "padded-smem"])
def test_generic_instances_on_strided_tensors(q_per_kv, padded):
    """q, caches and workspace as strided views; two KV heads."""
    inst = find(partition_size=256, q_per_kv=q_per_kv, padded=padded, threads=256, schedule=0, kv_dtype=-1)
    run_and_check(inst, [300, 40], (0, 0, 0), KV_FP16, H_kv=2, padded=True, seed=q_per_kv)


def test_kv_heads_whose_query_heads_pass_num_heads_write_nothing():
    """Q_PER_KV 6 with 10 query heads over 2 KV heads: the second KV head's group would end at head 12."""
    inst = find(partition_size=256, q_per_kv=6, padded=False, threads=256)
    cache = build_xqa_cache([200], q_per_kv=5, H_kv=2, seed=3)
    ws = build_xqa_workspace(1, 10, 1, KV_FP16)
    launch(inst, cache, ws, nan_out(1, 10), 1, kv_code=KV_FP16, run_reduce=False)
    assert bool((ws.max_logits[0, :6] != MAX_LOGITS_SENTINEL).all())
    assert bool((ws.max_logits[0, 6:] == MAX_LOGITS_SENTINEL).all())
    assert bool((ws.tmp_out[0, 6:] == TMP_OUT_SENTINEL).all())


# ---- the FP8 encodings ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("fields, kv_code", [
    (dict(partition_size=256, q_per_kv=6, padded=False, threads=256), KV_FP8_E5M2),
    (dict(partition_size=64, threads=256, page_ids=False), KV_FP8_E4M3),
    (dict(partition_size=512, schedule=0, page_size=0, shared_lut=True), KV_FP8_E4M3),
], ids=["e5m2", "e4m3-in-registers", "e4m3-shared-table"])
def test_every_fp8_code_decodes_exactly(fields, kv_code):
    """A one-token sequence: tmp_out is the value row itself, times v_scale, so the 256 value codes come out
    exactly; the key row of all finite codes gives the logit q . k times the scales."""
    inst = find(**fields)
    cache = build_xqa_cache([1], q_per_kv=6, block_size=16, kv_code=kv_code, seed=1)
    codes = torch.arange(256, dtype=torch.uint8)
    block = int(cache.block_table[0, 0])
    cache.v_cache[block, 0, 0] = codes
    finite = torch.tensor([c for c in range(256) if (c & 0x7F) != 0x7F and (kv_code == KV_FP8_E4M3 or
                                                                           (c & 0x7C) != 0x7C)], dtype=torch.uint8)
    cache.k_cache[block, 0, 0] = finite[torch.arange(256) % len(finite)]
    ws = build_xqa_workspace(1, 6, 1, kv_code)
    xqa.wide_launch(inst.key(), cache.q, cache.k_cache, cache.v_cache, nan_out(1, 6), cache.block_table,
                    cache.seq_lens, ws.tmp_out, ws.max_logits, ws.exp_sums, ws.active_num_partitions, SCALE, 0.5, 1.0,
                    1, False, 8, 0, 0, 0, False)
    decode = decode_e4m3 if kv_code == KV_FP8_E4M3 else decode_e5m2
    expected = decode(codes)
    for h in range(6):
        row = ws.tmp_out[0, h, 0].double()
        assert torch.equal(torch.isnan(row), torch.isnan(expected)), h
        finite_dims = ~torch.isnan(expected)
        assert torch.equal(row[finite_dims], expected[finite_dims]), h
        logit = SCALE * 0.5 * float(cache.q[0, h].double() @ decode(cache.k_cache[block, 0, 0]))
        assert ws.max_logits[0, h, 0].item() == pytest.approx(logit, rel=1e-5, abs=1e-5)
        assert ws.exp_sums[0, h, 0].item() == 1.0


def test_e4m3_special_codes():
    """0x80 is -0, 0x7f and 0xff NaN, 0x01 2^-9, 0x7e 448; E5M2 0x7c is +infinity."""
    e4m3 = decode_e4m3(torch.tensor([0x80, 0x7F, 0xFF, 0x01, 0x7E], dtype=torch.uint8))
    assert math.copysign(1.0, e4m3[0].item()) == -1.0 and e4m3[0].item() == 0.0
    assert math.isnan(e4m3[1].item()) and math.isnan(e4m3[2].item())
    assert e4m3[3].item() == 2.0**-9 and e4m3[4].item() == 448.0
    assert decode_e5m2(torch.tensor([0x7C], dtype=torch.uint8)).item() == math.inf


# ---- what the kernels guard themselves -----------------------------------------------------------------------

@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E4M3])
def test_block_ids_outside_the_cache_mask_their_tokens(kv_code):
    fields = dict(partition_size=256, q_per_kv=6, padded=True, threads=256, schedule=0, kv_dtype=-1) if kv_code == KV_FP16 else \
        dict(partition_size=256, threads=256, page_ids=True, kv_dtype=1)
    inst = find(**fields)
    cache = build_xqa_cache([300, 100, 50], q_per_kv=6, seed=7, kv_code=kv_code)
    num_blocks = cache.k_cache.shape[0]
    cache.block_table[0, 3] = num_blocks        # one past the last block
    cache.block_table[0, 10] = -1
    cache.block_table[1, :] = 1 << 30           # the whole sequence: an empty partition
    cache.block_table[2, 0] = -(1 << 31)
    partials = run_and_check(inst, None, (0, 0, 0), kv_code, cache=cache, partitions=2)
    assert partials[1, 0, 0][2] == 0.0


def test_lengths_beyond_the_block_table_are_clamped_to_its_capacity():
    """A stored length past max_blocks * block_size covers the table's tokens only, in the partition kernel and
    in the reduce, which merges exactly the partitions that were written."""
    inst = find(partition_size=256, q_per_kv=4, padded=False)
    cache = build_xqa_cache([100, 40], q_per_kv=4, max_blocks=20, seed=9)
    cache.seq_lens[0] = 2_000_000_000  # capacity is 20 * 16 = 320 tokens
    ws = build_xqa_workspace(2, 4, 4, KV_FP16)
    out = nan_out(2, 4)
    launch(inst, cache, ws, out, 4, kv_code=KV_FP16)
    partials = reference_partials(inst, cache, 4, (0, 0, 0), KV_FP16)
    assert {p for b, _, p in partials if b == 0} == {0, 1}
    check_xqa_workspace(ws, partials)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, SCALE)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_a_cache_without_blocks_gives_empty_partitions():
    inst = find(partition_size=256, q_per_kv=4, padded=False)
    cache = build_xqa_cache([30], q_per_kv=4, seed=2)
    cache.k_cache, cache.v_cache = cache.k_cache[:0], cache.v_cache[:0]
    ws = build_xqa_workspace(1, 4, 1, KV_FP16)
    out = nan_out(1, 4)
    launch(inst, cache, ws, out, 1, kv_code=KV_FP16)
    assert bool((ws.tmp_out[0, :, 0] == 0).all()) and bool((ws.exp_sums[0, :, 0] == 0).all())
    assert bool((ws.max_logits[0, :, 0] == torch.tensor(-1e30, dtype=torch.float32)).all())
    assert bool((out == 0).all())


# ---- the split path --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("d_tile, D", [(8, 8), (16, 16), (32, 32), (4, 8), (64, 8)])
def test_split_reduce_path_equals_the_reduce_kernel(d_tile, D):
    inst = find(partition_size=256, q_per_kv=6, padded=True, threads=192, page_size=0, page_ids=False)
    seq_lens = [700, 3, 0]
    cache = build_xqa_cache(seq_lens, q_per_kv=6, seed=13)
    plain_ws, split_ws = build_xqa_workspace(3, 6, 3, KV_FP16), build_xqa_workspace(3, 6, 3, KV_FP16)
    plain, split = nan_out(3, 6), nan_out(3, 6)
    launch(inst, cache, plain_ws, plain, 3, kv_code=KV_FP16)
    gpu_host_layer.clear_launches()
    launch(inst, cache, split_ws, split, 3, kv_code=KV_FP16, split=True, d_tile=d_tile)
    partition, stats, output = gpu_host_layer.launches()
    assert stats == {"kernel": "tavrin::flash_attention_decode_xqa_reduce_stats_kernel<256, 0>", "grid": (3, 6, 1),
                     "block": (256, 1, 1), "smem": 12}
    assert output == {"kernel": f"tavrin::flash_attention_decode_xqa_reduce_output_kernel<256, 256, {D}, 0, __half>",
                      "grid": (3, 6, 256 // D), "block": (D, 1, 1), "smem": 0}
    assert torch.equal(split, plain)


def test_split_path_with_schedule_thresholds_zero():
    """The launcher hands the split-reduce thresholds 0, 0, 0: schedule 6 then serves no sequence."""
    inst = find(partition_size=256, schedule=6, page_ids=False)
    cache = build_xqa_cache([50, 5], q_per_kv=6, seed=4)
    ws = build_xqa_workspace(2, 6, 1, KV_FP16)
    out = nan_out(2, 6)
    launch(inst, cache, ws, out, 1, (3, 100, 0), kv_code=KV_FP16, split=True)
    assert len(gpu_host_layer.launches()) == 3
    assert bool(torch.isnan(out).all())
    check_xqa_workspace(ws, reference_partials(inst, cache, 1, (3, 100, 0), KV_FP16))


def test_wave_partitions_refuse_split_reduction_after_their_partition_kernel():
    inst = find(partition_size=-1, page_size=0)
    cache = build_xqa_cache([600], q_per_kv=6, kv_code=KV_FP8_E4M3, seed=8)
    ws = build_xqa_workspace(1, 6, 2, KV_FP8_E4M3)
    out = nan_out(1, 6)
    with pytest.raises(RuntimeError) as error:
        launch(inst, cache, ws, out, 2, (0, 500, 1000), kv_code=KV_FP8_E4M3, split=True)
    assert str(error.value) == "Runtime wave partitions do not support split reduction"
    (partition,) = gpu_host_layer.launches()
    assert partition["kernel"] == inst.kernel_name(KV_FP8_E4M3)
    check_xqa_workspace(ws, reference_partials(inst, cache, 2, (0, 500, 1000), KV_FP8_E4M3), 2.0)
    assert bool(torch.isnan(out).all())


def test_run_reduce_false_launches_the_partition_kernel_only():
    inst = find(partition_size=512, q_per_kv=8, padded=True)
    cache = build_xqa_cache([20], q_per_kv=8, seed=6)
    ws = build_xqa_workspace(1, 8, 1, KV_FP16)
    out = nan_out(1, 8)
    launch(inst, cache, ws, out, 1, kv_code=KV_FP16, split=True, run_reduce=False)
    assert len(gpu_host_layer.launches()) == 1 and bool(torch.isnan(out).all())


# ---- refusals --------------------------------------------------------------------------------------------------

def refusal(inst, cache, kv_code=KV_FP16, partitions=1):
    ws = build_xqa_workspace(cache.q.shape[0], cache.q.shape[1], partitions, kv_code)
    with pytest.raises(RuntimeError) as error:
        launch(inst, cache, ws, nan_out(*cache.q.shape[:2]), partitions, kv_code=kv_code)
    assert gpu_host_layer.launches() == []
    assert (ws.max_logits == MAX_LOGITS_SENTINEL).all() and (ws.exp_sums == EXP_SUMS_SENTINEL).all()
    return str(error.value)


def test_e4m3_instance_refuses_an_fp16_cache():
    cache = build_xqa_cache([10], q_per_kv=6, seed=1)
    assert refusal(find(partition_size=128, threads=256, page_ids=False), cache) == "E4M3 XQA requires uint8 KV cache"


def test_paired_loads_refuse_an_fp16_cache():
    cache = build_xqa_cache([10], q_per_kv=6, seed=1)
    inst = find(partition_size=256, schedule=6, pair_load=True)
    assert refusal(inst, cache) == "Paired XQA loads require uint8 FP8 KV cache"


@pytest.mark.parametrize("fields, kv_code, smallest", [
    (dict(partition_size=1024, schedule=1, page_size=0, page_ids=True, pair_load=False), KV_FP16, 4),
    (dict(partition_size=-1, page_size=0), KV_FP8_E4M3, 5),
    (dict(partition_size=512, schedule=0, page_size=0, kv_dtype=1), KV_FP8_E4M3, 2),
    (dict(partition_size=256, q_per_kv=4, padded=False), KV_FP16, 1),
], ids=["p1024-page-ids", "wave-page-ids", "p512-page-ids", "chunk-staging"])
def test_run_time_page_below_the_block_id_area_is_refused(fields, kv_code, smallest):
    """A page-id staging area holds the block ids of a whole partition: smaller pages need more than it has."""
    inst = find(**fields)
    q_per_kv = inst.q_per_kv
    too_small = build_xqa_cache([10], q_per_kv=q_per_kv, block_size=max(1, smallest - 1), kv_code=kv_code, seed=1)
    if smallest == 1:
        too_small.k_cache, too_small.v_cache = too_small.k_cache[:, :0], too_small.v_cache[:, :0]
    assert refusal(inst, too_small, kv_code) == ("XQA decode kernel with a run-time page size needs block_size >= "
                                                 f"{smallest} for its shared block-id area, got {smallest - 1}")
    partitions = 2 if inst.partition_size == -1 else 1
    length = {-1: 1700, 1024: 1024}.get(inst.partition_size, 300)
    run_and_check(inst, [length], (0, 600, 1000) if inst.partition_size == -1 else (0, 0, 0), kv_code,
                  block_size=smallest, partitions=partitions)


def test_fixed_page_instance_refuses_another_block_size():
    cache = build_xqa_cache([10], q_per_kv=6, block_size=16, seed=1)
    inst = find(partition_size=512, page_size=784)
    assert refusal(inst, cache) == "XQA decode kernel for pages of 784 tokens got block_size 16"


def test_fixed_layout_instance_refuses_other_strides():
    contiguous = build_xqa_cache([10], q_per_kv=6, block_size=800, kv_code=KV_FP8_E4M3, seed=1)
    inst = find(partition_size=64, fixed_layout=True)
    assert refusal(inst, contiguous, KV_FP8_E4M3) == ("XQA decode kernel with a fixed cache layout needs one KV head "
                                                      "and K/V block and slot strides 409600, 256")
    two_heads = build_xqa_cache([10], q_per_kv=6, H_kv=2, block_size=16, seed=1)
    inst = find(partition_size=256, page_size=16, fixed_layout=True)
    assert refusal(inst, two_heads).endswith("strides 4096, 256")


def test_rows_misaligned_for_the_vector_loads_are_refused():
    inst = find(partition_size=256, q_per_kv=4, padded=False)
    cache = build_xqa_cache([10], q_per_kv=4, seed=1)
    cache.q = torch.zeros(1, 4, 260, dtype=torch.float16)[..., :256]  # head stride 260: not a multiple of 8
    assert refusal(inst, cache).startswith("XQA decode reads q rows as 16-byte vectors")
    cache = build_xqa_cache([10], q_per_kv=6, kv_code=KV_FP8_E5M2, seed=1)
    cache.v_cache = torch.zeros(*cache.v_cache.shape[:3], 264, dtype=torch.uint8)[..., 4:260]
    paired = find(partition_size=256, schedule=0, pair_load=True, kv_dtype=-1)
    assert refusal(paired, cache, KV_FP8_E5M2) == (
        "XQA decode reads KV cache rows as 16-byte vectors: k_cache and v_cache must be 16-byte aligned and their "
        "block, slot and head strides multiples of 16 bytes")
    cache.v_cache = torch.zeros(*cache.v_cache.shape[:3], 264, dtype=torch.uint8)[..., 8:264]
    assert refusal(paired, cache, KV_FP8_E5M2).startswith("XQA decode reads KV cache rows as 16-byte vectors")
    plain = find(partition_size=256, q_per_kv=6, padded=False, threads=256)
    run_and_check(plain, None, (0, 0, 0), KV_FP8_E5M2, cache=cache)  # 8-byte vectors: aligned enough

"""decode_paged_xqa_fwd through every route family: the launches each call makes (instance, grid depth, merge),
and the output against the FP64 reference for lengths in every range of the multi-kernel schedules. Thresholds
and the multiprocessor count are lowered through the settings and the layer's device properties, so that every
range is reached with short sequences."""

import os

import gpu_host_layer
import pytest
import torch

import tavrin
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, paged_decode_reference
from xqa_arguments import call_xqa
from xqa_fixtures import Instance, build_xqa_cache, build_xqa_workspace

SCALE = 0.0625
E4M3_GATE = ("E4M3 XQA supports B=1, or B>=2 when TAVRIN_E4M3_BATCH_XQA=1; q_per_kv=6 and D=256 are required. A "
             "16-aligned page with at least 256 tokens and additionally supports B1 partition sizes 512, 896, 1024, "
             "and 1664")


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("TAVRIN_"):
            monkeypatch.delenv(name)


def set_env(monkeypatch, environment):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)


def ceil_div(a, b):
    return -(-a // b)


def decode(cache, ws, kv_code, partition_size, launch_num_partitions, max_seq_len=None, k_scale=1.0, v_scale=1.0):
    arguments = {
        "q": cache.q, "k_cache": cache.k_cache, "v_cache": cache.v_cache, "out": None,
        "block_table": cache.block_table, "seq_lens": cache.seq_lens, "tmp_out": ws.tmp_out,
        "max_logits": ws.max_logits, "exp_sums": ws.exp_sums, "active_num_partitions": ws.active_num_partitions,
        "scale": SCALE, "partition_size": partition_size, "launch_num_partitions": launch_num_partitions,
        "kv_cache_dtype": KV_CACHE_DTYPE_STRINGS[kv_code], "k_scale": k_scale, "v_scale": v_scale,
        "window_left": -1, "window_right": -1,
        "max_seq_len": int(cache.seq_lens.max()) if max_seq_len is None else max_seq_len,
    }
    return call_xqa(tavrin, arguments)


def expected(cache, kv_code, k_scale=1.0, v_scale=1.0):
    return paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, SCALE,
                                  kv_code, k_scale, v_scale)


def assert_output(out, cache, kv_code, k_scale=1.0, v_scale=1.0):
    torch.testing.assert_close(out.double(), expected(cache, kv_code, k_scale, v_scale), rtol=5e-3,
                               atol=4e-3 * v_scale)


def wide(P, q, pad, threads, min_ctas, page, fixed, aligned, schedule, qkp, ids, pair, kv, lut):
    return Instance(P, q, pad, threads, min_ctas, page, fixed, aligned, schedule, qkp, ids, pair, kv, lut,
                    kv == KV_FP8_E4M3)


def partition_record(instance, code, depth):
    return (instance.kernel_name(code), depth)


def reduce_record(P, schedule, tmp="float"):
    return (f"tavrin::flash_attention_decode_reduce_kernel<256, {P}, {schedule}, {tmp}>", None)


def split_reduce_records(P, schedule, tmp="__half", d_tile=8):
    return [(f"tavrin::flash_attention_decode_xqa_reduce_stats_kernel<{P}, {schedule}>", None),
            (f"tavrin::flash_attention_decode_xqa_reduce_output_kernel<256, {P}, {d_tile}, {schedule}, {tmp}>",
             None)]


def launch_record():
    """(kernel, grid depth of partition kernels) of every launch of the call, in order."""
    records = []
    for launch in gpu_host_layer.launches():
        name = launch["kernel"]
        depth = launch["grid"][2] if "partition_kernel" in name else None
        records.append((name, depth))
    return records


def e4m3(P, threads, min_ctas, page=0, fixed=False, schedule=0, ids=False, pair=False, lut=False):
    return wide(P, 6, True, threads, min_ctas, page, fixed, False, schedule, False, ids, pair, KV_FP8_E4M3, lut)


def e4m3_paged(P, schedule, page):
    return e4m3(P, 192, 2, page=page, schedule=schedule, ids=True, lut=True)


# ---- E4M3: single-sequence large partitions, batch routes, the gate ------------------------------------------

@pytest.mark.parametrize("partition_size, block_size", [(512, 800), (896, 272), (1024, 1568), (1664, 272)])
def test_e4m3_single_sequence_large_partition_takes_the_page_specialised_instance(partition_size, block_size):
    cache = build_xqa_cache([1700], q_per_kv=6, block_size=block_size, kv_code=KV_FP8_E4M3, seed=11)
    LP = ceil_div(1700, partition_size)
    ws = build_xqa_workspace(1, 6, LP, KV_FP8_E4M3)
    out = decode(cache, ws, KV_FP8_E4M3, partition_size, LP, k_scale=0.5, v_scale=2.0)
    page = block_size if block_size in (800, 1568) else 0
    assert launch_record() == [partition_record(e4m3_paged(partition_size, 0, page), KV_FP8_E4M3, LP),
                               reduce_record(partition_size, 0)]
    assert_output(out, cache, KV_FP8_E4M3, 0.5, 2.0)


# (id, batch, partition size, block size, max_seq_len, environment, expected instance, split)
E4M3_ROWS = [
    ("b1-p64-page16-plain", 1, 64, 16, None, {}, e4m3(64, 256, 1), False),
    ("b1-p128-aligned-plain", 1, 128, 256, None, {}, e4m3(128, 256, 1), False),
    ("b1-p256-aligned-plain", 1, 256, 256, None, {}, e4m3(256, 256, 1), False),
    ("b1-p64-aligned-override-plain", 1, 64, 256, None, {"TAVRIN_DECODE_PARTITION_SIZE": ""}, e4m3(64, 256, 1),
     False),
    ("b1-p64-auto-off-plain", 1, 64, 256, None, {"TAVRIN_XQA_E4M3_G6_P64_P256_AUTO": "0"}, e4m3(64, 256, 1), False),
    ("b3-p128-batch-optimised", 3, 128, 256, 20000, {}, e4m3(128, 256, 1, ids=True, pair=True), False),
    ("b2-page16-plain", 2, 256, 16, None, {}, e4m3(256, 256, 1), False),
    ("b8-optimised-off-plain", 8, 256, 256, 20000, {"TAVRIN_E4M3_BATCH_XQA_OPTIMIZED": "0"}, e4m3(256, 256, 1),
     False),
    ("b8-max-len-0-optimised", 8, 256, 256, 0, {}, e4m3(256, 256, 1, ids=True, pair=True), False),
    ("b8-baseline-optimised", 8, 64, 256, 4095, {}, e4m3(64, 256, 1, ids=True, pair=True), False),
    ("b8-dual-cta", 8, 128, 256, 4096, {}, e4m3(128, 192, 2, ids=True, pair=True), False),
    ("b8-dual-cta-split", 8, 256, 256, 12288, {}, e4m3(256, 192, 2, ids=True, pair=True), True),
    ("b8-routing-off", 8, 256, 256, 12288, {"TAVRIN_XQA_BATCH_CONTEXT_ROUTING": "0"},
     e4m3(256, 256, 1, ids=True, pair=True), False),
]


@pytest.mark.parametrize("case", E4M3_ROWS, ids=lambda c: c[0])
def test_e4m3_route_rows(case, monkeypatch):
    _, B, P, block_size, max_seq_len, environment, instance, split = case
    set_env(monkeypatch, environment)
    lengths = [300, 1, 170, 257, 40, 0, 90, 200][:B]
    cache = build_xqa_cache(lengths, q_per_kv=6, block_size=block_size, kv_code=KV_FP8_E4M3, seed=12)
    LP = ceil_div(max(lengths), P)
    ws = build_xqa_workspace(B, 6, LP, KV_FP8_E4M3)
    out = decode(cache, ws, KV_FP8_E4M3, P, LP, max_seq_len=max_seq_len, k_scale=0.75, v_scale=1.5)
    merge = split_reduce_records(P, 0, "float") if split else [reduce_record(P, 0)]
    assert launch_record() == [partition_record(instance, KV_FP8_E4M3, LP)] + merge
    assert_output(out, cache, KV_FP8_E4M3, 0.75, 1.5)


def test_e4m3_dual_cta_on_the_interleaved_page_800_layout_takes_the_fixed_layout_instance():
    lengths = [900, 5, 801, 60]
    cache = build_xqa_cache(lengths, q_per_kv=6, block_size=800, kv_code=KV_FP8_E4M3, fixed_layout=True, seed=13)
    assert cache.k_cache.stride() == (409600, 256, 256, 1)
    ws = build_xqa_workspace(4, 6, 4, KV_FP8_E4M3)
    out = decode(cache, ws, KV_FP8_E4M3, 256, 4, max_seq_len=12288)
    assert launch_record()[0] == partition_record(e4m3(256, 192, 2, page=800, fixed=True, ids=True, pair=True),
                                                  KV_FP8_E4M3, 4)
    assert launch_record()[1:] == split_reduce_records(256, 0, "float")
    assert_output(out, cache, KV_FP8_E4M3)


@pytest.mark.parametrize("B, P, block_size, environment", [
    (2, 256, 256, {"TAVRIN_E4M3_BATCH_XQA": "0"}),
    (2, 512, 256, {}),
    (1, 512, 264, {}),
    (1, 512, 128, {}),
    (1, 1024, 16, {}),
])
def test_e4m3_gate(B, P, block_size, environment, monkeypatch):
    set_env(monkeypatch, environment)
    cache = build_xqa_cache([10] * B, q_per_kv=6, block_size=block_size, kv_code=KV_FP8_E4M3)
    ws = build_xqa_workspace(B, 6, 1, KV_FP8_E4M3)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP8_E4M3, P, 1)
    assert str(error.value) == E4M3_GATE
    assert gpu_host_layer.launches() == []


# ---- E4M3: the automatic single-sequence schedules ------------------------------------------------------------

P64_P256 = {"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "128", "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN": "384"}


@pytest.mark.parametrize("length", [100, 127, 128, 383, 384, 520])
def test_e4m3_p64_p256_schedule(length, monkeypatch):
    set_env(monkeypatch, P64_P256)
    cache = build_xqa_cache([length], q_per_kv=6, block_size=256, kv_code=KV_FP8_E4M3, seed=length)
    LP = ceil_div(length, 64) + 1
    ws = build_xqa_workspace(1, 6, LP, KV_FP8_E4M3)
    out = decode(cache, ws, KV_FP8_E4M3, 64, LP, k_scale=0.5)
    n_p64 = max(1, min(LP, (128 + 62) >> 6))
    n_long = (LP + 3) >> 2
    n_short = max(n_p64, max(1, min((384 + 254) >> 8, n_long)))
    assert launch_record() == [
        partition_record(e4m3(0, 256, 1, schedule=-1), KV_FP8_E4M3, n_short),
        partition_record(e4m3_paged(256, 1, 0), KV_FP8_E4M3, n_long),
        reduce_record(0, 0),
    ]
    assert gpu_host_layer.launches()[-1]["grid"] == (1, 6, 1)
    assert_output(out, cache, KV_FP8_E4M3, 0.5)


WAVE = {"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "100", "TAVRIN_XQA_E4M3_G6_P512_BEGIN": "200",
        "TAVRIN_XQA_E4M3_G6_P896_BEGIN": "300", "TAVRIN_XQA_E4M3_G6_P1664_BEGIN": "500"}


def wave_counts(LP):
    n_p64 = max(1, min(LP, (100 + 62) >> 6))
    n_short = max(n_p64, min((LP + 3) >> 2, (200 + 254) >> 8))
    n_p512 = min((LP + 7) >> 3, (300 + 510) >> 9)
    n_p896 = min((LP + 13) // 14, (500 + 894) // 896)
    n_p1664 = (LP + 25) // 26
    return n_short, n_p512, n_p896, n_p1664, max(n_p1664, n_p512, n_p896)


@pytest.mark.parametrize("length", [90, 150, 250, 299, 300, 499, 500, 700])
def test_e4m3_wave_schedule_merged_and_separate_agree(length, monkeypatch):
    set_env(monkeypatch, WAVE)
    cache = build_xqa_cache([length], q_per_kv=6, block_size=256, kv_code=KV_FP8_E4M3, seed=length)
    LP = ceil_div(length, 64)
    n_short, n_p512, n_p896, n_p1664, n_long = wave_counts(LP)
    outs = {}
    for merged in ("1", "0"):
        monkeypatch.setenv("TAVRIN_XQA_E4M3_G6_MERGED_WAVE_LAUNCH", merged)
        gpu_host_layer.clear_launches()
        ws = build_xqa_workspace(1, 6, LP, KV_FP8_E4M3)
        outs[merged] = decode(cache, ws, KV_FP8_E4M3, 64, LP, max_seq_len=700, v_scale=0.5)
        short = partition_record(e4m3(0, 256, 1, schedule=-1), KV_FP8_E4M3, n_short)
        if merged == "1":
            assert launch_record() == [short, partition_record(e4m3_paged(-1, 9, 0), KV_FP8_E4M3, n_long),
                                       reduce_record(0, -1), reduce_record(-1, 9)]
        else:
            assert launch_record() == [
                short, partition_record(e4m3_paged(512, 8, 0), KV_FP8_E4M3, n_p512),
                partition_record(e4m3_paged(896, 8, 0), KV_FP8_E4M3, n_p896),
                partition_record(e4m3_paged(1664, 1, 0), KV_FP8_E4M3, n_p1664),
                reduce_record(0, -1), reduce_record(512, 8), reduce_record(896, 8), reduce_record(1664, 1)]
        assert_output(outs[merged], cache, KV_FP8_E4M3, v_scale=0.5)
    assert torch.equal(outs["1"], outs["0"])


def test_e4m3_wave_on_the_interleaved_page_800_layout_takes_the_fixed_long_instance(monkeypatch):
    set_env(monkeypatch, WAVE)
    cache = build_xqa_cache([650], q_per_kv=6, block_size=800, kv_code=KV_FP8_E4M3, fixed_layout=True, seed=14)
    LP = ceil_div(650, 64)
    ws = build_xqa_workspace(1, 6, LP, KV_FP8_E4M3)
    out = decode(cache, ws, KV_FP8_E4M3, 64, LP)
    assert launch_record()[1] == partition_record(e4m3(-1, 192, 2, page=800, fixed=True, schedule=9, ids=True,
                                                       lut=True), KV_FP8_E4M3, wave_counts(LP)[4])
    assert_output(out, cache, KV_FP8_E4M3)


def test_e4m3_wave_below_p512_and_switched_off_take_p64_p256(monkeypatch):
    set_env(monkeypatch, WAVE)
    cache = build_xqa_cache([150], q_per_kv=6, block_size=256, kv_code=KV_FP8_E4M3)
    ws = build_xqa_workspace(1, 6, 3, KV_FP8_E4M3)
    decode(cache, ws, KV_FP8_E4M3, 64, 3, max_seq_len=199)
    assert len(gpu_host_layer.launches()) == 3
    gpu_host_layer.clear_launches()
    monkeypatch.setenv("TAVRIN_XQA_E4M3_G6_WAVE_PARTITIONS", "0")
    monkeypatch.setenv("TAVRIN_XQA_E4M3_G6_P1664_BEGIN", "0")  # never read
    decode(cache, ws, KV_FP8_E4M3, 64, 3, max_seq_len=100000)
    assert len(gpu_host_layer.launches()) == 3


@pytest.mark.parametrize("environment, message", [
    ({"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "50000"}, "50000, 49152, 98304, 196608"),
    ({"TAVRIN_XQA_E4M3_G6_P1664_BEGIN": "0"}, "12288, 49152, 98304, 1"),
])
def test_e4m3_invalid_wave_thresholds(environment, message, monkeypatch):
    set_env(monkeypatch, environment)
    cache = build_xqa_cache([20], q_per_kv=6, block_size=256, kv_code=KV_FP8_E4M3)
    ws = build_xqa_workspace(1, 6, 1, KV_FP8_E4M3)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP8_E4M3, 64, 1, max_seq_len=49152)
    assert str(error.value) == "Invalid E4M3 wave-partition thresholds: " + message
    assert gpu_host_layer.launches() == []


def test_e4m3_threshold_settings_near_the_int32_limit_are_clamped(monkeypatch):
    """Thresholds near 2^31 would overflow the rounding sums of the partition counts: they are clamped, so the
    counts stay within the launch budget and the sequence is still served."""
    set_env(monkeypatch, {"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "2147483647",
                          "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN": "2147483647"})
    cache = build_xqa_cache([150], q_per_kv=6, block_size=256, kv_code=KV_FP8_E4M3, seed=15)
    ws = build_xqa_workspace(1, 6, 3, KV_FP8_E4M3)
    out = decode(cache, ws, KV_FP8_E4M3, 64, 3, max_seq_len=150)
    assert [r[1] for r in launch_record()] == [3, 1, None]
    assert_output(out, cache, KV_FP8_E4M3)


# ---- FP16 / E5M2: sawtooth, partition-1024 one/two-CTA, E5M2 device-side ---------------------------------------

SAWTOOTH = {"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN": "300",
            "TAVRIN_XQA_G6_P1024_SAWTOOTH_P256_LONG_SEQ_LEN": "500",
            "TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN": "700"}


def half(P, pad, threads, min_ctas, page, schedule, qkp=False, ids=False, pair=False, aligned=False, fixed=False,
         q=6):
    return wide(P, q, pad, threads, min_ctas, page, fixed, aligned, schedule, qkp, ids, pair, -1, False)


@pytest.mark.parametrize("kv_code, environment, first", [
    (KV_FP16, {}, [half(1024, False, 256, 2, 784, 6, qkp=True), half(1024, False, 192, 2, 784, 7)]),
    (KV_FP16, {"TAVRIN_XQA_G6_QK_PIPELINE_WARPS": "6"},
     [half(1024, False, 192, 2, 784, 6, qkp=True), half(1024, False, 192, 2, 784, 7)]),
    (KV_FP16, {"TAVRIN_XQA_G6_QK_PIPELINE": "0"}, [half(1024, False, 192, 2, 784, 4)]),
    (KV_FP8_E5M2, {"TAVRIN_XQA_E5M2_G6_SPLIT_REDUCE": "0"}, [half(1024, False, 192, 2, 784, 4)]),
], ids=["fp16-pipeline-8-warps", "fp16-pipeline-6-warps", "fp16-no-pipeline", "e5m2"])
@pytest.mark.parametrize("length", [200, 300, 499, 500, 699, 700, 900])
def test_sawtooth(kv_code, environment, first, length, monkeypatch):
    set_env(monkeypatch, {**SAWTOOTH, **environment, "TAVRIN_XQA_SPLIT_REDUCE_D_TILE": "16"})
    cache = build_xqa_cache([length], q_per_kv=6, block_size=784, kv_code=kv_code, seed=length)
    LP = ceil_div(length, 256)
    ws = build_xqa_workspace(1, 6, LP, kv_code)
    out = decode(cache, ws, kv_code, 256, LP)
    lp4 = (LP + 3) >> 2
    assert launch_record() == ([partition_record(i, kv_code, lp4) for i in first] +
                               [partition_record(half(256, True, 192, 2, 784, 5), kv_code, LP)] +
                               split_reduce_records(0, 0, d_tile=16))
    assert_output(out, cache, kv_code)


def test_sawtooth_thresholds_out_of_order(monkeypatch):
    set_env(monkeypatch, {"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN": "200000"})
    cache = build_xqa_cache([10], q_per_kv=6, block_size=784)
    ws = build_xqa_workspace(1, 6, 1, KV_FP16)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP16, 256, 1)
    assert str(error.value) == "Invalid p1024/p256 sawtooth thresholds: 200000, 147841, 258176"
    monkeypatch.setenv("TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN", "100")
    monkeypatch.setenv("TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN", "-5")
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP16, 256, 1)
    assert str(error.value) == "Invalid p1024/p256 sawtooth thresholds: 100, 147841, 1"
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E5M2])
@pytest.mark.parametrize("length", [900, 2047, 2048, 2100])
def test_partition_1024_one_two_cta(kv_code, length, monkeypatch):
    gpu_host_layer.set_device_property("multiProcessorCount", 1)  # threshold (1 + 1) * 1024
    monkeypatch.setenv("TAVRIN_DECODE_PARTITION_SIZE", "1024")  # not consulted by this route
    cache = build_xqa_cache([length], q_per_kv=6, block_size=784, kv_code=kv_code, seed=length)
    LP = ceil_div(length, 1024)
    ws = build_xqa_workspace(1, 6, LP, kv_code)
    out = decode(cache, ws, kv_code, 1024, LP, k_scale=0.5, v_scale=2.0)
    assert launch_record() == ([partition_record(half(1024, False, 256, 1, 784, -1), kv_code, LP),
                                partition_record(half(1024, False, 192, 2, 784, 1), kv_code, LP)] +
                               split_reduce_records(1024, 1))
    assert_output(out, cache, kv_code, *((0.5, 2.0) if kv_code == KV_FP8_E5M2 else (1.0, 1.0)))


E5M2_DEVICE = {"TAVRIN_XQA_E5M2_P1024_BEGIN": "600", "TAVRIN_DECODE_FP8_XQA_MIN_SEQ_LEN": "300"}


@pytest.mark.parametrize("environment, ids, pair", [
    ({}, True, True),
    ({"TAVRIN_XQA_E5M2_PAIR_LOAD": "0"}, True, False),
    ({"TAVRIN_XQA_E5M2_PARTITION_PAGE_IDS": "0", "TAVRIN_XQA_E5M2_PAIR_LOAD": "1"}, False, False),
], ids=["page-ids-pair-load", "page-ids", "plain"])
@pytest.mark.parametrize("length", [200, 299, 300, 599, 600, 1024, 1025, 1100])
def test_e5m2_device_side_route(environment, ids, pair, length, monkeypatch):
    gpu_host_layer.set_device_property("multiProcessorCount", 1)  # long range from 1 * 1024 + 1 tokens
    set_env(monkeypatch, {**E5M2_DEVICE, **environment})
    cache = build_xqa_cache([length], q_per_kv=6, block_size=256, kv_code=KV_FP8_E5M2, seed=length)
    LP = ceil_div(length, 256) + 1
    ws = build_xqa_workspace(1, 6, LP, KV_FP8_E5M2)
    out = decode(cache, ws, KV_FP8_E5M2, 256, LP, k_scale=0.5, v_scale=2.0)
    lp4 = (LP + 3) >> 2
    scalar = gpu_host_layer.launches()[0]
    assert scalar["kernel"] == "tavrin::flash_attention_decode_partition_kernel<256, 256, 2, -1, false, __half, false>"
    assert scalar["grid"] == (1, 6, LP)
    assert launch_record()[1:] == ([
        partition_record(half(256, True, 256, 1, 0, 6, ids=ids, pair=pair), KV_FP8_E5M2, LP),
        partition_record(half(1024, False, 256, 1, 0, 6, ids=ids, pair=pair), KV_FP8_E5M2, min(lp4, 1)),
        partition_record(half(1024, False, 192, 2, 0, 1, ids=ids, pair=pair), KV_FP8_E5M2, lp4),
    ] + split_reduce_records(0, 0))
    assert_output(out, cache, KV_FP8_E5M2, 0.5, 2.0)


def test_e5m2_device_side_thresholds_must_stay_below_the_long_range(monkeypatch):
    gpu_host_layer.set_device_property("multiProcessorCount", 60)
    cache = build_xqa_cache([10], q_per_kv=6, block_size=256, kv_code=KV_FP8_E5M2)
    ws = build_xqa_workspace(1, 6, 1, KV_FP8_E5M2)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP8_E5M2, 256, 1)
    assert str(error.value) == "Invalid E5M2 G6 partition thresholds: 61633, 61441"
    assert gpu_host_layer.launches() == []


def test_e5m2_page_784_single_sequence_takes_the_device_side_route_before_the_sawtooth(monkeypatch):
    gpu_host_layer.set_device_property("multiProcessorCount", 80)
    cache = build_xqa_cache([300], q_per_kv=6, block_size=784, kv_code=KV_FP8_E5M2, seed=16)
    ws = build_xqa_workspace(1, 6, 2, KV_FP8_E5M2)
    out = decode(cache, ws, KV_FP8_E5M2, 256, 2)
    assert gpu_host_layer.launches()[0]["kernel"].startswith("tavrin::flash_attention_decode_partition_kernel<")
    assert len(gpu_host_layer.launches()) == 6
    assert_output(out, cache, KV_FP8_E5M2)


# ---- FP16 / E5M2: the dual-CTA family ---------------------------------------------------------------------------

def dual(P, pad, page=0, fixed=False, aligned=False, ids=False, pair=False):
    return half(P, pad, 192, 2, page, 0, ids=ids, pair=pair, aligned=aligned, fixed=fixed)


# (id, kv code, batch, partition size, block size, max_seq_len, environment, instance, split)
DUAL_ROWS = [
    ("e5m2-b8-page16-route2", KV_FP8_E5M2, 8, 256, 16, 20000, {}, dual(256, True), True),
    ("e5m2-b8-page16-route1", KV_FP8_E5M2, 8, 256, 16, 5000, {}, dual(256, True), False),
    ("e5m2-b8-page16-route1-split", KV_FP8_E5M2, 8, 256, 16, 5000, {"TAVRIN_XQA_SPLIT_REDUCE": "1"},
     dual(256, True), True),
    ("e5m2-b4-page16-route1-p128", KV_FP8_E5M2, 4, 128, 16, 9000, {}, dual(1024, False), False),
    ("e5m2-b4-page256-route2-wide-load", KV_FP8_E5M2, 4, 256, 256, 13000, {}, dual(256, True, ids=True, pair=True),
     True),
    ("e5m2-b4-page256-wide-load-off", KV_FP8_E5M2, 4, 256, 256, 13000, {"TAVRIN_XQA_E5M2_BATCH_WIDE_LOAD": "0"},
     dual(256, True), True),
    ("e5m2-b8-page16-route2-p512", KV_FP8_E5M2, 8, 512, 16, 20000, {}, dual(512, False), True),
    ("e5m2-b4-page784-block784", KV_FP8_E5M2, 4, 256, 784, 9000, {}, dual(256, True, page=784), False),
    ("e5m2-b4-page784-aligned", KV_FP8_E5M2, 4, 256, 784, 9000, {"TAVRIN_XQA_ALIGNED_PADDED_SMEM": "1"},
     dual(256, True, page=784, aligned=True), False),
    ("e5m2-b4-page784-unpadded", KV_FP8_E5M2, 4, 256, 784, 9000, {"TAVRIN_XQA_PADDED_SMEM": "0"},
     dual(256, False, page=784), False),
    ("e5m2-b4-page784-p1024", KV_FP8_E5M2, 4, 1024, 784, 9000, {}, dual(1024, False, page=784), False),
    ("e5m2-b4-page784-index-off", KV_FP8_E5M2, 4, 512, 784, 9000, {"TAVRIN_XQA_BLOCK784_INDEX": "0"},
     dual(512, False), False),
    ("e5m2-b8-block16-mode1", KV_FP8_E5M2, 8, 256, 16, 20000, {"TAVRIN_XQA_BLOCK16_LAYOUT": "1"},
     dual(256, True, page=16), True),
    ("e5m2-b8-block16-mode2", KV_FP8_E5M2, 8, 256, 16, 20000, {"TAVRIN_XQA_BLOCK16_LAYOUT": "2"},
     dual(256, True, page=16, fixed=True), True),
    ("fp16-g6-dual-switch-padded", KV_FP16, 2, 256, 16, 100, {"TAVRIN_XQA_G6_DUAL_CTA": "1"}, dual(256, True), False),
    ("fp16-g6-dual-dense-page784", KV_FP16, 2, 512, 784, 100,
     {"TAVRIN_XQA_G6_DUAL_CTA": "1", "TAVRIN_XQA_G6_DUAL_CTA_DENSE": "1"}, dual(512, False, page=784), False),
    ("e5m2-mtp5-page1616", KV_FP8_E5M2, 5, 256, 1616, 0, {}, dual(256, True), False),
]


@pytest.mark.parametrize("case", DUAL_ROWS, ids=lambda c: c[0])
def test_dual_cta_rows(case, monkeypatch):
    _, kv_code, B, P, block_size, max_seq_len, environment, instance, split = case
    set_env(monkeypatch, environment)
    lengths = [300, 1, 170, 257, 0, 90, 200, 33][:B]
    cache = build_xqa_cache(lengths, q_per_kv=6, block_size=block_size, kv_code=kv_code, seed=B + P)
    LP = ceil_div(max(lengths), P)
    ws = build_xqa_workspace(B, 6, LP, kv_code)
    out = decode(cache, ws, kv_code, P, LP, max_seq_len=max_seq_len)
    merge = (split_reduce_records(instance.partition_size, 0) if split
             else [reduce_record(instance.partition_size, 0, "__half")])
    assert launch_record() == [partition_record(instance, kv_code, LP)] + merge
    assert_output(out, cache, kv_code)


@pytest.mark.parametrize("B, max_seq_len, environment", [
    (4, 0, {}), (4, 5000, {}), (3, 20000, {}), (8, 20000, {"TAVRIN_DECODE_PARTITION_SIZE": "256"}),
    (8, 20000, {"TAVRIN_XQA_BATCH_CONTEXT_ROUTING": "0"}),
], ids=["max-len-0", "route-0", "batch-3", "partition-size-override", "routing-off"])
def test_e5m2_batches_without_a_dual_route_take_the_generic_family(B, max_seq_len, environment, monkeypatch):
    set_env(monkeypatch, environment)
    cache = build_xqa_cache([20] * B, q_per_kv=6, block_size=16, kv_code=KV_FP8_E5M2)
    ws = build_xqa_workspace(B, 6, 1, KV_FP8_E5M2)
    decode(cache, ws, KV_FP8_E5M2, 256, 1, max_seq_len=max_seq_len)
    assert launch_record()[0] == partition_record(half(256, True, 256, 1, 0, 0), KV_FP8_E5M2, 1)


def test_block16_mode_with_a_partition_size_other_than_256_is_refused(monkeypatch):
    """The page-16 instances run partitions of 256: with a launch count sized for 512 they would attend only the
    first half of each sequence, so the call is refused before anything is launched."""
    monkeypatch.setenv("TAVRIN_XQA_BLOCK16_LAYOUT", "1")
    cache = build_xqa_cache([600, 20, 30, 40], q_per_kv=6, block_size=16, kv_code=KV_FP8_E5M2)
    ws = build_xqa_workspace(4, 6, 2, KV_FP8_E5M2)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP8_E5M2, 512, 2, max_seq_len=9000)
    assert str(error.value) == "Block16 XQA mode 1 serves partition_size 256 only, got partition_size=512"
    assert gpu_host_layer.launches() == []


def test_fp16_partition_64_outside_every_special_route_is_refused_after_the_route_choice():
    cache = build_xqa_cache([20], q_per_kv=4, block_size=16)
    ws = build_xqa_workspace(1, 4, 1, KV_FP16)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP16, 64, 1)
    assert str(error.value) == "Unsupported XQA partition_size: 64"


def test_routes_keep_the_launchers_refusals_of_unaligned_rows(monkeypatch):
    """A multi-launch route refuses rows its vector loads cannot read like every single launch does."""
    set_env(monkeypatch, SAWTOOTH)
    cache = build_xqa_cache([50], q_per_kv=6, block_size=784)
    cache.q = torch.zeros(1, 6, 264, dtype=torch.float16)[:, :, 4:260]
    ws = build_xqa_workspace(1, 6, 1, KV_FP16)
    with pytest.raises(RuntimeError) as error:
        decode(cache, ws, KV_FP16, 256, 1)
    assert str(error.value).startswith("XQA decode reads q rows as 16-byte vectors")
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("stored_length", [280, 1 << 30], ids=["scalar-kernel", "beyond-the-table"])
def test_block_ids_outside_the_cache_are_masked_on_multi_kernel_routes(stored_length, monkeypatch):
    """The scalar kernel of the E5M2 route and its two-CTA kernel (a length beyond the table counts as the
    table's 768 tokens) both mask the tokens of a block id the cache does not have."""
    gpu_host_layer.set_device_property("multiProcessorCount", 1)
    set_env(monkeypatch, E5M2_DEVICE)
    cache = build_xqa_cache([700], q_per_kv=6, block_size=256, kv_code=KV_FP8_E5M2, seed=17, max_blocks=3)
    cache.block_table[0, 1] = 1 << 20
    cache.seq_lens[0] = stored_length
    ws = build_xqa_workspace(1, 6, 4, KV_FP8_E5M2)
    out = decode(cache, ws, KV_FP8_E5M2, 256, 4, max_seq_len=700)
    assert_output(out, cache, KV_FP8_E5M2)


@pytest.mark.parametrize("P, columns, instance", [
    (512, 513, dual(512, True, page=4)), (256, 513, dual(256, True, page=4)), (1024, 513, dual(1024, True, page=4)),
    (512, 512, half(512, False, 256, 1, 0, 0)),
], ids=["p512", "p256", "p1024", "512-columns-generic"])
def test_very_large_fp16_batches_on_4_token_pages(P, columns, instance):
    """4096 sequences of one KV head on 4-token pages with a 513-column table take the page-4 dual-CTA instance;
    most sequences are empty, a few hold tokens, and those are checked against the reference."""
    B = 4096
    generator = torch.Generator().manual_seed(18)
    lengths = torch.zeros(B, dtype=torch.int32)
    lengths[[0, 1000, 4095]] = torch.tensor([9, 1, 30], dtype=torch.int32)
    k_cache = torch.randn(40, 4, 1, 256, generator=generator).half()
    v_cache = torch.randn(40, 4, 1, 256, generator=generator).half()
    block_table = torch.randint(0, 40, (B, columns), generator=generator, dtype=torch.int32)
    q = torch.randn(B, 6, 256, generator=generator).half()
    cache = type("Cache", (), dict(q=q, k_cache=k_cache, v_cache=v_cache, block_table=block_table,
                                   seq_lens=lengths))
    ws = build_xqa_workspace(B, 6, 1, KV_FP16)
    out = decode(cache, ws, KV_FP16, P, 1, max_seq_len=30)
    assert launch_record() == [partition_record(instance, KV_FP16, 1), reduce_record(instance.partition_size, 0,
                                                                                     "__half")]
    rows = [0, 1000, 4095]
    expected_rows = paged_decode_reference(q[rows], k_cache, v_cache, block_table[rows], lengths[rows], SCALE)
    torch.testing.assert_close(out[rows].double(), expected_rows, rtol=5e-3, atol=4e-3)
    assert bool((out[2:1000] == 0).all())

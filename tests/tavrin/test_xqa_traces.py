"""The one-shot traces of XQA decode, each in a fresh process: every trace reports once per process (the route
trace once per batch bucket, length bucket and route) with its exact text, a trace whose warning raises reports
again on the next call (the route and page-800 traces excepted, whose flag is set before the text), and the
batch/context route table."""

import os
import textwrap
from pathlib import Path

import pytest

from host_build import run_isolated

TESTS = Path(__file__).resolve().parent

PRELUDE = f"""
import os, sys, warnings
sys.path.insert(0, {str(TESTS)!r})
for name in list(os.environ):
    if name.startswith("TAVRIN_"):
        del os.environ[name]
"""

CALLS = """
import gpu_host_layer
import torch
import tavrin
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2
from xqa_arguments import call_xqa
from xqa_fixtures import build_xqa_cache, build_xqa_workspace

def decode(seq_lens, kv_code, P, block_size, max_seq_len, LP=None, fixed_layout=False):
    cache = build_xqa_cache(seq_lens, q_per_kv=6, block_size=block_size, kv_code=kv_code, fixed_layout=fixed_layout)
    LP = LP or max(1, -(-max(seq_lens) // P))
    ws = build_xqa_workspace(len(seq_lens), 6, LP, kv_code)
    call_xqa(tavrin, {
        "q": cache.q, "k_cache": cache.k_cache, "v_cache": cache.v_cache, "out": None,
        "block_table": cache.block_table, "seq_lens": cache.seq_lens, "tmp_out": ws.tmp_out,
        "max_logits": ws.max_logits, "exp_sums": ws.exp_sums, "active_num_partitions": ws.active_num_partitions,
        "scale": 0.0625, "partition_size": P, "launch_num_partitions": LP,
        "kv_cache_dtype": KV_CACHE_DTYPE_STRINGS[kv_code], "k_scale": 1.0, "v_scale": 1.0,
        "window_left": -1, "window_right": -1, "max_seq_len": max_seq_len})

def texts(record):
    return [str(w.message).split(" (Triggered internally at ")[0] for w in record]
"""


def run(code):
    result = run_isolated(PRELUDE + code)
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout.strip().splitlines()


SWITCHES = ["TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE", "TAVRIN_E4M3_PAGE800_FASTPATH_TRACE",
            "TAVRIN_XQA_E5M2_G6_DUAL_CTA_TRACE", "TAVRIN_XQA_G6_P1024_AUTO_TRACE",
            "TAVRIN_XQA_E4M3_G6_P64_P256_AUTO_TRACE", "TAVRIN_XQA_G6_QK_PIPELINE_TRACE",
            "TAVRIN_XQA_G6_P1024_SAWTOOTH_TRACE", "TAVRIN_XQA_BLOCK16_LAYOUT_TRACE", "TAVRIN_XQA_BLOCK784_INDEX_TRACE",
            "TAVRIN_XQA_ALIGNED_PADDED_SMEM_TRACE"]

# Calls of one round, each with the traces it reports the first time it runs in a process.
ROUND = """
os.environ.update({"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN": "300",
                   "TAVRIN_XQA_G6_P1024_SAWTOOTH_P256_LONG_SEQ_LEN": "500",
                   "TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN": "700",
                   "TAVRIN_XQA_E5M2_P1024_BEGIN": "600", "TAVRIN_DECODE_FP8_XQA_MIN_SEQ_LEN": "300",
                   "TAVRIN_XQA_E4M3_G6_P256_BEGIN": "100", "TAVRIN_XQA_E4M3_G6_P512_BEGIN": "200",
                   "TAVRIN_XQA_E4M3_G6_P896_BEGIN": "300", "TAVRIN_XQA_E4M3_G6_P1664_BEGIN": "500"})
gpu_host_layer.set_device_property("multiProcessorCount", 1)
calls = [
    ("e5m2-b8-route2", lambda: decode([30] * 8, KV_FP8_E5M2, 256, 16, 20000)),
    ("e5m2-b5-same-key", lambda: decode([30] * 5, KV_FP8_E5M2, 256, 16, 20000)),
    ("e5m2-b4-wide-load", lambda: decode([30] * 4, KV_FP8_E5M2, 256, 256, 13000)),
    ("e5m2-b4-route-minus-1", lambda: decode([30] * 4, KV_FP8_E5M2, 256, 16, 0)),
    ("fp16-sawtooth", lambda: decode([400], KV_FP16, 256, 784, 400)),
    ("fp16-p1024-auto", lambda: decode([900], KV_FP16, 1024, 784, 900)),
    ("e5m2-device-side", lambda: decode([50], KV_FP8_E5M2, 256, 256, 50)),
    ("e5m2-block16", lambda: (os.environ.__setitem__("TAVRIN_XQA_BLOCK16_LAYOUT", "1"),
                              decode([30] * 8, KV_FP8_E5M2, 256, 16, 20000),
                              os.environ.__delitem__("TAVRIN_XQA_BLOCK16_LAYOUT"))),
    ("e5m2-aligned", lambda: (os.environ.__setitem__("TAVRIN_XQA_ALIGNED_PADDED_SMEM", "1"),
                              decode([30] * 4, KV_FP8_E5M2, 256, 784, 9000),
                              os.environ.__delitem__("TAVRIN_XQA_ALIGNED_PADDED_SMEM"))),
    ("e4m3-page800", lambda: decode([30] * 8, KV_FP8_E4M3, 256, 800, 12288, fixed_layout=True)),
    ("e4m3-p64-p256", lambda: decode([150], KV_FP8_E4M3, 64, 256, 150, LP=3)),
    ("e4m3-wave", lambda: decode([250], KV_FP8_E4M3, 64, 256, 250, LP=4)),
]
"""

EXPECTED_FIRST_ROUND = {
    "e5m2-b8-route2": ["Tavrin XQA batch/context route active: batch=8, max_seq_len=20000, partition_size=256, "
                       "block_size=16, route=dual_cta_split"],
    "e5m2-b5-same-key": [],
    "e5m2-b4-wide-load": ["Tavrin XQA batch/context route active: batch=4, max_seq_len=13000, partition_size=256, "
                          "block_size=256, route=dual_cta_split",
                          "Tavrin XQA batched E5M2 partition page reuse and paired 128-bit loads active"],
    "e5m2-b4-route-minus-1": [],
    "fp16-sawtooth": ["Tavrin XQA block784 index specialization active for KV shape [blocks,784,1,256]",
                      "Tavrin XQA p1024/p256 sawtooth route active; thresholds=300, 500, 700",
                      "Tavrin XQA G6 fp16-KV QK K64 producer/consumer pipeline active for the mid p1024 range with "
                      "baseline final-range fallback; warps=8"],
    "fp16-p1024-auto": ["Tavrin XQA p1024 dynamic one/two-CTA route active; long-sequence threshold=2048"],
    "e5m2-device-side": ["Tavrin XQA E5M2 G6 device-side p256/p1024 route active; thresholds=600, 1025, KV shape "
                         "[blocks,256,1,256], split_reduce=1, partition_page_ids=1, pair_load=1, "
                         "scalar_xqa_seq_len=300"],
    "e5m2-block16": ["Tavrin XQA block16 mode 1 active for KV shape [blocks,16,1,256]"],
    "e5m2-aligned": ["Tavrin XQA batch/context route active: batch=4, max_seq_len=9000, partition_size=256, "
                     "block_size=784, route=dual_cta",
                     "Tavrin XQA aligned padded shared layout active"],
    "e4m3-page800": ["Tavrin XQA batch/context route active: batch=8, max_seq_len=12288, partition_size=256, "
                     "block_size=800, route=dual_cta_split",
                     "Tavrin E4M3 page800 fast path active: batch=8, partition_size=256, standard interleaved Hkv=1, "
                     "PV=half2"],
    "e4m3-p64-p256": ["Tavrin XQA E4M3 G6 device-side p64/p256 route active; p256 threshold=100, p64 launch "
                      "partitions=2, dual-CTA threshold=32768, short/mid launch partitions=2, long p256 launch "
                      "partitions=1, routed launch partitions=2"],
    "e4m3-wave": ["Tavrin XQA E4M3 G6 wave-partition route active; thresholds p256/p512/p896/p1664=100/200/300/500, "
                  "launch partitions short/p512/p896/p1664=2/1/1/1, merged_long=1, converter=shared-lut"],
}


def test_every_trace_reports_once_per_process_with_its_text():
    switches = "".join(f"os.environ[{s!r}] = '1'\n" for s in SWITCHES)
    code = switches + CALLS + ROUND + textwrap.dedent("""
    import json
    report = {}
    for round_ in range(2):
        for name, call in calls:
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("always")
                call()
            report[f"{round_}:{name}"] = texts(record)
    print(json.dumps(report))
    """)
    import json
    report = json.loads(run(code)[-1])
    for name, texts in EXPECTED_FIRST_ROUND.items():
        assert report[f"0:{name}"] == texts, name
        assert report[f"1:{name}"] == [], name


def test_traces_are_silent_with_their_switches_off():
    code = CALLS + ROUND + textwrap.dedent("""
    silent = True
    for name, call in calls:
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            call()
        silent = silent and texts(record) == []
    print(silent)
    """)
    assert run(code)[-1] == "True"


def test_a_trace_whose_warning_raises_reports_again_but_the_route_trace_does_not():
    code = ("os.environ['TAVRIN_XQA_G6_P1024_SAWTOOTH_TRACE'] = '1'\n"
            "os.environ['TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE'] = '1'\n") + CALLS + ROUND + textwrap.dedent("""
    calls = dict(calls)
    outcomes = []
    for name in ["fp16-sawtooth", "fp16-sawtooth", "e5m2-b8-route2", "e5m2-b8-route2"]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                calls[name]()
                outcomes.append("quiet")
            except UserWarning as raised:
                outcomes.append(type(raised).__name__)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        calls["fp16-sawtooth"]()
        calls["fp16-sawtooth"]()
    outcomes.append(len(record))
    print(*outcomes)
    """)
    assert run(code)[-1].split() == ["UserWarning", "UserWarning", "UserWarning", "quiet", "1"]


def test_batch_context_route_table():
    code = textwrap.dedent("""
    import _tavrin_xqa_launchers_test as xqa
    cases = [(4, 12288, 1024), (4, 12288, 512), (4, 8191, 256), (4, 8192, 256), (4, 12287, 256),
             (8, 4095, 256), (8, 4096, 256), (8, 12287, 256), (8, 12288, 256), (12, 2047, 256), (12, 16000, 256),
             (12, 16001, 256), (13, 12287, 256), (13, 12288, 256), (100, 1 << 30, 256), (3, 20000, 256),
             (8, 0, 256), (8, -5, 256)]
    print(*[xqa.select_xqa_batch_context_route(*c) for c in cases])
    os.environ["TAVRIN_XQA_BATCH_CONTEXT_ROUTING"] = "0"
    print(*[xqa.select_xqa_batch_context_route(*c) for c in cases[:3]])
    os.environ["TAVRIN_XQA_BATCH_CONTEXT_ROUTING"] = ""
    print(xqa.select_xqa_batch_context_route(8, 4096, 256))
    print(*[xqa.xqa_batch_context_route_name(r) for r in (-1, 0, 1, 2, 3)])
    """)
    table, off, empty, names = run(code)[-4:]
    assert table.split() == "0 2 0 1 1 0 1 1 2 0 1 2 0 1 1 -1 -1 -1".split()
    assert off.split() == ["-1", "-1", "-1"]
    assert empty == "1"
    assert names.split() == ["disabled", "baseline", "dual_cta", "dual_cta_split", "disabled"]

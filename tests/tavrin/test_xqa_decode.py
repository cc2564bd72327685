"""decode_paged_xqa_fwd end to end through its generic route (FP16 and E5M2 caches) against the FP64 reference:
the instance each shape takes, the output, the workspace left behind, launch counts that cover less than the
sequences, and the guards on user-controlled indices."""

import math
import os

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import MAX_LOGITS_SENTINEL
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E5M2, paged_decode_reference
from xqa_arguments import call_xqa
from xqa_fixtures import build_xqa_cache, build_xqa_workspace, check_xqa_workspace, xqa_partials

SCALE = 0.0625


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("TAVRIN_"):
            monkeypatch.delenv(name)


def decode(cache, ws, kv_code, partition_size, launch_num_partitions, out=None, k_scale=1.0, v_scale=1.0,
           max_seq_len=None):
    arguments = {
        "q": cache.q, "k_cache": cache.k_cache, "v_cache": cache.v_cache, "out": out,
        "block_table": cache.block_table, "seq_lens": cache.seq_lens, "tmp_out": ws.tmp_out,
        "max_logits": ws.max_logits, "exp_sums": ws.exp_sums, "active_num_partitions": ws.active_num_partitions,
        "scale": SCALE, "partition_size": partition_size, "launch_num_partitions": launch_num_partitions,
        "kv_cache_dtype": KV_CACHE_DTYPE_STRINGS[kv_code], "k_scale": k_scale, "v_scale": v_scale,
        "window_left": -1, "window_right": -1,
        "max_seq_len": int(cache.seq_lens.max()) if max_seq_len is None else max_seq_len,
    }
    return call_xqa(tavrin, arguments)


def expected_out(cache, kv_code, k_scale=1.0, v_scale=1.0, token_limit=None):
    return paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, SCALE,
                                  kv_code, k_scale, v_scale, token_limit=token_limit)


# (id, q_per_kv, H_kv, kv_code, partition_size, seq_lens, environment, padded instance)
GENERIC_CASES = [
    ("q4-fp16-p256", 4, 2, KV_FP16, 256, [600, 1, 255, 0], {}, False),
    ("q6-fp16-p256-padded", 6, 1, KV_FP16, 256, [513, 40], {}, True),
    ("q6-fp16-p256-padding-off", 6, 1, KV_FP16, 256, [513, 40], {"TAVRIN_XQA_PADDED_SMEM": "0"}, False),
    ("q6-e5m2-p512", 6, 2, KV_FP8_E5M2, 512, [1030, 129], {}, False),
    ("q8-fp16-p512", 8, 1, KV_FP16, 512, [700, 512], {}, False),
    ("q4-e5m2-p1024", 4, 1, KV_FP8_E5M2, 1024, [1500, 3, 1024], {}, False),
    ("q8-e5m2-p256", 8, 2, KV_FP8_E5M2, 256, [257, 300], {}, False),
    ("q6-fp16-p1024-page784-two-kv-heads", 6, 2, KV_FP16, 1024, [1100], {}, False),
]


@pytest.mark.parametrize("case", GENERIC_CASES, ids=lambda c: c[0])
def test_generic_route_against_reference(case, monkeypatch):
    _, q_per_kv, H_kv, kv_code, partition_size, seq_lens, environment, padded = case
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    block_size = 784 if "page784" in case[0] else 16
    cache = build_xqa_cache(seq_lens, q_per_kv=q_per_kv, H_kv=H_kv, block_size=block_size, kv_code=kv_code, seed=3)
    B, H = cache.q.shape[:2]
    partitions = max(1, max(-(-n // partition_size) for n in seq_lens))
    ws = build_xqa_workspace(B, H, partitions, kv_code)
    k_scale, v_scale = (0.5, 2.0) if kv_code == KV_FP8_E5M2 else (1.0, 1.0)
    out = decode(cache, ws, kv_code, partition_size, partitions, k_scale=k_scale, v_scale=v_scale)

    partition, reduce = gpu_host_layer.launches()
    pad = "true" if padded else "false"
    assert partition["kernel"] == (f"tavrin::flash_attention_decode_xqa_tc_partition_kernel_256_wide<{partition_size}, "
                                   f"{q_per_kv}, {pad}, 256, 1, 0, false, false, {kv_code}, 0, false, false, false, "
                                   "false, __half>")
    assert (partition["grid"], partition["block"]) == ((B, H_kv, partitions), (256, 1, 1))
    assert reduce["kernel"] == f"tavrin::flash_attention_decode_reduce_kernel<256, {partition_size}, 0, __half>"
    assert gpu_host_layer.stream_requests() == [True], "the stream is taken with q's device current"
    torch.testing.assert_close(out.double(), expected_out(cache, kv_code, k_scale, v_scale), rtol=4e-3,
                               atol=3e-3 * v_scale)
    check_xqa_workspace(ws, xqa_partials(cache, SCALE, partitions, kv_code=kv_code, partition_size=partition_size,
                                         k_scale=k_scale, v_scale=v_scale), v_scale)


def test_launch_count_below_the_sequence_covers_its_first_partitions():
    """Two partitions of 256 for 900 tokens: the result attends the first 512 tokens only."""
    cache = build_xqa_cache([900, 100], q_per_kv=4, seed=5)
    ws = build_xqa_workspace(2, 4, 2, KV_FP16)
    out = decode(cache, ws, KV_FP16, 256, 2)
    torch.testing.assert_close(out.double(), expected_out(cache, KV_FP16, token_limit=512), rtol=4e-3, atol=3e-3)


def test_larger_tables_and_workspaces_serve_a_smaller_batch():
    cache = build_xqa_cache([300, 50, 700], q_per_kv=4, batch=2, seed=6)
    ws = build_xqa_workspace(4, 6, 5, KV_FP16, padded=True)
    given = torch.full((2, 4, 256), math.nan, dtype=torch.float16)
    out = decode(cache, ws, KV_FP16, 256, 2, out=given)
    assert out is given
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table[:2],
                                      cache.seq_lens[:2], SCALE)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    assert bool((ws.max_logits[2:] == MAX_LOGITS_SENTINEL).all()) and bool((ws.max_logits[:, 4:] ==
                                                                             MAX_LOGITS_SENTINEL).all())


@pytest.mark.parametrize("active", [0, 1, -5, 1 << 30])
def test_active_num_partitions_changes_nothing(active):
    cache = build_xqa_cache([700], q_per_kv=4, seed=8)
    ws = build_xqa_workspace(1, 4, 3, KV_FP16)
    ws.active_num_partitions.fill_(active)
    out = decode(cache, ws, KV_FP16, 256, 3)
    torch.testing.assert_close(out.double(), expected_out(cache, KV_FP16), rtol=4e-3, atol=3e-3)


def test_block_ids_outside_the_cache_and_lengths_beyond_the_table_stay_inside_the_tensors():
    """Entries naming blocks the cache does not have mask their tokens; a length past the block table's capacity
    counts as that capacity; the partition kernel and the reduce agree on both."""
    cache = build_xqa_cache([200, 100, 64], q_per_kv=6, H_kv=1, max_blocks=13, seed=9, kv_code=KV_FP8_E5M2)
    cache.block_table[0, 2] = 1 << 20
    cache.block_table[1, :] = -7
    cache.seq_lens[2] = 1 << 30  # capacity 13 * 16 = 208 tokens
    ws = build_xqa_workspace(3, 6, 1, KV_FP8_E5M2)
    out = decode(cache, ws, KV_FP8_E5M2, 256, 1)
    torch.testing.assert_close(out.double(), expected_out(cache, KV_FP8_E5M2), rtol=4e-3, atol=3e-3)
    assert bool((out[1] == 0).all())
    check_xqa_workspace(ws, xqa_partials(cache, SCALE, 1, kv_code=KV_FP8_E5M2, partition_size=256))

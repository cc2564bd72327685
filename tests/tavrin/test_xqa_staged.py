"""decode_paged_xqa_staged_fwd: its checks in order with their messages, the two passes and the merge against the
FP64 reference and against the single-kernel route, the workspace the passes leave (online rescales included),
the environment switches of the merge, and injected attribute failures."""

import math
import os

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import MAX_LOGITS_SENTINEL
from reference import KV_FP16, paged_decode_logits, paged_decode_reference
from xqa_arguments import call_xqa, last_dim_strided, misaligned, on_meta
from xqa_fixtures import build_xqa_cache, build_xqa_workspace

SCALE = 0.0625
ORDER = ["q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "tmp_out", "max_logits", "exp_sums",
         "online_rescales", "active_num_partitions", "scale", "partition_size", "launch_num_partitions",
         "kv_cache_dtype", "k_scale", "v_scale", "window_left", "window_right"]
QK = "tavrin::flash_attention_decode_xqa_tc_qk_softmax_staged_kernel_256_wide<256, 6, true, 192, 2>"
PV = "tavrin::flash_attention_decode_xqa_tc_pv_staged_kernel_256_wide<256, 6, true, 192, 4>"


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("TAVRIN_"):
            monkeypatch.delenv(name)


def staged_arguments(cache, ws, launch_num_partitions, online_rescales=None, out=None, kv_cache_dtype="auto"):
    B, H = ws.max_logits.shape[:2]
    return {
        "q": cache.q, "k_cache": cache.k_cache, "v_cache": cache.v_cache, "out": out,
        "block_table": cache.block_table, "seq_lens": cache.seq_lens, "tmp_out": ws.tmp_out,
        "max_logits": ws.max_logits, "exp_sums": ws.exp_sums,
        "online_rescales": (torch.full(ws.max_logits.shape, math.nan) if online_rescales is None
                            else online_rescales),
        "active_num_partitions": ws.active_num_partitions, "scale": SCALE, "partition_size": 256,
        "launch_num_partitions": launch_num_partitions, "kv_cache_dtype": kv_cache_dtype, "k_scale": 1.0,
        "v_scale": 1.0, "window_left": -1, "window_right": -1,
    }


def staged(arguments):
    return tavrin.decode_paged_xqa_staged_fwd(*(arguments[name] for name in ORDER))


def case(seq_lens, H_kv=1, block_size=16, seed=0, **kw):
    cache = build_xqa_cache(seq_lens, q_per_kv=6, H_kv=H_kv, block_size=block_size, seed=seed, **kw)
    B = len(seq_lens)
    P = max(1, max(-(-n // 256) for n in seq_lens))
    ws = build_xqa_workspace(B, 6 * H_kv, P, KV_FP16)
    return cache, ws, P


def reference(cache, token_limit=None):
    return paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, SCALE,
                                  token_limit=token_limit)


@pytest.mark.parametrize("seq_lens, H_kv, block_size", [
    ([300, 1, 128, 129, 0, 600], 1, 16),
    ([257, 700], 2, 7),
    ([1000], 1, 2),
    ([513, 255], 1, 784),
])
def test_staged_decode_against_the_reference_and_the_single_kernel_route(seq_lens, H_kv, block_size):
    cache, ws, P = case(seq_lens, H_kv=H_kv, block_size=block_size, seed=len(seq_lens) + block_size)
    arguments = staged_arguments(cache, ws, P)
    out = staged(arguments)
    assert [launch["kernel"] for launch in gpu_host_layer.launches()] == [
        QK, PV, "tavrin::flash_attention_decode_reduce_kernel<256, 256, 0, __half>"]
    assert gpu_host_layer.launches()[0]["grid"] == (len(seq_lens), H_kv, P)
    assert gpu_host_layer.launches()[0]["block"] == (192, 1, 1)
    assert gpu_host_layer.launches()[0]["smem"] == 45568 and gpu_host_layer.launches()[1]["smem"] == 17664
    expected = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=5e-3, atol=4e-3)

    ws2 = build_xqa_workspace(len(seq_lens), 6 * H_kv, P, KV_FP16)
    single = call_xqa(tavrin, {
        "q": cache.q, "k_cache": cache.k_cache, "v_cache": cache.v_cache, "out": None,
        "block_table": cache.block_table, "seq_lens": cache.seq_lens, "tmp_out": ws2.tmp_out,
        "max_logits": ws2.max_logits, "exp_sums": ws2.exp_sums, "active_num_partitions": ws2.active_num_partitions,
        "scale": SCALE, "partition_size": 256, "launch_num_partitions": P, "kv_cache_dtype": "auto",
        "k_scale": 1.0, "v_scale": 1.0, "window_left": -1, "window_right": -1, "max_seq_len": 0})
    torch.testing.assert_close(out, single, rtol=4e-3, atol=2e-3)
    torch.testing.assert_close(ws.max_logits, ws2.max_logits, rtol=1e-5, atol=1e-4)
    torch.testing.assert_close(ws.exp_sums, ws2.exp_sums, rtol=2e-3, atol=1e-5)


def test_workspace_after_both_passes_holds_partials_and_rescales():
    """300 tokens: partition 0 has two chunks (rescale exp(M0 - M)), partition 1 one chunk of 44 (rescale 1)."""
    cache, ws, P = case([300], seed=4)
    rescales = torch.full((1, 6, 2), math.nan)
    staged(staged_arguments(cache, ws, P, online_rescales=rescales))
    logits = paged_decode_logits(cache.q, cache.k_cache, cache.block_table, cache.seq_lens, SCALE, KV_FP16, 1.0)
    for h in range(6):
        row = logits[0, h]
        m0, m = row[:128].max().item(), row[:256].max().item()
        assert rescales[0, h, 0].item() == pytest.approx(math.exp(m0 - m), rel=1e-4)
        assert rescales[0, h, 1].item() == 1.0
        assert ws.max_logits[0, h, 0].item() == pytest.approx(m, rel=1e-5, abs=1e-5)
        assert ws.exp_sums[0, h, 1].item() == pytest.approx(torch.exp(row[256:300] - row[256:300].max()).sum().item(),
                                                            rel=1e-4)
    assert not bool(torch.isnan(ws.tmp_out[0, :, :2]).any())


def test_one_chunk_has_a_rescale_of_exactly_one_and_empty_sequences_are_left_alone():
    cache, ws, P = case([128, 0], seed=5)
    rescales = torch.full((2, 6, 1), math.nan)
    out = staged(staged_arguments(cache, ws, P, online_rescales=rescales))
    assert bool((rescales[0] == 1.0).all())
    assert bool(torch.isnan(rescales[1]).all()) and bool((ws.max_logits[1] == MAX_LOGITS_SENTINEL).all())
    assert bool((out[1] == 0).all())


def test_launch_count_below_the_sequence_attends_its_first_partitions():
    cache, ws, _ = case([600], seed=6)
    out = staged(staged_arguments(cache, ws, 1))
    torch.testing.assert_close(out.double(), reference(cache, token_limit=256), rtol=5e-3, atol=4e-3)


@pytest.mark.parametrize("active", [0, -3, 1 << 30])
def test_active_num_partitions_changes_nothing(active):
    cache, ws, P = case([700], seed=7)
    ws.active_num_partitions.fill_(active)
    out = staged(staged_arguments(cache, ws, P))
    torch.testing.assert_close(out.double(), reference(cache), rtol=5e-3, atol=4e-3)


@pytest.mark.parametrize("environment, split, d_tile", [
    ({"TAVRIN_XQA_SPLIT_REDUCE": "1"}, True, 8),
    ({"TAVRIN_XQA_SPLIT_REDUCE": "1", "TAVRIN_XQA_SPLIT_REDUCE_D_TILE": "32"}, True, 32),
    ({"TAVRIN_XQA_SPLIT_REDUCE": "true", "TAVRIN_XQA_SPLIT_REDUCE_D_TILE": "32"}, False, None),
    ({"TAVRIN_XQA_SPLIT_REDUCE": "0"}, False, None),
])
def test_merge_chosen_by_the_environment(environment, split, d_tile, monkeypatch):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    cache, ws, P = case([700, 30], seed=8)
    out = staged(staged_arguments(cache, ws, P))
    merge = [launch["kernel"] for launch in gpu_host_layer.launches()[2:]]
    if split:
        assert merge == ["tavrin::flash_attention_decode_xqa_reduce_stats_kernel<256, 0>",
                         f"tavrin::flash_attention_decode_xqa_reduce_output_kernel<256, 256, {d_tile}, 0, __half>"]
    else:
        assert merge == ["tavrin::flash_attention_decode_reduce_kernel<256, 256, 0, __half>"]
    torch.testing.assert_close(out.double(), reference(cache), rtol=5e-3, atol=4e-3)


def test_given_out_view_with_a_larger_batch_stride_is_written_through_its_strides():
    cache, ws, P = case([300, 40], seed=9)
    backing = torch.full((2, 8, 256), math.nan, dtype=torch.float16)
    given = backing[:, :6]
    out = staged(staged_arguments(cache, ws, P, out=given))
    assert out is given
    torch.testing.assert_close(given.double(), reference(cache), rtol=5e-3, atol=4e-3)
    assert bool(torch.isnan(backing[:, 6:]).all())


# ---- checks ---------------------------------------------------------------------------------------------

def small():
    cache, ws, P = case([10, 3], seed=1)
    return staged_arguments(cache, ws, P)


def set_(**changes):
    def apply(a):
        for name, change in changes.items():
            a[name] = change(a[name]) if callable(change) else change
    return apply


def both_caches(change):
    def apply(a):
        a["k_cache"], a["v_cache"] = change(a["k_cache"]), change(a["v_cache"])
    return apply


CHECKS = [
    ("q-not-cuda", set_(q=on_meta), "q must be on CUDA"),
    ("v-not-cuda", set_(v_cache=on_meta), "k_cache and v_cache must be on CUDA"),
    ("seq-lens-not-cuda", set_(seq_lens=on_meta), "block_table and seq_lens must be on CUDA"),
    ("rescales-not-cuda", set_(online_rescales=on_meta), "staged XQA workspaces must be on CUDA"),
    ("active-not-cuda", set_(active_num_partitions=on_meta), "active_num_partitions must be on CUDA"),
    ("q-fp32", set_(q=lambda t: t.float()), "q must be fp16"),
    ("uint8-cache", both_caches(lambda t: t.to(torch.uint8)), "staged XQA supports fp16 KV cache only"),
    ("uint8-cache-before-string", lambda a: (both_caches(lambda t: t.to(torch.uint8))(a),
                                             set_(kv_cache_dtype="nonsense")(a)),
     "staged XQA supports fp16 KV cache only"),
    ("float16-string", set_(kv_cache_dtype="float16"), "staged XQA supports fp16 KV cache only"),
    ("fp8-string", set_(kv_cache_dtype="fp8"), "staged XQA supports fp16 KV cache only"),
    ("e5m2-string-fp16-cache", set_(kv_cache_dtype="fp8_e5m2"), "staged XQA supports fp16 KV cache only"),
    ("block-table-int64", set_(block_table=lambda t: t.long()), "block_table must be int32"),
    ("seq-lens-int64", set_(seq_lens=lambda t: t.long()), "seq_lens must be int32"),
    ("active-int64", set_(active_num_partitions=lambda t: t.long()), "active_num_partitions must be int32"),
    ("window-right-0", set_(window_right=0), "staged XQA does not support sliding-window attention"),
    ("q-2d", set_(q=lambda t: t[0]), "staged XQA expects q [B,H,D] and paged KV [blocks,T,H,D]"),
    ("block-table-1d", set_(block_table=lambda t: t[0]), "staged XQA block_table/seq_lens rank mismatch"),
    ("active-2", set_(active_num_partitions=lambda t: torch.zeros(2, dtype=torch.int32)),
     "active_num_partitions must have shape [1]"),
    ("k-last-dim-strided", set_(k_cache=last_dim_strided), "staged XQA requires contiguous head dimensions"),
    ("seq-lens-short", set_(seq_lens=lambda t: t[:1]), "staged XQA metadata batch capacity is too small"),
    ("kv-mismatch", set_(v_cache=lambda t: torch.cat([t, t])), "K/V cache shape mismatch"),
    ("head-dim-128", lambda a: (set_(q=lambda t: t[..., :128].contiguous())(a),
                                both_caches(lambda t: t[..., :128].contiguous())(a)),
     "staged XQA supports D=256 only"),
    ("q-per-kv-4", set_(q=lambda t: t[:, :4].contiguous()), "staged XQA supports q_per_kv=6 only"),
    ("partition-512", set_(partition_size=512), "staged XQA supports p256 only"),
    ("launch-0", set_(launch_num_partitions=0), "launch_num_partitions must be positive"),
    ("tmp-out-fp32", set_(tmp_out=lambda t: t.float()), "tmp_out shape does not cover staged XQA launch"),
    ("tmp-out-d128", set_(tmp_out=lambda t: t[..., :128]), "tmp_out shape does not cover staged XQA launch"),
    ("max-logits-fp16", set_(max_logits=lambda t: t.half()), "max_logits shape does not cover staged XQA launch"),
    ("exp-sums-short", set_(exp_sums=lambda t: t[:1]), "exp_sums shape mismatch"),
    ("rescales-short", set_(online_rescales=lambda t: t[:, :3]),
     "online_rescales shape does not cover staged XQA launch"),
    ("out-d128", set_(out=lambda _: torch.zeros(2, 6, 128, dtype=torch.float16)),
     "staged XQA output must be contiguous fp16 q-shaped CUDA tensor"),
    # Our own checks, after every check of the operator's.
    ("block-size-1", lambda a: (both_caches(lambda t: t.reshape(-1, 1, 1, 256))(a),
                                set_(block_table=lambda t: torch.zeros(2, 10, dtype=torch.int32))(a)),
     "staged XQA needs block_size >= 2: a 128-token chunk must fit its page-id tables, got 1"),
    ("block-table-view", set_(block_table=lambda t: torch.cat([t, t], dim=1)[:, ::2]),
     "staged XQA block_table and seq_lens must be contiguous"),
    ("tmp-out-last-dim-strided", set_(tmp_out=last_dim_strided),
     "staged XQA workspaces must have a contiguous last dimension"),
    ("exp-sums-other-strides", set_(exp_sums=lambda t: t.transpose(0, 1).contiguous().transpose(0, 1)),
     "staged XQA exp_sums must have the same strides as max_logits"),
    ("k-misaligned", set_(k_cache=lambda t: misaligned(t, 4)),
     "staged XQA reads q, k_cache and v_cache rows as 16-byte vectors: their data must be 16-byte aligned and "
     "their strides multiples of 8 elements"),
    ("exp-sums-fp64", set_(exp_sums=lambda t: t.double()), "expected scalar type Float but found Double"),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_check_message(change, message):
    arguments = small()
    change(arguments)
    with pytest.raises(RuntimeError) as error:
        staged(arguments)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


def test_accepted_shapes():
    """H = 12 with H_kv = 2, "bfloat16", larger tables and workspaces."""
    cache, ws, P = case([50, 300], H_kv=2, seed=10)
    arguments = staged_arguments(cache, build_xqa_workspace(3, 14, 4, KV_FP16), P, kv_cache_dtype="bfloat16")
    arguments["online_rescales"] = torch.zeros(3, 14, 4)
    out = staged(arguments)
    torch.testing.assert_close(out.double(), reference(cache), rtol=5e-3, atol=4e-3)


def test_injected_attribute_failure_raises_its_message_and_launches_nothing():
    arguments = small()
    gpu_host_layer.fail_next_attribute_call(1)
    with pytest.raises(RuntimeError) as error:
        staged(arguments)
    assert str(error.value) == ("Failed to set staged XQA QK shared memory: "
                                + gpu_host_layer.error_string(1))
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0
    staged(arguments)  # nothing stays pending
    assert len(gpu_host_layer.launches()) == 3

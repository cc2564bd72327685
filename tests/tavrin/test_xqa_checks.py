"""decode_paged_xqa_fwd's argument checks, word for word and in their order; the refusals that come with the
route decision (the E4M3 gate, partition sizes the generic family does not serve, a required block16 layout the
cache does not satisfy) and the checks after them that keep user-controlled layouts inside the tensors; what a
valid call may pass (larger tables and workspaces, any max_seq_len, a given or absent out, an active-partition
count the host never reads); and the generic family that serves a single sequence when its route is switched
off."""

import math
import os

import gpu_host_layer
import pytest
import torch

import tavrin
from xqa_arguments import call_xqa, last_dim_strided, misaligned, on_meta, xqa_arguments


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("TAVRIN_"):
            monkeypatch.delenv(name)


def raises(arguments):
    with pytest.raises(RuntimeError) as error:
        call_xqa(tavrin, arguments)
    return str(error.value)


def replace(**changes):
    def mutate(a):
        for name, make in changes.items():
            a[name] = make(a[name]) if callable(make) else make
    return mutate


def both_caches(make):
    return replace(k_cache=make, v_cache=make)


def workspace(make):
    return replace(tmp_out=make, max_logits=make, exp_sums=make)


# The operator's checks in their order: (id, mutation of a valid call, exact message). Each mutation
# transforms the values it finds, so that the later rows' mutations can be applied under the earlier ones.
ORDERED_CHECKS = [
    ("q-not-cuda", replace(q=on_meta), "q must be on CUDA"),
    ("k-not-cuda", replace(k_cache=on_meta), "k_cache and v_cache must be on CUDA"),
    ("block-table-not-cuda", replace(block_table=on_meta), "block_table and seq_lens must be on CUDA"),
    ("tmp-out-not-cuda", replace(tmp_out=on_meta), "decode workspaces must be on CUDA"),
    ("active-not-cuda", replace(active_num_partitions=on_meta), "active_num_partitions must be on CUDA"),
    ("q-fp32", replace(q=lambda t: t.float()), "q must be fp16"),
    ("dtype-upper-case", replace(kv_cache_dtype="FP8"),
     "XQA decode supports fp16, fp8_e4m3, and fp8_e5m2 KV cache only"),
    ("fp16-code-uint8-caches", both_caches(lambda t: t.to(torch.uint8)), "fp16 XQA requires fp16 K/V tensors"),
    ("k-scale-zero", replace(k_scale=0.0), "XQA K/V scales must be positive"),
    ("block-table-int64", replace(block_table=lambda t: t.long()), "block_table must be int32"),
    ("seq-lens-int64", replace(seq_lens=lambda t: t.long()), "seq_lens must be int32"),
    ("active-int64", replace(active_num_partitions=lambda t: t.long()), "active_num_partitions must be int32"),
    ("window-right-0", replace(window_right=0), "XQA decode does not support sliding-window attention"),
    ("q-2d", replace(q=lambda t: t[:, :, 0]), "q must have shape [B, H, D]"),
    ("k-3d", replace(k_cache=lambda t: t[0]), "KV cache must have shape [num_blocks, block_size, H_kv, D]"),
    ("block-table-1d", replace(block_table=lambda t: t[:, 0]), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-2d", replace(seq_lens=lambda t: t[:, None]), "seq_lens must have shape [B]"),
    ("active-two-elements", replace(active_num_partitions=lambda t: t.repeat(2)),
     "active_num_partitions must have shape [1]"),
    ("q-last-dim-strided", replace(q=last_dim_strided), "q last dim must be contiguous"),
    ("v-last-dim-strided", replace(v_cache=last_dim_strided), "KV cache last dim must be contiguous"),
    ("block-table-short", replace(block_table=lambda t: t[:1]), "block_table batch size must cover q batch size"),
    ("seq-lens-short", replace(seq_lens=lambda t: t[:1]), "seq_lens batch size must cover q batch size"),
    ("kv-shape-mismatch", replace(v_cache=lambda t: torch.cat([t, t])), "K/V cache shape mismatch"),
    ("kv-head-dim-128", both_caches(lambda t: t[..., :128]), "KV head_dim mismatch"),
]

# Checks that the sizes above make unreachable in combination; each is tested alone.
SINGLE_CHECKS = [
    ("v-not-cuda", replace(v_cache=on_meta), "k_cache and v_cache must be on CUDA"),
    ("seq-lens-not-cuda", replace(seq_lens=on_meta), "block_table and seq_lens must be on CUDA"),
    ("max-logits-not-cuda", replace(max_logits=on_meta), "decode workspaces must be on CUDA"),
    ("exp-sums-not-cuda", replace(exp_sums=on_meta), "decode workspaces must be on CUDA"),
    ("dtype-empty", replace(kv_cache_dtype=""), "XQA decode supports fp16, fp8_e4m3, and fp8_e5m2 KV cache only"),
    ("dtype-e4m3fn", replace(kv_cache_dtype="fp8_e4m3fn"),
     "XQA decode supports fp16, fp8_e4m3, and fp8_e5m2 KV cache only"),
    ("bfloat16-with-bf16-caches", lambda a: (replace(kv_cache_dtype="bfloat16")(a),
                                             both_caches(lambda t: t.bfloat16())(a)),
     "fp16 XQA requires fp16 K/V tensors"),
    ("e5m2-with-fp16-caches", replace(kv_cache_dtype="fp8_e5m2"), "FP8 XQA requires uint8 K/V tensors"),
    ("e4m3-with-uint8-k-fp16-v", lambda a: (replace(kv_cache_dtype="fp8")(a),
                                            replace(k_cache=lambda t: t.to(torch.uint8))(a)),
     "FP8 XQA requires uint8 K/V tensors"),
    ("k-scale-zero-on-fp16-cache", replace(k_scale=0.0), "XQA K/V scales must be positive"),
    ("v-scale-negative", replace(v_scale=-1.0), "XQA K/V scales must be positive"),
    ("v-scale-nan", replace(v_scale=math.nan), "XQA K/V scales must be positive"),
    ("window-left-0", replace(window_left=0), "XQA decode does not support sliding-window attention"),
    ("window-both-5", replace(window_left=5, window_right=5), "XQA decode does not support sliding-window attention"),
    ("window-minus-2", replace(window_right=-2), "XQA decode does not support sliding-window attention"),
    ("v-5d", replace(v_cache=lambda t: t[None]), "KV cache must have shape [num_blocks, block_size, H_kv, D]"),
    ("active-1x1", replace(active_num_partitions=lambda t: t[None]), "active_num_partitions must have shape [1]"),
    ("active-0d", replace(active_num_partitions=lambda t: t[0]), "active_num_partitions must have shape [1]"),
    ("k-last-dim-strided", replace(k_cache=last_dim_strided), "KV cache last dim must be contiguous"),
    ("head-dim-128", lambda a: (replace(q=lambda t: t[..., :128])(a), both_caches(lambda t: t[..., :128])(a)),
     "XQA decode supports head_dim=256 only"),
    ("heads-12-kv-5", lambda a: (replace(q=lambda t: torch.zeros(2, 12, 256, dtype=t.dtype))(a),
                                 both_caches(lambda t: torch.zeros(4, 16, 5, 256, dtype=t.dtype))(a)),
     "num_heads_q must be divisible by num_heads_kv"),
    ("kv-heads-0", both_caches(lambda t: t[:, :, :0]), "num_heads_q must be divisible by num_heads_kv"),
    ("heads-10-kv-2", lambda a: (replace(q=lambda t: torch.zeros(2, 10, 256, dtype=t.dtype))(a),
                                 both_caches(lambda t: torch.zeros(4, 16, 2, 256, dtype=t.dtype))(a)),
     "XQA decode supports q_per_kv in {4, 6, 8}, got 5"),
    ("q-per-kv-2", lambda a: replace(q=lambda t: t[:, :2])(a), "XQA decode supports q_per_kv in {4, 6, 8}, got 2"),
    ("partition-896-fp16", replace(partition_size=896), "Unsupported XQA decode partition_size: 896"),
    ("partition-1664-e5m2", lambda a: (replace(kv_cache_dtype="fp8_e5m2", partition_size=1664)(a),
                                       both_caches(lambda t: t.to(torch.uint8))(a)),
     "Unsupported XQA decode partition_size: 1664"),
    ("partition-300", replace(partition_size=300), "Unsupported XQA decode partition_size: 300"),
    ("partition-0", replace(partition_size=0), "Unsupported XQA decode partition_size: 0"),
    ("launch-partitions-0", replace(launch_num_partitions=0), "launch_num_partitions must be positive"),
    ("launch-partitions-negative", replace(launch_num_partitions=-3), "launch_num_partitions must be positive"),
    ("tmp-out-fp32-on-fp16-cache", replace(tmp_out=lambda t: t.float()),
     "XQA decode tmp_out must be fp32 for E4M3 KV and fp16 otherwise"),
    ("tmp-out-fp16-on-e4m3-cache", lambda a: (replace(kv_cache_dtype="fp8_e4m3")(a),
                                              both_caches(lambda t: t.to(torch.uint8))(a)),
     "XQA decode tmp_out must be fp32 for E4M3 KV and fp16 otherwise"),
    ("launch-partitions-above-tmp-out", replace(launch_num_partitions=3), "tmp_out shape does not cover XQA launch"),
    ("tmp-out-head-dim-128", replace(tmp_out=lambda t: t[..., :128]), "tmp_out shape does not cover XQA launch"),
    ("tmp-out-batch-1", replace(tmp_out=lambda t: t[:1]), "tmp_out shape does not cover XQA launch"),
    ("tmp-out-heads-short", replace(tmp_out=lambda t: t[:, :3]), "tmp_out shape does not cover XQA launch"),
    ("max-logits-partitions-short", lambda a: (replace(launch_num_partitions=3)(a),
                                               replace(tmp_out=lambda t: torch.cat([t, t], dim=2))(a)),
     "max_logits shape does not cover XQA launch"),
    ("max-logits-heads-short", replace(max_logits=lambda t: t[:, :3]), "max_logits shape does not cover XQA launch"),
    ("exp-sums-batch-short", replace(exp_sums=lambda t: t[:1]), "exp_sums shape does not cover XQA launch"),
    ("out-not-cuda", replace(out=lambda _: on_meta(torch.zeros(2, 4, 256, dtype=torch.float16))), "out must be on CUDA"),
    ("out-fp32", replace(out=lambda _: torch.zeros(2, 4, 256)), "out must be fp16"),
    ("out-other-shape", replace(out=lambda _: torch.zeros(2, 4, 128, dtype=torch.float16)),
     "out must have same shape as q"),
    ("out-last-dim-strided", replace(out=lambda _: last_dim_strided(torch.zeros(2, 4, 256, dtype=torch.float16))),
     "out last dim must be contiguous"),
]

# After the operator's own checks, in this order: the route decision, the launchers' typed access to the
# statistics, then our own checks of the layouts the kernels rely on.
ROUTE_AND_LAYOUT_CHECKS = [
    ("e4m3-gate-q-per-kv-4", lambda a: (replace(kv_cache_dtype="fp8_e4m3", tmp_out=lambda t: t.float())(a),
                                        both_caches(lambda t: t.to(torch.uint8))(a)),
     "E4M3 XQA supports B=1, or B>=2 when TAVRIN_E4M3_BATCH_XQA=1; q_per_kv=6 and D=256 are required. A "
     "16-aligned page with at least 256 tokens and additionally supports B1 partition sizes 512, 896, 1024, and "
     "1664"),
    ("partition-64-generic", replace(partition_size=64), "Unsupported XQA partition_size: 64"),
    ("partition-128-generic", replace(partition_size=128), "Unsupported XQA partition_size: 128"),
    ("max-logits-fp16", replace(max_logits=lambda t: t.half()), "expected scalar type Float but found Half"),
    ("exp-sums-fp64", replace(exp_sums=lambda t: t.double()), "expected scalar type Float but found Double"),
    ("block-table-column-view", replace(block_table=lambda t: torch.zeros(2, 4, dtype=torch.int32)[:, :2]),
     "block_table must be contiguous"),
    ("seq-lens-expanded", replace(seq_lens=lambda t: torch.ones(1, dtype=torch.int32).expand(2)),
     "seq_lens must be contiguous"),
    ("tmp-out-5d", replace(tmp_out=lambda t: t[..., None].expand(*t.shape, 2)), "tmp_out must have shape [B_cap, H, P, D]"),
    ("max-logits-4d", replace(max_logits=lambda t: t[..., None]), "max_logits must have shape [B_cap, H, P]"),
    ("exp-sums-4d", replace(exp_sums=lambda t: t[..., None]), "exp_sums must have shape [B_cap, H, P]"),
    ("max-logits-partitions-expanded", lambda a: (replace(max_logits=lambda t: t[..., :1].expand(*t.shape))(a),
                                                  replace(exp_sums=lambda t: t[..., :1].expand(*t.shape))(a)),
     "max_logits last dim must be contiguous"),
    ("exp-sums-other-layout", replace(exp_sums=lambda t: t.transpose(0, 1).contiguous().transpose(0, 1)),
     "exp_sums must have the same strides as max_logits"),
    ("q-misaligned", replace(q=misaligned),
     "XQA decode reads q rows as 16-byte vectors: q must be 16-byte aligned and its batch and head strides "
     "multiples of 8 elements"),
    ("k-misaligned", replace(k_cache=lambda t: misaligned(t, 4)),
     "XQA decode reads KV cache rows as 16-byte vectors: k_cache and v_cache must be 16-byte aligned and their "
     "block, slot and head strides multiples of 16 bytes"),
    ("block-size-0", both_caches(lambda t: t[:, :0]),
     "XQA decode kernel with a run-time page size needs block_size >= 1 for its shared block-id area, got 0"),
]


@pytest.mark.parametrize("case", ORDERED_CHECKS + SINGLE_CHECKS + ROUTE_AND_LAYOUT_CHECKS, ids=lambda c: c[0])
def test_check_message(case):
    _, mutate, message = case
    arguments = xqa_arguments()
    mutate(arguments)
    assert raises(arguments) == message
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("index", range(len(ORDERED_CHECKS) - 1), ids=lambda i: ORDERED_CHECKS[i][0])
def test_earlier_check_wins(index):
    """A call that breaks this check and every later one of the table raises this check's message."""
    arguments = xqa_arguments()
    for _, mutate, _ in reversed(ORDERED_CHECKS[index:]):
        mutate(arguments)
    assert raises(arguments) == ORDERED_CHECKS[index][2]


def test_operator_checks_come_before_the_route_and_layout_checks():
    arguments = xqa_arguments(partition_size=64)
    arguments["block_table"] = torch.zeros(2, 4, dtype=torch.int32)[:, :2]
    arguments["out"] = torch.zeros(2, 4, 256)
    assert raises(arguments) == "out must be fp16"
    arguments["out"] = None
    assert raises(arguments) == "Unsupported XQA partition_size: 64"


def test_accepts_larger_tables_and_workspaces_and_any_max_seq_len():
    arguments = xqa_arguments(B=2, B_cap=5, P=4, launch_num_partitions=2, max_seq_len=-7)
    arguments["block_table"] = torch.zeros(6, 3, dtype=torch.int32)
    arguments["seq_lens"] = torch.ones(6, dtype=torch.int32)
    arguments["tmp_out"] = torch.zeros(5, 9, 4, 256, dtype=torch.float16)
    out = call_xqa(tavrin, arguments)
    assert out.shape == (2, 4, 256) and out.dtype == torch.float16
    assert gpu_host_layer.get_last_error() == 0


def test_given_out_is_the_result_and_absent_out_is_allocated_like_q():
    arguments = xqa_arguments()
    fresh = call_xqa(tavrin, arguments)
    assert fresh.shape == arguments["q"].shape and fresh.device == arguments["q"].device
    given = torch.full((2, 4, 256), math.nan, dtype=torch.float16)
    arguments["out"] = given
    assert call_xqa(tavrin, arguments) is given
    assert not bool(torch.isnan(given).any())


def test_active_num_partitions_value_is_never_read_on_the_host():
    arguments = xqa_arguments()
    arguments["active_num_partitions"] = torch.tensor([-123], dtype=torch.int32)
    call_xqa(tavrin, arguments)
    assert arguments["active_num_partitions"].item() == -123


# ---- single-sequence routes switched off ------------------------------------------------------------

def g6_arguments(B=1, kv="auto", partition_size=256, block_size=784, max_seq_len=100, H_kv=1):
    return xqa_arguments(B=B, B_cap=B, q_per_kv=6, H_kv=H_kv, block_size=block_size, num_blocks=1, max_blocks=1,
                         kv_cache_dtype=kv, partition_size=partition_size, max_seq_len=max_seq_len)


@pytest.mark.parametrize("environment, padded", [
    ({"TAVRIN_DECODE_PARTITION_SIZE": ""}, True),
    ({"TAVRIN_XQA_G6_P1024_SAWTOOTH": "0"}, True),
    ({"TAVRIN_XQA_BLOCK784_INDEX": "0", "TAVRIN_XQA_PADDED_SMEM": "0"}, False),
], ids=["partition-size-override", "sawtooth-off", "block784-index-off-unpadded"])
def test_switched_off_single_sequence_route_takes_the_generic_family(environment, padded, monkeypatch):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    call_xqa(tavrin, g6_arguments())
    (partition, reduce) = gpu_host_layer.launches()
    pad = "true" if padded else "false"
    assert partition["kernel"] == ("tavrin::flash_attention_decode_xqa_tc_partition_kernel_256_wide<256, 6, "
                                   f"{pad}, 256, 1, 0, false, false, 0, 0, false, false, false, false, __half>")
    assert reduce["kernel"] == "tavrin::flash_attention_decode_reduce_kernel<256, 256, 0, __half>"


def test_required_block16_mode_the_cache_does_not_satisfy(monkeypatch):
    monkeypatch.setenv("TAVRIN_XQA_BLOCK16_LAYOUT", "2")
    monkeypatch.setenv("TAVRIN_XQA_BLOCK16_LAYOUT_REQUIRE", "1")
    arguments = xqa_arguments(H_kv=2)
    assert raises(arguments) == ("Requested block16 XQA mode 2 but the live KV cache does not satisfy its layout "
                                 "gate: block_size=16, num_kv_heads=2, k_strides=[8192,512,256,1]")
    monkeypatch.setenv("TAVRIN_XQA_BLOCK16_LAYOUT_REQUIRE", "0")
    call_xqa(tavrin, arguments)  # without the require switch the request falls back silently


def test_block16_check_comes_after_the_operator_checks_and_before_the_partition_size(monkeypatch):
    monkeypatch.setenv("TAVRIN_XQA_BLOCK16_LAYOUT", "1")
    monkeypatch.setenv("TAVRIN_XQA_BLOCK16_LAYOUT_REQUIRE", "1")
    arguments = xqa_arguments(partition_size=128)
    assert raises(arguments).startswith("Requested block16 XQA mode 1 but")
    arguments["launch_num_partitions"] = 0
    assert raises(arguments) == "launch_num_partitions must be positive"

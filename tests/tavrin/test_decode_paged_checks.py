"""Argument checks of decode_paged_fwd and decode_qk_scores_fwd: each message word for word, in
the order the checks run."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, on_meta, reshape, seq, set_, to_dtype, to_meta
from decode_entry_arguments import (
    call_decode_paged,
    call_qk_scores,
    decode_paged_arguments,
    last_dim_strided,
    qk_scores_arguments,
)


def use_code(args, code, tmp_out_dtype=torch.float16):
    """Switch a decode_paged argument set to another cache encoding, with matching tensors."""
    cache_dtype = torch.uint8 if code.startswith("fp8") else torch.float16
    args["kv_cache_dtype"] = code
    args["k_cache"] = args["k_cache"].to(cache_dtype)
    args["v_cache"] = args["v_cache"].to(cache_dtype)
    args["tmp_out"] = args["tmp_out"].to(tmp_out_dtype)


def with_head_dim(args, D):
    args["q"] = torch.zeros(*args["q"].shape[:2], D, dtype=args["q"].dtype)
    for name in ("k_cache", "v_cache", "tmp_out"):
        if name in args:
            args[name] = torch.zeros(*args[name].shape[:-1], D, dtype=args[name].dtype)


def anchored(args, window=16):
    args["anchored_window"] = window
    args["anchor_lens"] = torch.zeros(args["q"].shape[0], dtype=torch.int32)








DECODE_PAGED_CHECKS = [
    ("q-not-on-device", to_meta("q"), "q must be on CUDA"),
    ("k-cache-not-on-device", to_meta("k_cache"), "k/v cache must be on CUDA"),
    ("v-cache-not-on-device", to_meta("v_cache"), "k/v cache must be on CUDA"),
    ("block-table-not-on-device", to_meta("block_table"), "block_table and seq_lens must be on CUDA"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be on CUDA"),
    ("tmp-out-not-on-device", to_meta("tmp_out"), "workspace tensors must be on CUDA"),
    ("max-logits-not-on-device", to_meta("max_logits"), "workspace tensors must be on CUDA"),
    ("exp-sums-not-on-device", to_meta("exp_sums"), "workspace tensors must be on CUDA"),
    ("active-partitions-not-on-device", to_meta("active_num_partitions"), "active_num_partitions must be on CUDA"),
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("unknown-dtype-string", set_(kv_cache_dtype="int8"), "Unsupported kv_cache_dtype: int8"),
    ("unknown-dtype-string-capitals", set_(kv_cache_dtype="FP8"), "Unsupported kv_cache_dtype: FP8"),
    ("unknown-dtype-string-trailing-blank", set_(kv_cache_dtype="auto "), "Unsupported kv_cache_dtype: auto "),
    ("fp16-code-uint8-k-cache", to_dtype("k_cache", torch.uint8), "k_cache must be fp16"),
    ("bfloat16-code-uint8-k-cache", seq(set_(kv_cache_dtype="bfloat16"), to_dtype("k_cache", torch.uint8)),
     "k_cache must be fp16"),
    ("fp16-code-uint8-v-cache", to_dtype("v_cache", torch.uint8), "v_cache must be fp16"),
    ("fp16-code-fp32-tmp-out", to_dtype("tmp_out", torch.float32),
     "tmp_out must be fp16, or fp32 for E4M3 scalar decode"),
    ("e4m3-fp16-k-cache", seq(lambda a: use_code(a, "fp8_e4m3"), to_dtype("k_cache", torch.float16)),
     "fp8 k_cache must be stored as uint8"),
    ("e5m2-fp16-k-cache", seq(lambda a: use_code(a, "fp8_e5m2"), to_dtype("k_cache", torch.float16)),
     "fp8 k_cache must be stored as uint8"),
    ("e4m3-fp16-v-cache", seq(lambda a: use_code(a, "fp8"), to_dtype("v_cache", torch.float16)),
     "fp8 v_cache must be stored as uint8"),
    ("fp8-zero-k-scale", seq(lambda a: use_code(a, "fp8_e4m3"), set_(k_scale=0.0)), "fp8 k/v scales must be positive"),
    ("fp8-negative-v-scale", seq(lambda a: use_code(a, "fp8_e5m2"), set_(v_scale=-1.0)),
     "fp8 k/v scales must be positive"),
    ("fp8-nan-v-scale", seq(lambda a: use_code(a, "fp8_e4m3"), set_(v_scale=math.nan)),
     "fp8 k/v scales must be positive"),
    ("e5m2-fp32-tmp-out", lambda a: use_code(a, "fp8_e5m2", torch.float32),
     "tmp_out must be fp16, or fp32 for E4M3 scalar decode"),
    # Several faults of one cache encoding at once: the first check of the branch reports.
    ("e4m3-fp16-k-and-v-cache", seq(lambda a: use_code(a, "fp8_e4m3"), to_dtype("k_cache", torch.float16),
                                    to_dtype("v_cache", torch.float16)),
     "fp8 k_cache must be stored as uint8"),
    ("e4m3-fp16-v-cache-and-zero-scale", seq(lambda a: use_code(a, "fp8_e4m3"), to_dtype("v_cache", torch.float16),
                                             set_(k_scale=0.0)),
     "fp8 v_cache must be stored as uint8"),
    ("e5m2-zero-scale-and-fp32-tmp-out", seq(lambda a: use_code(a, "fp8_e5m2", torch.float32), set_(v_scale=0.0)),
     "fp8 k/v scales must be positive"),
    ("fp16-code-uint8-k-and-v-cache", seq(to_dtype("k_cache", torch.uint8), to_dtype("v_cache", torch.uint8)),
     "k_cache must be fp16"),
    ("e4m3-bf16-tmp-out", lambda a: use_code(a, "fp8_e4m3", torch.bfloat16),
     "tmp_out must be fp16, or fp32 for E4M3 scalar decode"),
    ("max-logits-fp16", to_dtype("max_logits", torch.float16), "max_logits must be fp32"),
    ("exp-sums-fp64", to_dtype("exp_sums", torch.float64), "exp_sums must be fp32"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "block_table must be int32"),
    ("seq-lens-int64", to_dtype("seq_lens", torch.int64), "seq_lens must be int32"),
    ("active-partitions-int64", to_dtype("active_num_partitions", torch.int64), "active_num_partitions must be int32"),
    ("q-rank-4", reshape("q", 2, 4, 1, 64), "q must have shape [B, H, D]"),
    ("k-cache-rank-3", reshape("k_cache", 4, 16, 128), "k_cache must have shape [num_blocks, block_size, H_kv, D]"),
    ("v-cache-rank-5", reshape("v_cache", 4, 16, 2, 64, 1), "v_cache must have shape [num_blocks, block_size, H_kv, D]"),
    ("block-table-rank-1", reshape("block_table", 4), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-rank-2", reshape("seq_lens", 2, 1), "seq_lens must have shape [B]"),
    ("tmp-out-rank-3", reshape("tmp_out", 3, 4, 128), "tmp_out must have shape [B_cap, H, P, D]"),
    ("max-logits-rank-2", reshape("max_logits", 3, 8), "max_logits must have shape [B_cap, H, P]"),
    ("exp-sums-rank-4", reshape("exp_sums", 3, 4, 2, 1), "exp_sums must have shape [B_cap, H, P]"),
    ("active-partitions-shape-1x1", reshape("active_num_partitions", 1, 1), "active_num_partitions must have shape [1]"),
    ("active-partitions-two-elements", reshape("active_num_partitions", 2), "active_num_partitions must have shape [1]"),
    ("q-last-dim-strided", change("q", last_dim_strided), "q last dim must be contiguous"),
    ("k-cache-last-dim-strided", change("k_cache", last_dim_strided), "k_cache last dim must be contiguous"),
    ("v-cache-last-dim-strided", change("v_cache", last_dim_strided), "v_cache last dim must be contiguous"),
    ("tmp-out-last-dim-strided", change("tmp_out", last_dim_strided), "tmp_out last dim must be contiguous"),
    ("block-table-rows-below-batch", reshape("block_table", 1, 2), "block_table batch size must cover q batch size"),
    ("seq-lens-below-batch", reshape("seq_lens", 1), "seq_lens batch size must cover q batch size"),
    ("tmp-out-batch-below-batch",
     seq(reshape("tmp_out", 1, 4, 2, 64), reshape("max_logits", 1, 4, 2), reshape("exp_sums", 1, 4, 2)),
     "tmp_out batch size must cover q batch size"),
    ("tmp-out-heads-differ", reshape("tmp_out", 3, 8, 2, 64), "tmp_out head dimension mismatch"),
    ("tmp-out-head-dim-differs", reshape("tmp_out", 3, 4, 2, 32), "tmp_out head_dim mismatch"),
    ("max-logits-batch-differs", reshape("max_logits", 4, 4, 2), "max_logits shape mismatch"),
    ("max-logits-partitions-differ", reshape("max_logits", 3, 4, 3), "max_logits shape mismatch"),
    ("exp-sums-shape-differs", reshape("exp_sums", 3, 4, 1), "exp_sums shape mismatch"),
    ("zero-kv-heads", reshape("k_cache", 4, 16, 0, 64), "num_heads_kv must be positive"),
    ("heads-not-multiple-of-kv-heads", reshape("k_cache", 4, 16, 3, 64), "num_heads_q must be divisible by num_heads_kv"),
    ("heads-not-multiple-of-kv-heads-and-head-dim-differs", reshape("k_cache", 4, 16, 3, 32),
     "num_heads_q must be divisible by num_heads_kv"),
    ("k-cache-head-dim-differs", reshape("k_cache", 4, 16, 2, 32), "k_cache head_dim mismatch"),
    ("v-cache-head-dim-differs", reshape("v_cache", 4, 16, 2, 32), "v_cache head_dim mismatch"),
    ("partition-size-128", set_(partition_size=128), "Unsupported decode partition_size: 128"),
    ("partition-size-2048", set_(partition_size=2048), "Unsupported decode partition_size: 2048"),
    ("launch-partitions-zero", set_(launch_num_partitions=0), "launch_num_partitions must be in (0, tmp_out.size(2)]"),
    ("launch-partitions-above-capacity", set_(launch_num_partitions=3),
     "launch_num_partitions must be in (0, tmp_out.size(2)]"),
    ("window-left-minus-2", set_(window_left=-2), "window sizes must be >= -1"),
    ("window-right-minus-2", set_(window_right=-2), "window sizes must be >= -1"),
    ("anchored-window-negative", set_(anchored_window=-1), "anchored_window must fit in a non-negative int32"),
    ("anchored-window-negative-with-anchors",
     seq(anchored, set_(anchored_window=-1)), "anchored_window must fit in a non-negative int32"),
    ("anchored-window-2-pow-31", seq(anchored, set_(anchored_window=2**31)),
     "anchored_window must fit in a non-negative int32"),
    ("anchors-without-window", seq(anchored, set_(anchored_window=0)),
     "anchor_lens and a positive anchored_window must be provided together"),
    ("window-without-anchors", set_(anchored_window=16),
     "anchor_lens and a positive anchored_window must be provided together"),
    ("anchors-not-on-device", seq(anchored, to_meta("anchor_lens")), "anchor_lens must be on CUDA"),
    ("anchors-not-on-device-int64", seq(anchored, to_dtype("anchor_lens", torch.int64), to_meta("anchor_lens")),
     "anchor_lens must be on CUDA"),
    ("anchors-int64", seq(anchored, to_dtype("anchor_lens", torch.int64)), "anchor_lens must be int32"),
    ("anchors-batch-plus-one", seq(anchored, reshape("anchor_lens", 3)), "anchor_lens must have shape [B]"),
    ("anchors-rank-2", seq(anchored, reshape("anchor_lens", 2, 1)), "anchor_lens must have shape [B]"),
    ("anchors-int64-batch-plus-one", seq(anchored, change("anchor_lens", lambda t: torch.zeros(3, dtype=torch.int64))),
     "anchor_lens must be int32"),
    ("anchors-batch-plus-one-strided",
     seq(anchored, change("anchor_lens", lambda t: torch.zeros(6, dtype=torch.int32)[::2])),
     "anchor_lens must have shape [B]"),
    ("anchors-strided", seq(anchored, change("anchor_lens", lambda t: torch.zeros(4, dtype=torch.int32)[::2])),
     "anchor_lens must be contiguous"),
    ("anchors-with-fp8-cache", seq(anchored, lambda a: use_code(a, "fp8_e5m2")),
     "anchored decode window requires an fp16 KV cache"),
    ("anchors-with-left-window", seq(anchored, set_(window_left=0)),
     "anchored decode window cannot be combined with sliding-window attention"),
    ("anchors-with-right-window", seq(anchored, set_(window_right=7)),
     "anchored decode window cannot be combined with sliding-window attention"),
    ("out-not-on-device", lambda a: a.update(out=torch.empty(2, 4, 64, dtype=torch.float16, device="meta")),
     "out must be on CUDA"),
    ("out-fp32", lambda a: a.update(out=torch.zeros(2, 4, 64)), "out must be fp16"),
    ("out-fp32-shape-differs", lambda a: a.update(out=torch.zeros(2, 4, 32)), "out must be fp16"),
    ("out-shape-differs", lambda a: a.update(out=torch.zeros(2, 4, 32, dtype=torch.float16)),
     "out must have same shape as q"),
    ("out-last-dim-strided", lambda a: a.update(out=last_dim_strided(torch.zeros(2, 4, 64, dtype=torch.float16))),
     "out last dim must be contiguous"),
    ("out-shape-differs-last-dim-strided",
     lambda a: a.update(out=last_dim_strided(torch.zeros(2, 4, 32, dtype=torch.float16))),
     "out must have same shape as q"),
    ("out-not-on-device-fp32", lambda a: a.update(out=torch.empty(2, 4, 64, device="meta")), "out must be on CUDA"),
    ("head-dim-48", lambda a: with_head_dim(a, 48), "Unsupported head_dim for paged decode: 48"),
    ("head-dim-32-with-output-given",
     seq(lambda a: with_head_dim(a, 32), lambda a: a.update(out=torch.zeros(2, 4, 32, dtype=torch.float16))),
     "Unsupported head_dim for paged decode: 32"),
]
DECODE_PAGED_BY_ID = {row[0]: row for row in DECODE_PAGED_CHECKS}


def decode_paged_message(mutations):
    args = decode_paged_arguments()
    for mutation in mutations:
        mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_decode_paged(tavrin, args)
    return str(error.value)


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in DECODE_PAGED_CHECKS])
def test_decode_paged_check_message(mutation, message):
    assert decode_paged_message([mutation]) == message


# Pairs (earlier check, later check) violated together: the earlier one reports. Together with the
# table above they pin the order of the checks.
DECODE_PAGED_ORDER_PAIRS = [
    ("q-not-on-device", "k-cache-not-on-device"),
    ("k-cache-not-on-device", "block-table-not-on-device"),
    ("block-table-not-on-device", "tmp-out-not-on-device"),
    ("exp-sums-not-on-device", "active-partitions-not-on-device"),
    ("active-partitions-not-on-device", "q-fp32"),
    ("q-fp32", "unknown-dtype-string"),
    ("unknown-dtype-string", "max-logits-fp16"),
    ("fp16-code-uint8-k-cache", "fp16-code-uint8-v-cache"),
    ("fp16-code-uint8-v-cache", "fp16-code-fp32-tmp-out"),
    ("fp16-code-fp32-tmp-out", "max-logits-fp16"),
    ("e4m3-fp16-k-cache", "max-logits-fp16"),
    ("fp8-zero-k-scale", "max-logits-fp16"),
    ("e5m2-fp32-tmp-out", "max-logits-fp16"),
    ("max-logits-fp16", "exp-sums-fp64"),
    ("exp-sums-fp64", "block-table-int64"),
    ("block-table-int64", "seq-lens-int64"),
    ("seq-lens-int64", "active-partitions-int64"),
    ("active-partitions-int64", "q-rank-4"),
    ("q-rank-4", "k-cache-rank-3"),
    ("k-cache-rank-3", "v-cache-rank-5"),
    ("v-cache-rank-5", "block-table-rank-1"),
    ("block-table-rank-1", "seq-lens-rank-2"),
    ("seq-lens-rank-2", "tmp-out-rank-3"),
    ("tmp-out-rank-3", "max-logits-rank-2"),
    ("max-logits-rank-2", "exp-sums-rank-4"),
    ("exp-sums-rank-4", "active-partitions-shape-1x1"),
    ("active-partitions-shape-1x1", "q-last-dim-strided"),
    ("q-last-dim-strided", "k-cache-last-dim-strided"),
    ("k-cache-last-dim-strided", "v-cache-last-dim-strided"),
    ("v-cache-last-dim-strided", "tmp-out-last-dim-strided"),
    ("tmp-out-last-dim-strided", "block-table-rows-below-batch"),
    ("block-table-rows-below-batch", "seq-lens-below-batch"),
    ("seq-lens-below-batch", "tmp-out-heads-differ"),
    ("tmp-out-heads-differ", "exp-sums-shape-differs"),
    ("seq-lens-below-batch", "tmp-out-batch-below-batch"),
    ("tmp-out-heads-differ", "max-logits-batch-differs"),
    ("tmp-out-head-dim-differs", "max-logits-batch-differs"),
    ("max-logits-partitions-differ", "exp-sums-shape-differs"),
    ("exp-sums-shape-differs", "k-cache-head-dim-differs"),
    ("max-logits-batch-differs", "exp-sums-shape-differs"),
    ("exp-sums-shape-differs", "heads-not-multiple-of-kv-heads"),
    ("exp-sums-shape-differs", "zero-kv-heads"),
    ("zero-kv-heads", "v-cache-head-dim-differs"),
    ("heads-not-multiple-of-kv-heads", "v-cache-head-dim-differs"),
    ("k-cache-head-dim-differs", "v-cache-head-dim-differs"),
    ("v-cache-head-dim-differs", "partition-size-128"),
    ("partition-size-128", "launch-partitions-zero"),
    ("partition-size-128", "window-left-minus-2"),
    ("partition-size-128", "anchors-with-left-window"),
    ("launch-partitions-zero", "window-left-minus-2"),
    ("window-left-minus-2", "anchored-window-negative"),
    ("window-left-minus-2", "anchors-without-window"),
    ("anchored-window-2-pow-31", "anchors-int64"),
    ("anchors-without-window", "out-fp32"),
    ("anchors-strided", "anchors-with-fp8-cache"),
    ("anchors-with-fp8-cache", "anchors-with-left-window"),
    ("anchors-with-left-window", "out-fp32"),
    ("out-not-on-device", "head-dim-48"),
    ("out-shape-differs", "head-dim-48"),
]


@pytest.mark.parametrize("earlier, later", DECODE_PAGED_ORDER_PAIRS, ids=[f"{a}-before-{b}" for a, b in DECODE_PAGED_ORDER_PAIRS])
def test_decode_paged_check_order(earlier, later):
    _, earlier_mutation, earlier_message = DECODE_PAGED_BY_ID[earlier]
    _, later_mutation, later_message = DECODE_PAGED_BY_ID[later]
    assert earlier_message != later_message
    assert decode_paged_message([later_mutation, earlier_mutation]) == earlier_message


# ---- decode_qk_scores_fwd --------------------------------------------------------------------

def use_qk_code(code):
    def mutate(args):
        args["kv_cache_dtype"] = code
        args["k_cache"] = args["k_cache"].to(torch.uint8 if code.startswith("fp8") else torch.float16)
    return mutate


QK_SCORES_CHECKS = [
    ("q-not-on-device", to_meta("q"), "q must be on CUDA"),
    ("k-cache-not-on-device", to_meta("k_cache"), "k_cache must be on CUDA"),
    ("block-table-not-on-device", to_meta("block_table"), "block_table and seq_lens must be on CUDA"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be on CUDA"),
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("unknown-dtype-string", set_(kv_cache_dtype="int8"), "Unsupported kv_cache_dtype: int8"),
    ("empty-dtype-string", set_(kv_cache_dtype=""), "Unsupported kv_cache_dtype: "),
    ("e5m2-fp16-k-cache", seq(use_qk_code("fp8_e5m2"), to_dtype("k_cache", torch.float16)),
     "fp8 k_cache must be stored as uint8"),
    ("e4m3-zero-k-scale", seq(use_qk_code("fp8_e4m3"), set_(k_scale=0.0)), "fp8 k scale must be positive"),
    ("e4m3-fp16-k-cache-and-zero-k-scale", seq(use_qk_code("fp8_e4m3"), to_dtype("k_cache", torch.float16),
                                               set_(k_scale=0.0)),
     "fp8 k_cache must be stored as uint8"),
    ("e4m3-nan-k-scale", seq(use_qk_code("fp8"), set_(k_scale=math.nan)), "fp8 k scale must be positive"),
    ("fp16-code-uint8-k-cache", to_dtype("k_cache", torch.uint8), "k_cache must be fp16"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "block_table must be int32"),
    ("seq-lens-int64", to_dtype("seq_lens", torch.int64), "seq_lens must be int32"),
    ("q-rank-2", reshape("q", 2, 256), "q must have shape [B, H, D]"),
    ("k-cache-rank-3", reshape("k_cache", 4, 16, 128), "k_cache must have shape [num_blocks, block_size, H_kv, D]"),
    ("block-table-rank-3", reshape("block_table", 2, 2, 1), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-rank-0", change("seq_lens", lambda t: torch.tensor(1, dtype=torch.int32)), "seq_lens must have shape [B]"),
    ("q-last-dim-strided", change("q", last_dim_strided), "q last dim must be contiguous"),
    ("k-cache-last-dim-strided", change("k_cache", last_dim_strided), "k_cache last dim must be contiguous"),
    ("block-table-rows-below-batch", reshape("block_table", 1, 2), "block_table batch size must cover q batch size"),
    ("seq-lens-below-batch", reshape("seq_lens", 1), "seq_lens batch size must cover q batch size"),
    ("zero-kv-heads", reshape("k_cache", 4, 16, 0, 64), "num_heads_kv must be positive"),
    ("heads-not-multiple-of-kv-heads", reshape("k_cache", 4, 16, 3, 64), "num_heads_q must be divisible by num_heads_kv"),
    ("heads-not-multiple-of-kv-heads-and-head-dim-differs", reshape("k_cache", 4, 16, 3, 32),
     "num_heads_q must be divisible by num_heads_kv"),
    ("k-cache-head-dim-differs", reshape("k_cache", 4, 16, 2, 32), "k_cache head_dim mismatch"),
    ("partition-size-128", set_(partition_size=128), "Unsupported decode partition_size: 128"),
    ("head-dim-48", lambda a: with_head_dim(a, 48), "Unsupported head_dim for paged decode: 48"),
]
QK_SCORES_BY_ID = {row[0]: row for row in QK_SCORES_CHECKS}


def qk_scores_message(mutations):
    args = qk_scores_arguments()
    for mutation in mutations:
        mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_qk_scores(tavrin, args)
    return str(error.value)


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in QK_SCORES_CHECKS])
def test_qk_scores_check_message(mutation, message):
    assert qk_scores_message([mutation]) == message


QK_SCORES_ORDER_PAIRS = [
    ("q-not-on-device", "k-cache-not-on-device"),
    ("k-cache-not-on-device", "block-table-not-on-device"),
    ("seq-lens-not-on-device", "q-fp32"),
    ("q-fp32", "unknown-dtype-string"),
    ("unknown-dtype-string", "block-table-int64"),
    ("e5m2-fp16-k-cache", "block-table-int64"),
    ("e4m3-zero-k-scale", "block-table-int64"),
    ("fp16-code-uint8-k-cache", "block-table-int64"),
    ("block-table-int64", "seq-lens-int64"),
    ("seq-lens-int64", "q-rank-2"),
    ("q-rank-2", "k-cache-rank-3"),
    ("k-cache-rank-3", "block-table-rank-3"),
    ("block-table-rank-3", "seq-lens-rank-0"),
    ("seq-lens-rank-0", "q-last-dim-strided"),
    ("q-last-dim-strided", "k-cache-last-dim-strided"),
    ("k-cache-last-dim-strided", "block-table-rows-below-batch"),
    ("block-table-rows-below-batch", "seq-lens-below-batch"),
    ("seq-lens-below-batch", "heads-not-multiple-of-kv-heads"),
    ("heads-not-multiple-of-kv-heads", "partition-size-128"),
    ("zero-kv-heads", "partition-size-128"),
    ("k-cache-head-dim-differs", "partition-size-128"),
    ("partition-size-128", "head-dim-48"),
]


@pytest.mark.parametrize("earlier, later", QK_SCORES_ORDER_PAIRS, ids=[f"{a}-before-{b}" for a, b in QK_SCORES_ORDER_PAIRS])
def test_qk_scores_check_order(earlier, later):
    _, earlier_mutation, earlier_message = QK_SCORES_BY_ID[earlier]
    _, later_mutation, later_message = QK_SCORES_BY_ID[later]
    assert earlier_message != later_message
    assert qk_scores_message([later_mutation, earlier_mutation]) == earlier_message


# ---- no capability gate, and what the entry does with valid arguments ------------------------

def small_decode_call(paged_cache_factory, workspace_factory, kv_cache_dtype="auto", kv_code=0, k_scale=1.0,
                      v_scale=1.0, out=None):
    cache = paged_cache_factory([40, 9], H=2, H_kv=1, D=64, block_size=16, kv_code=kv_code, seed=11)
    workspace = workspace_factory(2, 2, 1, 64)
    return tavrin.decode_paged_fwd(cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens,
                                   workspace.tmp_out, workspace.max_logits, workspace.exp_sums,
                                   workspace.active_num_partitions, 0.125, 256, 1, kv_cache_dtype, k_scale, v_scale,
                                   -1, -1, None, 0)


@pytest.mark.parametrize("major, minor", [(8, 0), (7, 5), (6, 0)], ids=["sm80", "sm75", "sm60"])
def test_decode_operators_have_no_capability_gate(paged_cache_factory, workspace_factory, major, minor):
    """The decode entries never ask for the compute capability; other devices fail only at launch,
    which the host layer does not model."""
    expected = small_decode_call(paged_cache_factory, workspace_factory)
    qk_expected = call_qk_scores(tavrin, qk_scores_arguments())
    gpu_host_layer.set_device_capability(major, minor)
    try:
        assert torch.equal(small_decode_call(paged_cache_factory, workspace_factory), expected)
        assert torch.equal(call_qk_scores(tavrin, qk_scores_arguments()), qk_expected)
    finally:
        gpu_host_layer.reset_device()


def test_given_out_is_the_tensor_returned(paged_cache_factory, workspace_factory):
    out = torch.full((2, 2, 64), 7.0, dtype=torch.float16)
    result = small_decode_call(paged_cache_factory, workspace_factory, out=out)
    assert result is out
    assert torch.equal(result, small_decode_call(paged_cache_factory, workspace_factory))


@pytest.mark.parametrize("kv_cache_dtype", ["float16", "bfloat16"])
def test_fp16_spellings_run_like_auto(paged_cache_factory, workspace_factory, kv_cache_dtype):
    expected = small_decode_call(paged_cache_factory, workspace_factory)
    assert torch.equal(small_decode_call(paged_cache_factory, workspace_factory, kv_cache_dtype), expected)


@pytest.mark.parametrize("k_scale, v_scale", [(0.0, 0.0), (-1.0, math.nan), (3.0, 0.25)],
                         ids=["zero", "negative-and-nan", "non-unit"])
def test_fp16_cache_ignores_scales(paged_cache_factory, workspace_factory, k_scale, v_scale):
    expected = small_decode_call(paged_cache_factory, workspace_factory)
    result = small_decode_call(paged_cache_factory, workspace_factory, k_scale=k_scale, v_scale=v_scale)
    assert torch.equal(result, expected)


@pytest.mark.parametrize("k_scale", [0.0, math.nan, -2.0], ids=["zero", "nan", "negative"])
def test_qk_scores_fp16_cache_ignores_k_scale(k_scale):
    args = qk_scores_arguments(seq_len=3)
    args["q"] = torch.randn(args["q"].shape).half()
    args["k_cache"] = torch.randn(args["k_cache"].shape).half()
    expected = call_qk_scores(tavrin, args)
    args["k_scale"] = k_scale
    assert torch.equal(call_qk_scores(tavrin, args), expected)


def test_qk_scores_fp8_accepts_infinite_k_scale():
    args = qk_scores_arguments(kv_cache_dtype="fp8_e4m3", seq_len=1)
    args["q"] = torch.ones(args["q"].shape, dtype=torch.float16)
    args["k_cache"] = torch.full(args["k_cache"].shape, 0x38, dtype=torch.uint8)  # E4M3 1.0
    args["k_scale"] = math.inf
    scores = call_qk_scores(tavrin, args)
    assert torch.all(scores[:, :, 0, 0] == math.inf)


# ---- a launch the runtime refuses --------------------------------------------------------------

@pytest.mark.parametrize("operator", ["decode_paged_fwd", "decode_qk_scores_fwd"])
def test_refused_launch_raises_the_cuda_error_string(operator):
    """65536 query heads exceed the grid's y limit: the runtime refuses the launch and the entry
    reports the pending error once, leaving none behind."""
    shape = dict(B=1, H=65536, H_kv=1, D=64, num_blocks=1, max_blocks=1)
    if operator == "decode_paged_fwd":
        args = decode_paged_arguments(B_cap=1, P=1, **shape)
        call = lambda: call_decode_paged(tavrin, args)  # noqa: E731
    else:
        args = qk_scores_arguments(**shape)
        call = lambda: call_qk_scores(tavrin, args)  # noqa: E731
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0

"""Argument checks of grouped_verify_paged_fwd: each message word for word, in the order the checks
run, the capability gate, the attribute calls, and the alignment the vector loads need."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, on_meta, reshape, seq, set_
from decode_entry_arguments import last_dim_strided

ORDER = ["q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "partial_out", "partial_lse", "softmax_scale",
         "kv_cache_dtype", "k_scale", "v_scale", "one_pass"]


def verify_arguments(batch=1, query=3, page=16, kv_cache_dtype="fp8_e5m2", one_pass=True):
    """A valid call (zeros): `batch` requests of `query` rows, 4 cache blocks of `page` slots."""
    qtile = 8 if query <= 8 else 16
    splits = 640 // qtile
    lead = () if batch == 1 else (batch,)
    return {
        "q": torch.zeros(batch * query, 6, 256, dtype=torch.float16),
        "k_cache": torch.zeros(4, page, 1, 256, dtype=torch.uint8),
        "v_cache": torch.zeros(4, page, 1, 256, dtype=torch.uint8),
        "out": None,
        "block_table": torch.zeros(batch, 2, dtype=torch.int32),
        "seq_lens": torch.full((batch,), query, dtype=torch.int32),
        "partial_out": torch.zeros(*lead, splits, qtile, 6, 256, dtype=torch.float16),
        "partial_lse": torch.zeros(*lead, splits, qtile, 6, dtype=torch.float32),
        "softmax_scale": 0.1,
        "kv_cache_dtype": kv_cache_dtype,
        "k_scale": 1.0,
        "v_scale": 1.0,
        "one_pass": one_pass,
    }


def call(arguments):
    return tavrin.grouped_verify_paged_fwd(*(arguments[name] for name in ORDER))


def message_of(arguments):
    with pytest.raises(RuntimeError) as error:
        call(arguments)
    return str(error.value)


def e4m3(query=8, one_pass=True):
    """The E4M3 encoding with `query` rows (the workspaces of the base call fit 8 rows too)."""
    def mutate(args):
        args.update(kv_cache_dtype="fp8_e4m3", one_pass=one_pass, q=torch.zeros(query, 6, 256, dtype=torch.float16))
    return mutate


def slot_stride(elements):
    """The cache with its slot stride widened to `elements` (a view into a larger allocation)."""
    def transform(t):
        big = torch.zeros(t.shape[0], t.shape[1], elements, dtype=t.dtype)
        return big[:, :, :256].unsqueeze(2)
    return transform


def non_contiguous(t):
    return torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)[..., ::2] if t.dim() else t


def transposed_rows(t):
    return t.transpose(0, 1).contiguous().transpose(0, 1)


MESSAGE_Q_K_V = "grouped verify q/K/V must be CUDA tensors"
MESSAGE_METADATA = "grouped verify metadata must be CUDA tensors"
MESSAGE_WORKSPACES = "grouped verify workspaces must be CUDA tensors"
MESSAGE_SHAPE_Q = "grouped verify q must have shape [batch * query, 6, 256]"
MESSAGE_QUERY = "grouped verify requires q1..q16 for B1 or request-major q8 for batches"
MESSAGE_KV_SHAPE = "grouped verify KV must have shape [blocks, page, 1, 256]"
MESSAGE_PARTIAL_OUT = "partial_out must be [splits, query, 6, 256] for B1 or [batch, splits, query, 6, 256]"
MESSAGE_PARTIAL_LSE = "partial_lse must be [splits, query, 6] for B1 or [batch, splits, query, 6]"
MESSAGE_SCALES = "grouped verify E5M2 K/V scales must be positive"
MESSAGE_OUT = "grouped verify out must be contiguous fp16 and q-shaped"

# (id, mutation of a valid call, exact message), in the order the checks run.
CHECKS = [
    ("q-not-on-device", change("q", on_meta), MESSAGE_Q_K_V),
    ("k-not-on-device", change("k_cache", on_meta), MESSAGE_Q_K_V),
    ("v-not-on-device", change("v_cache", on_meta), MESSAGE_Q_K_V),
    ("block-table-not-on-device", change("block_table", on_meta), MESSAGE_METADATA),
    ("seq-lens-not-on-device", change("seq_lens", on_meta), MESSAGE_METADATA),
    ("partial-out-not-on-device", change("partial_out", on_meta), MESSAGE_WORKSPACES),
    ("partial-lse-not-on-device", change("partial_lse", on_meta), MESSAGE_WORKSPACES),
    ("q-fp32", change("q", lambda t: t.float()), "grouped verify q must be fp16"),
    ("dtype-fp8", set_(kv_cache_dtype="fp8"), "grouped verify requires E5M2 or E4M3 KV"),
    ("dtype-auto", set_(kv_cache_dtype="auto"), "grouped verify requires E5M2 or E4M3 KV"),
    ("dtype-upper-case", set_(kv_cache_dtype="FP8_E5M2"), "grouped verify requires E5M2 or E4M3 KV"),
    ("e4m3-three-rows", e4m3(query=3), "E4M3 grouped verify requires q=8 and one_pass=true"),
    ("e4m3-sixteen-rows", e4m3(query=16), "E4M3 grouped verify requires q=8 and one_pass=true"),
    ("e4m3-two-pass", e4m3(one_pass=False), "E4M3 grouped verify requires q=8 and one_pass=true"),
    ("e4m3-q-without-rows", seq(e4m3(), set_(q=torch.zeros((), dtype=torch.float16))),
     "E4M3 grouped verify requires q=8 and one_pass=true"),
    ("e4m3-slot-stride-8", seq(e4m3(), change("k_cache", slot_stride(264))),
     "E4M3 grouped verify requires 16-byte-aligned KV strides"),
    ("e4m3-block-stride-8", seq(e4m3(), change("v_cache", lambda t: torch.zeros(4 * 16 * 256 + 8 * 4, dtype=t.dtype)
                                               .as_strided((4, 16, 1, 256), (16 * 256 + 8, 256, 256, 1)))),
     "E4M3 grouped verify requires 16-byte-aligned KV strides"),
    ("k-fp16", change("k_cache", lambda t: t.half()), "grouped verify FP8 cache must use uint8 storage"),
    ("v-int8", change("v_cache", lambda t: t.to(torch.int8)), "grouped verify FP8 cache must use uint8 storage"),
    ("block-table-int64", change("block_table", lambda t: t.long()), "grouped verify block_table/seq_lens must be int32"),
    ("seq-lens-int64", change("seq_lens", lambda t: t.long()), "grouped verify block_table/seq_lens must be int32"),
    ("partial-out-fp32", change("partial_out", lambda t: t.float()), "grouped verify workspaces must be fp16/fp32"),
    ("partial-lse-fp16", change("partial_lse", lambda t: t.half()), "grouped verify workspaces must be fp16/fp32"),
    ("block-table-1d", reshape("block_table", 2), "grouped verify block_table must have shape [batch, blocks]"),
    ("block-table-no-rows", reshape("block_table", 0, 2), "grouped verify block_table must have shape [batch, blocks]"),
    ("q-2d", reshape("q", 3, 1536), MESSAGE_SHAPE_Q),
    ("q-no-rows", reshape("q", 0, 6, 256), MESSAGE_SHAPE_Q),
    ("q-head-dim-128", reshape("q", 3, 6, 128), MESSAGE_SHAPE_Q),
    ("q-seven-heads", reshape("q", 3, 7, 256), MESSAGE_SHAPE_Q),
    ("q-rows-not-divisible", seq(reshape("q", 9, 6, 256), reshape("block_table", 2, 2)), MESSAGE_SHAPE_Q),
    ("q17-one-request", reshape("q", 17, 6, 256), MESSAGE_QUERY),
    ("q4-batch2", seq(reshape("q", 8, 6, 256), reshape("block_table", 2, 2)), MESSAGE_QUERY),
    ("e4m3-q8-batch2", seq(e4m3(), reshape("block_table", 2, 2)), MESSAGE_QUERY),
    ("k-3d", reshape("k_cache", 4, 16, 256), MESSAGE_KV_SHAPE),
    ("k-two-heads", seq(reshape("k_cache", 4, 16, 2, 256), reshape("v_cache", 4, 16, 2, 256)), MESSAGE_KV_SHAPE),
    ("k-head-dim-128", seq(reshape("k_cache", 4, 16, 1, 128), reshape("v_cache", 4, 16, 1, 128)), MESSAGE_KV_SHAPE),
    ("v-other-page", reshape("v_cache", 4, 32, 1, 256), MESSAGE_KV_SHAPE),
    ("page-0", seq(reshape("k_cache", 4, 0, 1, 256), reshape("v_cache", 4, 0, 1, 256)), MESSAGE_KV_SHAPE),
    ("seq-lens-too-long", reshape("seq_lens", 2), "grouped verify seq_lens must cover every request"),
    ("seq-lens-2d", reshape("seq_lens", 1, 1), "grouped verify seq_lens must cover every request"),
    ("q-non-contiguous", change("q", transposed_rows), "grouped verify q must be contiguous [M, H, D]"),
    ("block-table-non-contiguous", change("block_table", non_contiguous),
     "grouped verify metadata must be contiguous"),
    ("seq-lens-non-contiguous", seq(lambda args: args.update(verify_arguments(batch=2, query=8)),
                                    change("seq_lens", non_contiguous)), "grouped verify metadata must be contiguous"),
    ("k-head-dim-strided", change("k_cache", last_dim_strided), "grouped verify KV head dimension must be contiguous"),
    ("v-head-dim-strided", change("v_cache", last_dim_strided), "grouped verify KV head dimension must be contiguous"),
    ("partial-out-non-contiguous", change("partial_out", non_contiguous), "grouped verify workspaces must be contiguous"),
    ("partial-lse-non-contiguous", change("partial_lse", non_contiguous), "grouped verify workspaces must be contiguous"),
    ("partial-out-batch-lead-for-one-request", reshape("partial_out", 1, 80, 8, 6, 256), MESSAGE_PARTIAL_OUT),
    ("partial-out-query-not-tile", reshape("partial_out", 80, 3, 6, 256), MESSAGE_PARTIAL_OUT),
    ("partial-out-qtile-16-splits", reshape("partial_out", 40, 16, 6, 256), MESSAGE_PARTIAL_OUT),
    ("partial-lse-batch-lead", reshape("partial_lse", 1, 80, 8, 6), MESSAGE_PARTIAL_LSE),
    ("partial-lse-short", reshape("partial_lse", 79, 8, 6), MESSAGE_PARTIAL_LSE),
    ("k-scale-zero", set_(k_scale=0.0), MESSAGE_SCALES),
    ("k-scale-nan", set_(k_scale=math.nan), MESSAGE_SCALES),
    ("v-scale-negative", set_(v_scale=-1.0), MESSAGE_SCALES),
    ("e4m3-v-scale-zero", seq(e4m3(), set_(v_scale=0.0)), MESSAGE_SCALES),
    ("out-fp32", set_(out=torch.zeros(3, 6, 256)), MESSAGE_OUT),
    ("out-other-shape", set_(out=torch.zeros(4, 6, 256, dtype=torch.float16)), MESSAGE_OUT),
    ("out-non-contiguous", set_(out=transposed_rows(torch.zeros(3, 6, 256, dtype=torch.float16))), MESSAGE_OUT),
    ("out-not-on-device", set_(out=torch.zeros(3, 6, 256, dtype=torch.float16, device="meta")), MESSAGE_OUT),
]
CHECKS_BY_ID = {case[0]: case for case in CHECKS}


@pytest.mark.parametrize("case", CHECKS, ids=lambda c: c[0])
def test_check_messages(case):
    _, mutation, message = case
    arguments = verify_arguments()
    mutation(arguments)
    assert message_of(arguments) == message
    assert gpu_host_layer.launches() == []


# Pairs of checks failing at once (mutations of different arguments): the earlier message wins.
ORDER_PAIRS = [
    ("q-not-on-device", "block-table-not-on-device"), ("block-table-not-on-device", "partial-out-not-on-device"),
    ("partial-lse-not-on-device", "q-fp32"), ("q-fp32", "dtype-fp8"), ("dtype-fp8", "k-fp16"),
    ("e4m3-two-pass", "e4m3-slot-stride-8"), ("e4m3-block-stride-8", "k-fp16"), ("k-fp16", "block-table-int64"),
    ("seq-lens-int64", "partial-out-fp32"), ("partial-lse-fp16", "block-table-1d"), ("block-table-1d", "q-head-dim-128"),
    ("q-head-dim-128", "k-3d"), ("q17-one-request", "k-3d"), ("k-3d", "seq-lens-too-long"),
    ("seq-lens-too-long", "q-non-contiguous"), ("q-non-contiguous", "block-table-non-contiguous"),
    ("block-table-non-contiguous", "k-head-dim-strided"), ("v-head-dim-strided", "partial-out-non-contiguous"),
    ("partial-lse-non-contiguous", "partial-out-query-not-tile"), ("partial-out-query-not-tile", "partial-lse-short"),
    ("partial-lse-short", "k-scale-zero"), ("k-scale-nan", "out-fp32"),
]


@pytest.mark.parametrize("earlier, later", ORDER_PAIRS, ids=[f"{a}-before-{b}" for a, b in ORDER_PAIRS])
def test_check_order(earlier, later):
    arguments = verify_arguments()
    CHECKS_BY_ID[later][1](arguments)
    CHECKS_BY_ID[earlier][1](arguments)
    assert message_of(arguments) == CHECKS_BY_ID[earlier][2]


def test_low_rank_cache_gets_the_shape_message_under_e4m3():
    """The E4M3 stride check reads strides 0 and 1 only where they exist: a 1-D cache reaches the
    shape check instead of failing in the stride access."""
    arguments = verify_arguments(query=8, kv_cache_dtype="fp8_e4m3")
    arguments["k_cache"] = torch.zeros(256, dtype=torch.uint8)
    assert message_of(arguments) == MESSAGE_KV_SHAPE


@pytest.mark.parametrize("major, minor", [(7, 5), (7, 2), (8, 0)])
def test_other_devices_are_refused_after_every_argument_check(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    assert message_of(verify_arguments()) == "grouped verify prototype supports SM70 only"
    arguments = verify_arguments()
    arguments["k_scale"] = 0.0
    assert message_of(arguments) == MESSAGE_SCALES
    assert gpu_host_layer.launches() == []


def test_stream_is_taken_under_the_device_guard():
    call(verify_arguments())
    assert gpu_host_layer.stream_requests() == [True]


@pytest.mark.parametrize("earlier_calls,message", [
    (0, "Failed to set packed grouped-verifier shared memory: "),
    (1, "Failed to set packed grouped-verifier shared carveout: "),
], ids=["shared", "carveout"])
def test_failing_attribute_call_raises_before_any_launch_and_leaves_no_error(earlier_calls, message):
    gpu_host_layer.fail_next_attribute_call(1, skip=earlier_calls)
    assert message_of(verify_arguments()) == message + gpu_host_layer.error_string(1)
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0
    call(verify_arguments())  # nothing stays pending for the next call to report
    assert len(gpu_host_layer.launches()) == 2


def test_shared_memory_beyond_the_device_opt_in_is_refused_by_the_attribute_call():
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 48 * 1024)
    assert message_of(verify_arguments()) == (
        "Failed to set packed grouped-verifier shared memory: " + gpu_host_layer.error_string(1))


def test_refused_launch_reports_the_cuda_error_after_both_launches():
    """A device that takes at most 256 threads per block refuses both 512-thread launches; the
    combine is still attempted, and the pending error is reported once."""
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    with pytest.raises(RuntimeError) as error:
        call(verify_arguments())
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


# ---- alignment of the vector loads (checked after the operator's own checks) ---------------------------

def misaligned_by(t, elements):
    flat = torch.zeros(t.numel() + elements, dtype=t.dtype)
    return flat[elements:].view(t.shape)


ALIGNMENT_CASES = [
    ("q-data", change("q", lambda t: misaligned_by(t, 1)), "grouped verify q must be 16-byte aligned"),
    ("k-data", change("k_cache", lambda t: misaligned_by(t, 8)),
     "grouped verify KV data and block/slot strides must be 16-byte aligned"),
    ("v-slot-stride", change("v_cache", slot_stride(264)),
     "grouped verify KV data and block/slot strides must be 16-byte aligned"),
    ("e4m3-k-data", seq(e4m3(), change("k_cache", lambda t: misaligned_by(t, 4))),
     "grouped verify KV data and block/slot strides must be 16-byte aligned"),
]


@pytest.mark.parametrize("case", ALIGNMENT_CASES, ids=lambda c: c[0])
def test_misaligned_rows_are_refused(case):
    _, mutation, message = case
    arguments = verify_arguments()
    mutation(arguments)
    assert message_of(arguments) == message
    assert gpu_host_layer.launches() == []


def test_alignment_is_checked_after_the_capability_gate():
    arguments = verify_arguments()
    ALIGNMENT_CASES[0][1](arguments)
    gpu_host_layer.set_device_capability(7, 5)
    assert message_of(arguments) == "grouped verify prototype supports SM70 only"

"""grouped_e4m3_fp32_paged_fwd: E4M3 small-query attention with FP32 partials and a key count per
query row, against the FP64 reference; its workspaces split by split; its accuracy next to the
half-precision verification path; several KV heads; argument checks in order; and the guards
against lengths and block ids that point outside the cache."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, on_meta, reshape, seq, set_
from decode_entry_arguments import last_dim_strided
from grouped_fixtures import (
    HEAD_DIM,
    cache_codes,
    decoded,
    request_tokens,
    row_lengths_reference,
    split_count,
    split_key_ranges,
)
from reference import KV_FP8_E4M3

SCALE = 0.0625
ORDER = ["q", "k_cache", "v_cache", "out", "block_table", "query_lens", "numerator_ws", "maxsum_ws", "softmax_scale",
         "k_scale", "v_scale"]
NUMERATOR_SENTINEL = 777.0


def fp32_arguments(query_lens, batch=1, kv_heads=1, page=16, max_blocks=None, seed=0, slot_pad=0):
    """A call over random E4M3 caches: request b owns rows b * R / B ... of q and its own shuffled
    blocks. slot_pad widens the slot stride by that many codes (8 keeps it legal)."""
    generator = torch.Generator().manual_seed(seed)
    rows = len(query_lens)
    longest = max([1] + list(query_lens))
    max_blocks = max_blocks or -(-longest // page)
    num_blocks = batch * max_blocks + 1
    k_cache = cache_codes((num_blocks, page, kv_heads * HEAD_DIM + slot_pad), KV_FP8_E4M3, generator)
    v_cache = cache_codes((num_blocks, page, kv_heads * HEAD_DIM + slot_pad), KV_FP8_E4M3, generator)
    k_cache = k_cache[:, :, :kv_heads * HEAD_DIM].unflatten(2, (kv_heads, HEAD_DIM))
    v_cache = v_cache[:, :, :kv_heads * HEAD_DIM].unflatten(2, (kv_heads, HEAD_DIM))
    table = torch.randperm(num_blocks, generator=generator)[:batch * max_blocks].to(torch.int32).view(batch, max_blocks)
    lead = () if batch == 1 else (batch,)
    return {
        "q": torch.randn(rows, 6 * kv_heads, HEAD_DIM, generator=generator).to(torch.float16),
        "k_cache": k_cache,
        "v_cache": v_cache,
        "out": torch.full((rows, 6 * kv_heads, HEAD_DIM), 99.0, dtype=torch.float16),
        "block_table": table,
        "query_lens": torch.tensor(query_lens, dtype=torch.int32),
        "numerator_ws": torch.full((*lead, 80, 8, 6, 256), NUMERATOR_SENTINEL),
        "maxsum_ws": torch.full((*lead, 80, 8, 6, 2), NUMERATOR_SENTINEL),
        "softmax_scale": SCALE,
        "k_scale": 0.75,
        "v_scale": 1.5,
    }


def call(arguments):
    return tavrin.grouped_e4m3_fp32_paged_fwd(*(arguments[name] for name in ORDER))


def reference(arguments):
    a = arguments
    return row_lengths_reference(a["q"], a["k_cache"], a["v_cache"], a["block_table"], a["query_lens"],
                                 a["softmax_scale"], a["k_scale"], a["v_scale"])


# ---- results -----------------------------------------------------------------------------------------

# (id, query_lens, batch, KV heads, page, slot padding)
RESULT_CASES = [
    ("b1-lengths-5-to-8", [5, 6, 7, 8], 1, 1, 16, 0),
    ("b1-two-rows-one-empty", [0, 40], 1, 1, 16, 0),
    ("b1-eight-rows-mixed", [700, 1, 129, 0, 64, 650, 300, 2], 1, 1, 32, 0),
    ("b2-request-major", [100, 90, 80, 70, 60, 50, 40, 30, 5, 260, 0, 3, 8, 17, 33, 129], 2, 1, 16, 0),
    ("b3-two-kv-heads", [30] * 8 + [1] * 8 + [200, 100, 0, 0, 7, 8, 9, 10], 3, 2, 16, 0),
    ("slot-stride-8-byte-multiple", [90, 91, 92], 1, 1, 48, 8),
]


@pytest.mark.parametrize("case", RESULT_CASES, ids=lambda c: c[0])
def test_rows_attend_their_own_key_counts(case):
    _, lens, batch, kv_heads, page, pad = case
    arguments = fp32_arguments(lens, batch=batch, kv_heads=kv_heads, page=page, slot_pad=pad, seed=len(lens))
    result = call(arguments)
    assert result is arguments["out"]
    torch.testing.assert_close(result.to(torch.float64), reference(arguments), rtol=3e-3, atol=1e-3)
    empty = torch.tensor(lens) == 0
    assert bool((result[empty] == 0).all())


def test_two_kv_heads_equal_two_single_head_calls():
    arguments = fp32_arguments([50, 60, 70, 80, 90, 100], kv_heads=2, seed=3)
    both = call(arguments).clone()
    for head in range(2):
        single = dict(arguments)
        single["q"] = arguments["q"][:, 6 * head:6 * head + 6].contiguous()
        single["k_cache"] = arguments["k_cache"][:, :, head:head + 1]
        single["v_cache"] = arguments["v_cache"][:, :, head:head + 1]
        single["out"] = torch.empty_like(single["q"])
        assert torch.equal(call(single), both[:, 6 * head:6 * head + 6])


def test_workspaces_hold_unnormalised_fp32_numerators_and_max_sum_pairs():
    """Split s of a request holds, for every row, sum_k exp(score_k - m) v_scale v_k over the row's
    keys in the split's range (sized from the longest row), with m the split's maximum and the
    exponential sum beside it; FP32 throughout, so the tolerance is that of FP32."""
    lens = [300, 5, 129, 0]
    arguments = fp32_arguments(lens, seed=8)
    call(arguments)
    a = arguments
    keys, readable = request_tokens(decoded(a["k_cache"], KV_FP8_E4M3), a["block_table"], 0, 300)
    values, _ = request_tokens(decoded(a["v_cache"], KV_FP8_E4M3), a["block_table"], 0, 300)
    assert bool(readable.all())
    splits = split_count(300, 80)
    numerators, maxsum = a["numerator_ws"], a["maxsum_ws"]
    for s, (begin, end) in enumerate(split_key_ranges(300, splits)):
        for r, n in enumerate(lens):
            seen = range(begin, min(end, n))
            if len(seen) == 0:
                assert bool((numerators[s, r] == 0).all())
                assert bool((maxsum[s, r, :, 0] < -1e29).all())
                assert bool((maxsum[s, r, :, 1] == 0).all())
                continue
            scores = SCALE * a["k_scale"] * (a["q"][r].to(torch.float64) @ keys[begin:end][:len(seen)].T)
            top = scores.max(dim=-1).values
            weights = torch.exp(scores - top[:, None])
            torch.testing.assert_close(maxsum[s, r, :, 0].to(torch.float64), top, rtol=1e-5, atol=1e-5)
            torch.testing.assert_close(maxsum[s, r, :, 1].to(torch.float64), weights.sum(-1), rtol=1e-5, atol=1e-5)
            torch.testing.assert_close(numerators[s, r].to(torch.float64),
                                       a["v_scale"] * weights @ values[begin:end][:len(seen)], rtol=1e-4, atol=1e-4)
    assert bool((numerators[splits:] == NUMERATOR_SENTINEL).all())
    assert bool((numerators[:, len(lens):] == NUMERATOR_SENTINEL).all())


def test_fp32_partials_are_more_accurate_than_the_half_path():
    """The same eight draft rows through grouped verification (half partials) and through the FP32
    path (row i sees L - 8 + i + 1 keys, the causal rule of verification): against FP64 the FP32 path
    lands on the correctly rounded FP16 result far more often and errs less on average."""
    length = 1500
    lens = [length - 8 + i + 1 for i in range(8)]
    arguments = fp32_arguments(lens, seed=21)
    fp32 = call(arguments).to(torch.float64)
    expected = reference(arguments)
    a = arguments
    partial_out = torch.empty(80, 8, 6, 256, dtype=torch.float16)
    partial_lse = torch.empty(80, 8, 6)
    half = tavrin.grouped_verify_paged_fwd(a["q"], a["k_cache"], a["v_cache"], None, a["block_table"],
                                           torch.tensor([length], dtype=torch.int32), partial_out, partial_lse,
                                           SCALE, "fp8_e4m3", a["k_scale"], a["v_scale"], True).to(torch.float64)
    rounded = expected.to(torch.float16).to(torch.float64)
    fp32_exact = (fp32 == rounded).double().mean().item()
    half_exact = (half == rounded).double().mean().item()
    fp32_error = (fp32 - expected).abs().mean().item()
    half_error = (half - expected).abs().mean().item()
    assert fp32_exact > 0.9 and fp32_exact > half_exact + 0.1, (fp32_exact, half_exact)
    assert fp32_error < 0.75 * half_error, (fp32_error, half_error)


def test_misaligned_q_is_copied_not_refused():
    arguments = fp32_arguments([20, 30], seed=4)
    expected = call(arguments).clone()
    flat = torch.zeros(arguments["q"].numel() + 1, dtype=torch.float16)
    shifted = flat[1:].view(arguments["q"].shape)
    shifted.copy_(arguments["q"])
    arguments["q"] = shifted
    assert torch.equal(call(arguments), expected)


def test_precision_version():
    assert [tavrin.grouped_e4m3_fp32_precision_version() for _ in range(2)] == [6, 6]


# ---- lengths and block ids the caller controls -------------------------------------------------------------

@pytest.mark.parametrize("length", [33, 10**6, 2**31 - 1], ids=["one-past", "million", "int32-max"])
def test_lengths_beyond_the_block_table_are_clamped(length):
    """Two blocks of 16 address 32 keys: a longer row attends 32, whatever the rest of the cache holds."""
    arguments = fp32_arguments([32, 10], max_blocks=2, seed=5)
    expected = call(arguments).clone()
    arguments["query_lens"][0] = length
    assert torch.equal(call(arguments), expected)


def test_negative_lengths_give_zeros():
    arguments = fp32_arguments([-5, 20], seed=2)
    result = call(arguments)
    assert bool((result[0] == 0).all())
    torch.testing.assert_close(result[1].to(torch.float64), reference(
        dict(arguments, query_lens=torch.tensor([0, 20], dtype=torch.int32)))[1], rtol=3e-3, atol=1e-3)


def test_block_ids_outside_the_cache_are_never_read():
    arguments = fp32_arguments([70, 60, 50], seed=6)
    num_blocks = arguments["k_cache"].shape[0]
    arguments["block_table"][0, 1] = num_blocks
    arguments["block_table"][0, 3] = -1
    result = call(arguments)
    torch.testing.assert_close(result.to(torch.float64), reference(arguments), rtol=3e-3, atol=1e-3)


def test_a_failing_kv_head_view_leaves_the_earlier_heads_written():
    """With a head stride of 264 codes the second KV head's view starts 8 bytes off a 16-byte
    boundary: its own checks refuse it after the first head has been computed and copied."""
    arguments = fp32_arguments([40, 50], kv_heads=2, seed=7)
    arguments["k_cache"] = (torch.zeros(3, 16, 2 * 264, dtype=torch.uint8).unflatten(2, (2, 264))[..., :256])
    arguments["v_cache"] = arguments["k_cache"].clone()
    arguments["block_table"] = torch.tensor([[0, 1, 2, 0]], dtype=torch.int32)
    arguments["k_cache"][:] = 0x38  # E4M3 1.0
    with pytest.raises(RuntimeError) as error:
        call(arguments)
    assert str(error.value) == "E4M3 grouped KV requires aligned contiguous head dimension"
    out = arguments["out"]
    assert bool((out[:, 6:] == 99.0).all())
    assert not bool((out[:, :6] == 99.0).any())


@pytest.mark.parametrize("earlier_calls", [0, 1], ids=["shared", "carveout"])
def test_injected_attribute_failure_raises_the_cuda_error_and_launches_nothing(earlier_calls):
    arguments = fp32_arguments([40, 50], seed=3)
    gpu_host_layer.fail_next_attribute_call(1, skip=earlier_calls)
    with pytest.raises(RuntimeError) as error:
        call(arguments)
    assert str(error.value) == "CUDA error: " + gpu_host_layer.error_string(1)
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0
    torch.testing.assert_close(call(arguments).to(torch.float64), reference(arguments), rtol=3e-3, atol=1e-3)


# ---- argument checks ------------------------------------------------------------------------------------

def small_arguments():
    return fp32_arguments([3, 4], seed=1)


def non_contiguous(t):
    return torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)[..., ::2]


def transposed_rows(t):
    return t.transpose(0, 1).contiguous().transpose(0, 1)


def misaligned_by(t, elements):
    flat = torch.zeros(t.numel() + elements, dtype=t.dtype)
    return flat[elements:].view(t.shape)


def batch2(args):
    args.update(fp32_arguments([4] * 16, batch=2, seed=1))


Q = "E4M3 grouped FP32 requires CUDA FP16 Q [rows,6*Hkv,256]"
KV = "E4M3 grouped FP32 requires uint8 KV [pages,16-aligned-page,Hkv,256]"
ROWS = "E4M3 grouped FP32 requires q2..8/B1 or request-major q8/B2..16 and per-query int32 lengths"
OUT = "E4M3 grouped FP32 output must be contiguous FP16 and Q-shaped"
WORKSPACES = "E4M3 grouped FP32 requires request-major FP32 numerator and max/sum workspaces"
SCALES = "E4M3 grouped FP32 requires finite scale and positive finite KV scales"
DEVICE = "E4M3 grouped tensors must share device"
HEAD_DIM_MESSAGE = "E4M3 grouped KV requires aligned contiguous head dimension"
STRIDES = "E4M3 grouped KV strides must be multiples of 8"

CHECKS = [
    ("q-not-on-device", change("q", on_meta), Q),
    ("q-fp32", change("q", lambda t: t.float()), Q),
    ("q-non-contiguous", change("q", transposed_rows), Q),
    ("q-2d", reshape("q", 2, 1536), Q),
    ("q-one-row", seq(reshape("q", 1, 6, 256), reshape("query_lens", 1)), Q),
    ("q-no-heads", reshape("q", 2, 0, 256), Q),
    ("q-seven-heads", reshape("q", 2, 7, 256), Q),
    ("q-head-dim-128", reshape("q", 2, 6, 128), Q),
    ("k-3d", reshape("k_cache", 3, 16, 256), KV),
    ("k-two-heads-for-six", seq(reshape("k_cache", 3, 16, 2, 256), reshape("v_cache", 3, 16, 2, 256)), KV),
    ("k-head-dim-128", reshape("k_cache", 3, 16, 1, 128), KV),
    ("page-8", seq(reshape("k_cache", 3, 8, 1, 256), reshape("v_cache", 3, 8, 1, 256)), KV),
    ("page-0", seq(reshape("k_cache", 3, 0, 1, 256), reshape("v_cache", 3, 0, 1, 256)), KV),
    ("k-fp16", change("k_cache", lambda t: t.half()), KV),
    ("v-fp16", change("v_cache", lambda t: t.half()), KV),
    ("v-other-sizes", reshape("v_cache", 4, 16, 1, 256), KV),
    ("table-1d", reshape("block_table", 2), ROWS),
    ("table-no-requests", reshape("block_table", 0, 2), ROWS),
    ("table-17-requests", reshape("block_table", 17, 2), ROWS),
    ("table-non-contiguous", set_(block_table=torch.zeros(1, 4, dtype=torch.int32)[:, ::2]), ROWS),
    ("table-int64", change("block_table", lambda t: t.long()), ROWS),
    ("table-no-columns", reshape("block_table", 1, 0), ROWS),
    ("table-beyond-266240-keys", reshape("block_table", 1, 16641), ROWS),
    ("b1-nine-rows", seq(reshape("q", 9, 6, 256), reshape("query_lens", 9), reshape("out", 9, 6, 256)), ROWS),
    ("b2-eight-rows", reshape("block_table", 2, 2), ROWS),
    ("rows-not-multiple-of-batch", seq(reshape("q", 3, 6, 256), reshape("query_lens", 3), reshape("block_table", 2, 2)),
     ROWS),
    ("lens-2d", reshape("query_lens", 2, 1), ROWS),
    ("lens-short", reshape("query_lens", 1), ROWS),
    ("lens-int64", change("query_lens", lambda t: t.long()), ROWS),
    ("lens-non-contiguous", change("query_lens", non_contiguous), ROWS),
    ("out-fp32", change("out", lambda t: t.float()), OUT),
    ("out-other-shape", reshape("out", 3, 6, 256), OUT),
    ("out-non-contiguous", change("out", transposed_rows), OUT),
    ("numerator-batch-lead-for-one-request", reshape("numerator_ws", 1, 80, 8, 6, 256), WORKSPACES),
    ("maxsum-short", reshape("maxsum_ws", 80, 8, 6, 1), WORKSPACES),
    ("numerator-fp16", change("numerator_ws", lambda t: t.half()), WORKSPACES),
    ("maxsum-non-contiguous", change("maxsum_ws", non_contiguous), WORKSPACES),
    ("b2-workspaces-without-lead", seq(batch2, reshape("numerator_ws", 80, 8, 6, 256)), WORKSPACES),
    ("scale-nan", set_(softmax_scale=math.nan), SCALES),
    ("scale-inf", set_(softmax_scale=math.inf), SCALES),
    ("k-scale-inf", set_(k_scale=math.inf), SCALES),
    ("k-scale-zero", set_(k_scale=0.0), SCALES),
    ("v-scale-negative", set_(v_scale=-1.0), SCALES),
    ("k-on-other-device", change("k_cache", on_meta), DEVICE),
    ("out-on-other-device", change("out", on_meta), DEVICE),
    ("maxsum-on-other-device", change("maxsum_ws", on_meta), DEVICE),
    ("k-head-dim-strided", change("k_cache", last_dim_strided), HEAD_DIM_MESSAGE),
    ("k-data-misaligned", change("k_cache", lambda t: misaligned_by(t, 8)), HEAD_DIM_MESSAGE),
    ("k-slot-stride-260", change("k_cache", lambda t: torch.zeros(t.shape[0], 16, 260, dtype=t.dtype)[..., :256]
                                 .unsqueeze(2)), STRIDES),
    ("v-data-misaligned", change("v_cache", lambda t: misaligned_by(t, 4)), HEAD_DIM_MESSAGE),
    ("v-block-stride-4100", change("v_cache", lambda t: torch.zeros(t.shape[0] * 4100, dtype=t.dtype)
                                   .as_strided((t.shape[0], 16, 1, 256), (4100, 256, 256, 1))), STRIDES),
]
CHECKS_BY_ID = {case[0]: case for case in CHECKS}


def message_of(arguments):
    with pytest.raises(RuntimeError) as error:
        call(arguments)
    return str(error.value)


@pytest.mark.parametrize("case", CHECKS, ids=lambda c: c[0])
def test_check_messages(case):
    _, mutation, message = case
    arguments = small_arguments()
    mutation(arguments)
    assert message_of(arguments) == message
    assert gpu_host_layer.launches() == []


ORDER_PAIRS = [
    ("q-fp32", "k-fp16"), ("k-fp16", "table-int64"), ("table-int64", "out-fp32"), ("lens-int64", "out-fp32"),
    ("out-fp32", "numerator-fp16"), ("numerator-fp16", "k-scale-zero"), ("scale-nan", "k-on-other-device"),
    ("out-on-other-device", "k-head-dim-strided"), ("k-slot-stride-260", "v-data-misaligned"),
    ("k-on-other-device", "out-on-other-device"),
]


@pytest.mark.parametrize("earlier, later", ORDER_PAIRS, ids=[f"{a}-before-{b}" for a, b in ORDER_PAIRS])
def test_check_order(earlier, later):
    arguments = small_arguments()
    CHECKS_BY_ID[later][1](arguments)
    CHECKS_BY_ID[earlier][1](arguments)
    assert message_of(arguments) == CHECKS_BY_ID[earlier][2]


@pytest.mark.parametrize("major, minor", [(7, 5), (7, 2)])
def test_other_devices_are_refused_after_the_argument_checks(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    assert message_of(small_arguments()) == "E4M3 grouped FP32 supports SM70 only"
    arguments = small_arguments()
    arguments["v_cache"] = last_dim_strided(arguments["v_cache"])
    assert message_of(arguments) == HEAD_DIM_MESSAGE


def test_instances_geometry_and_attributes():
    arguments = fp32_arguments([4] * 16, batch=2, seed=1)
    call(arguments)
    partial, combine = gpu_host_layer.launches()
    assert partial["kernel"] == ("tavrin::flash_attention_grouped_verify_e5m2_partial_kernel"
                                 "<8, false, 0, false, false, false, 1, false, float, true, true>")
    assert (partial["grid"], partial["block"], partial["smem"]) == ((1, 80, 2), (512, 1, 1), 56832)
    assert combine["kernel"] == "tavrin::flash_attention_grouped_verify_e5m2_combine_kernel<8, false, float, true>"
    assert (combine["grid"], combine["block"], combine["smem"]) == ((8, 6, 2), (512, 1, 1), 0)


def test_failing_attribute_call_raises_the_cuda_error():
    gpu_host_layer.fail_next_attribute_call(1)
    assert message_of(small_arguments()) == "CUDA error: " + gpu_host_layer.error_string(1)
    assert gpu_host_layer.launches() == []

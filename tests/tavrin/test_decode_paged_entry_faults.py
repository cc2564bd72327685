"""Entry-side behaviour of decode_paged_fwd and decode_qk_scores_fwd beyond the operator's own check
list: empty batches return without a launch, and layouts that would let the kernels read or write
outside a tensor are refused, while the layouts the kernels can serve are accepted."""

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, seq
from decode_entry_arguments import (
    call_decode_paged,
    call_qk_scores,
    decode_paged_arguments,
    qk_scores_arguments,
)
from reference import KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, paged_decode_reference

# ---- the stream is the one of q's device ------------------------------------------------------

@pytest.mark.parametrize("operator", ["decode_paged_fwd", "decode_qk_scores_fwd"])
def test_stream_is_taken_under_the_device_guard(operator):
    """The current stream is read once, after the guard has switched to q's device, so work is
    queued on that device's stream and not on the caller's current device's."""
    if operator == "decode_paged_fwd":
        call_decode_paged(tavrin, decode_paged_arguments())
    else:
        call_qk_scores(tavrin, qk_scores_arguments())
    assert gpu_host_layer.stream_requests() == [True]
    assert len(gpu_host_layer.launches()) >= 1


# ---- empty work returns without a launch -----------------------------------------------------

EMPTY_DECODE_CASES = [
    pytest.param(dict(B=0), id="zero-sequences"),
    pytest.param(dict(B=0, B_cap=0), id="zero-sequences-empty-workspace"),
    pytest.param(dict(H=0), id="zero-heads"),
]


@pytest.mark.parametrize("shape", EMPTY_DECODE_CASES)
@pytest.mark.parametrize("out_given", [False, True], ids=["out-allocated", "out-given"])
def test_decode_paged_empty_output_without_launch(shape, out_given):
    args = decode_paged_arguments(**shape)
    if out_given:
        args["out"] = torch.empty_like(args["q"])
    out = call_decode_paged(tavrin, args)
    assert out.shape == args["q"].shape and out.dtype == torch.float16
    if out_given:
        assert out is args["out"]
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_decode_paged_empty_batch_still_checks_head_dim():
    args = decode_paged_arguments(B=0, D=48)
    with pytest.raises(RuntimeError) as error:
        call_decode_paged(tavrin, args)
    assert str(error.value) == "Unsupported head_dim for paged decode: 48"


EMPTY_QK_CASES = [
    pytest.param(dict(B=0), (0, 4, 1, 256), id="zero-sequences"),
    pytest.param(dict(H=0), (2, 0, 1, 256), id="zero-heads"),
    pytest.param(dict(max_blocks=0), (2, 4, 0, 256), id="block-table-without-columns"),
    pytest.param(dict(block_size=0), (2, 4, 0, 256), id="zero-block-size"),
]


@pytest.mark.parametrize("shape, scores_shape", EMPTY_QK_CASES)
def test_qk_scores_empty_result_without_launch(shape, scores_shape):
    scores = call_qk_scores(tavrin, qk_scores_arguments(**shape))
    assert tuple(scores.shape) == scores_shape and scores.dtype == torch.float32
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_qk_scores_partition_count_of_huge_table_does_not_overflow():
    """A block table capacity beyond int32 (65536 * 65536 tokens) saturates at the int32 maximum
    instead of wrapping; no heads keep the result empty."""
    args = qk_scores_arguments(B=1, H=0, H_kv=1, D=64, block_size=65536, num_blocks=0, max_blocks=65536,
                               seq_len=0, partition_size=1024)
    scores = call_qk_scores(tavrin, args)
    assert tuple(scores.shape) == (1, 0, (2**31 - 1 + 1023) // 1024, 1024)
    assert gpu_host_layer.launches() == []


# ---- layouts refused ---------------------------------------------------------------------------

def misaligned(tensor):
    """Same sizes, strides and dtype, but the data starts one element past an aligned address."""
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def odd_slot_stride(tensor):
    """Same sizes and dtype, slot stride (dim 1) odd."""
    nb, bs, hkv, d = tensor.shape
    row = hkv * d + 1
    return torch.zeros(nb * bs * row, dtype=tensor.dtype).as_strided((nb, bs, hkv, d), (bs * row, row, d, 1))


def odd_head_stride(tensor):
    nb, bs, hkv, d = tensor.shape
    return torch.zeros(nb, bs, hkv, d + 1, dtype=tensor.dtype)[..., :d]


def odd_block_stride(tensor):
    nb, bs, hkv, d = tensor.shape
    per_block = bs * hkv * d + 1
    return torch.zeros(nb * per_block, dtype=tensor.dtype).as_strided((nb, bs, hkv, d), (per_block, hkv * d, d, 1))


def expanded_rows(tensor):
    """A block table whose rows all alias one row (row stride 0)."""
    return tensor[:1].expand(tensor.shape[0], tensor.shape[1])


def column_slice(tensor):
    wide = torch.zeros(tensor.shape[0], 2 * tensor.shape[1], dtype=tensor.dtype)
    return wide[:, ::2]


def strided_vector(tensor):
    return torch.zeros(2 * tensor.shape[0], dtype=tensor.dtype)[::2]


def transposed_layout(tensor):
    """Same sizes, heads outermost in memory."""
    b, h, p = tensor.shape
    return torch.zeros(h, b, p, dtype=tensor.dtype).transpose(0, 1)



def fp8(code):
    def mutate(args):
        args["kv_cache_dtype"] = code
        args["k_cache"] = args["k_cache"].to(torch.uint8)
        args["v_cache"] = args["v_cache"].to(torch.uint8)
    return mutate



DECODE_LAYOUT_REFUSALS = [
    ("v-cache-more-blocks", change("v_cache", lambda t: torch.zeros(5, *t.shape[1:], dtype=t.dtype)),
     "v_cache must have the same shape as k_cache"),
    ("v-cache-smaller-block-size", change("v_cache", lambda t: torch.zeros(4, 8, 2, 64, dtype=t.dtype)),
     "v_cache must have the same shape as k_cache"),
    ("v-cache-fewer-kv-heads", change("v_cache", lambda t: torch.zeros(4, 16, 1, 64, dtype=t.dtype)),
     "v_cache must have the same shape as k_cache"),
    ("block-table-rows-aliased", change("block_table", expanded_rows), "block_table must be contiguous"),
    ("block-table-column-slice", change("block_table", column_slice), "block_table must be contiguous"),
    ("seq-lens-strided", change("seq_lens", strided_vector), "seq_lens must be contiguous"),
    ("max-logits-partitions-strided",
     seq(change("max_logits", lambda t: torch.zeros(3, 4, 4)[:, :, ::2]),
         change("exp_sums", lambda t: torch.zeros(3, 4, 4)[:, :, ::2])),
     "max_logits last dim must be contiguous"),
    ("exp-sums-other-layout", change("exp_sums", transposed_layout), "exp_sums must have the same strides as max_logits"),
    ("max-logits-other-layout", change("max_logits", transposed_layout),
     "exp_sums must have the same strides as max_logits"),
    ("fp16-k-cache-misaligned", change("k_cache", misaligned), "k_cache data must be aligned to 2 elements"),
    ("e5m2-k-cache-misaligned", seq(fp8("fp8_e5m2"), change("k_cache", misaligned)),
     "k_cache data must be aligned to 2 elements"),
    ("fp16-k-cache-odd-head-stride", change("k_cache", odd_head_stride),
     "k_cache block, slot and head strides must be even"),
    ("fp16-k-cache-odd-slot-stride", change("k_cache", odd_slot_stride),
     "k_cache block, slot and head strides must be even"),
    ("e5m2-k-cache-odd-block-stride", seq(fp8("fp8_e5m2"), change("k_cache", odd_block_stride)),
     "k_cache block, slot and head strides must be even"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in DECODE_LAYOUT_REFUSALS])
def test_decode_paged_refuses_layout(mutation, message):
    args = decode_paged_arguments()
    mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_decode_paged(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("layout", ["v-cache-more-blocks", "block-table-rows-aliased", "exp-sums-other-layout",
                                    "fp16-k-cache-misaligned"])
@pytest.mark.parametrize("arguments,message", [
    (lambda: dict(decode_paged_arguments(), out=torch.zeros(2, 4, 64)), "out must be fp16"),
    (lambda: decode_paged_arguments(D=48), "Unsupported head_dim for paged decode: 48"),
], ids=["out-fp32", "head-dim-48"])
def test_layout_checks_follow_every_check_of_the_operator(layout, arguments, message):
    """A layout refusal comes after the operator's own checks, the head dimension's included."""
    args = arguments()
    layout_mutation = {row[0]: row[1] for row in DECODE_LAYOUT_REFUSALS}[layout]
    layout_mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_decode_paged(tavrin, args)
    assert str(error.value) == message


QK_LAYOUT_REFUSALS = [
    ("block-table-rows-aliased", change("block_table", expanded_rows), "block_table must be contiguous"),
    ("seq-lens-strided", change("seq_lens", strided_vector), "seq_lens must be contiguous"),
    ("fp16-k-cache-misaligned", change("k_cache", misaligned), "k_cache data must be aligned to 2 elements"),
    ("e5m2-k-cache-odd-slot-stride",
     seq(lambda a: a.update(kv_cache_dtype="fp8_e5m2"), change("k_cache", lambda t: t.to(torch.uint8)),
         change("k_cache", odd_slot_stride)),
     "k_cache block, slot and head strides must be even"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in QK_LAYOUT_REFUSALS])
def test_qk_scores_refuses_layout(mutation, message):
    args = qk_scores_arguments()
    mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_qk_scores(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("layout", ["block-table-rows-aliased", "fp16-k-cache-misaligned"])
def test_qk_scores_layout_checks_follow_the_head_dim_check(layout):
    args = qk_scores_arguments(D=48)
    {row[0]: row[1] for row in QK_LAYOUT_REFUSALS}[layout](args)
    with pytest.raises(RuntimeError) as error:
        call_qk_scores(tavrin, args)
    assert str(error.value) == "Unsupported head_dim for paged decode: 48"


# ---- layouts accepted --------------------------------------------------------------------------

def copy_into(tensor, layout):
    """`tensor`'s values in a tensor with `layout`'s strides and alignment."""
    layout.copy_(tensor)
    return layout


ACCEPTED_LAYOUTS = [
    # (id, kv_code, transform of k_cache, transform of v_cache)
    pytest.param(KV_FP8_E4M3, misaligned, odd_head_stride, id="e4m3-keys-misaligned-values-odd-stride"),
    pytest.param(KV_FP8_E4M3, odd_slot_stride, misaligned, id="e4m3-keys-odd-slot-stride"),
    pytest.param(KV_FP16, None, misaligned, id="fp16-values-misaligned"),
    pytest.param(KV_FP8_E5M2, None, odd_block_stride, id="e5m2-values-odd-block-stride"),
]


@pytest.mark.parametrize("kv_code, k_layout, v_layout", ACCEPTED_LAYOUTS)
def test_decode_paged_serves_element_aligned_layouts(paged_cache_factory, workspace_factory, kv_code, k_layout,
                                                     v_layout):
    """Keys read one element at a time (E4M3) and values of any code need element alignment only."""
    cache = paged_cache_factory([37, 5], H=2, H_kv=1, D=64, block_size=16, kv_code=kv_code, seed=3)
    k_cache = cache.k_cache if k_layout is None else copy_into(cache.k_cache, k_layout(cache.k_cache))
    v_cache = cache.v_cache if v_layout is None else copy_into(cache.v_cache, v_layout(cache.v_cache))
    workspace = workspace_factory(2, 2, 1, 64)
    code_string = {KV_FP16: "auto", KV_FP8_E4M3: "fp8_e4m3", KV_FP8_E5M2: "fp8_e5m2"}[kv_code]
    out = tavrin.decode_paged_fwd(cache.q, k_cache, v_cache, None, cache.block_table, cache.seq_lens,
                                  workspace.tmp_out, workspace.max_logits, workspace.exp_sums,
                                  workspace.active_num_partitions, 0.125, 256, 1, code_string, 0.5, 2.0, -1, -1,
                                  None, 0)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      0.125, kv_code, 0.5, 2.0)
    torch.testing.assert_close(out.double(), expected, atol=2e-3, rtol=2e-3)


@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2], ids=["fp16", "e4m3", "e5m2"])
@pytest.mark.parametrize("D", [64, 128, 256])
def test_values_read_a_vector_or_an_element_at_a_time_give_the_same_bits(paged_cache_factory, workspace_factory,
                                                                          kv_code, D):
    """Value rows aligned for the output loop's vector loads take them; rows aligned only to an element
    take one element per load. Each element adds its tokens in the same order either way."""
    cache = paged_cache_factory([300, 45, 8], H=4, H_kv=2, D=D, block_size=16, kv_code=kv_code, seed=D)
    code_string = {KV_FP16: "auto", KV_FP8_E4M3: "fp8_e4m3", KV_FP8_E5M2: "fp8_e5m2"}[kv_code]
    results = []
    for v_cache in (cache.v_cache, copy_into(cache.v_cache, misaligned(cache.v_cache))):
        workspace = workspace_factory(3, 4, 2, D)
        out = tavrin.decode_paged_fwd(cache.q, cache.k_cache, v_cache, None, cache.block_table, cache.seq_lens,
                                      workspace.tmp_out, workspace.max_logits, workspace.exp_sums,
                                      workspace.active_num_partitions, 0.125, 256, 2, code_string, 0.5, 2.0, -1, -1,
                                      None, 0)
        results.append((out, workspace.tmp_out))
    assert torch.equal(results[0][0].view(torch.int16), results[1][0].view(torch.int16))
    assert torch.equal(results[0][1].view(torch.int16), results[1][1].view(torch.int16))


def test_decode_paged_accepts_shared_padded_statistics_layout(paged_cache_factory):
    """max_logits and exp_sums with one padded layout, and unit dimensions with arbitrary strides."""
    cache = paged_cache_factory([20], H=2, H_kv=2, D=64, block_size=16, seed=5)
    tmp_out = torch.zeros(1, 2, 2, 64, dtype=torch.float16)
    max_logits = torch.zeros(1, 4, 5)[:, ::2, :2]
    exp_sums = torch.zeros(1, 4, 5)[:, ::2, :2].as_strided((1, 2, 2), (999, 10, 1))
    assert exp_sums.stride(0) != max_logits.stride(0)  # the batch stride of a single row is never used
    out = tavrin.decode_paged_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table, cache.seq_lens,
                                  tmp_out, max_logits, exp_sums, torch.zeros(1, dtype=torch.int32), 0.125, 256, 2,
                                  "auto", 1.0, 1.0, -1, -1, None, 0)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, 0.125)
    torch.testing.assert_close(out.double(), expected, atol=2e-3, rtol=2e-3)

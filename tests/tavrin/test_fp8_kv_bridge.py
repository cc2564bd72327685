"""fp8_e4m3_paged_kv_to_fp16 and fp8_e5m2_paged_kv_to_fp16: expansion of a paged FP8 cache into an FP16
paged workspace in which sequence b owns a fixed run of output blocks.

- every one of the 256 codes of both formats, with unit scales (E5M2 as exact byte shifts) and
  others, bit for bit against the FP64 reference;
- input and output pages of different sizes, shuffled block tables, strided tensors; tokens below
  the length decoded, up to the next multiple of 16 zeroed, later ones untouched;
- block ids outside the cache and lengths beyond the block table never leave the tensors;
- every check message in order, no capability gate, k_cache's device guard and refused launches.
"""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from prefill_arguments import (
    FP8_BRIDGE_ORDER,
    call_fp8_bridge,
    fp8_bridge_arguments,
)
from reference import KV_FP8_E4M3, KV_FP8_E5M2, fp8_expansion_reference

FORMATS = {"e4m3": KV_FP8_E4M3, "e5m2": KV_FP8_E5M2}
SENTINEL = 1234.0


def expand(fmt, k_cache, v_cache, block_table, seq_lens, k_out, v_out, k_scale=1.0, v_scale=1.0):
    arguments = dict(k_cache=k_cache, v_cache=v_cache, block_table=block_table, seq_lens=seq_lens, k_out=k_out,
                     v_out=v_out, k_scale=k_scale, v_scale=v_scale)
    assert call_fp8_bridge(tavrin, fmt, arguments) is None


def assert_same_bits(got, expected):
    """Equal FP16 tensors, NaN where the other is NaN, every other value to the bit (-0 is not +0)."""
    nan = torch.isnan(expected)
    assert torch.equal(torch.isnan(got), nan)
    assert torch.equal(got.view(torch.int16)[~nan], expected.view(torch.int16)[~nan])


def check_against_reference(fmt, k_cache, v_cache, block_table, seq_lens, k_out, v_out, k_scale, v_scale):
    expected = fp8_expansion_reference(k_cache, v_cache, block_table, seq_lens, k_out, v_out, FORMATS[fmt],
                                       k_scale, v_scale)
    expand(fmt, k_cache, v_cache, block_table, seq_lens, k_out, v_out, k_scale, v_scale)
    assert_same_bits(k_out, expected[0])
    assert_same_bits(v_out, expected[1])


# ---- every code -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("k_scale, v_scale, unit", [(1.0, 1.0, True), (0.5, 3.0, False), (1.0, 0.0625, False),
                                                    (1.5, 1.0, False)],
                         ids=["unit", "half-and-three", "k-unit-only", "v-unit-only"])
@pytest.mark.parametrize("fmt", ["e4m3", "e5m2"])
def test_every_code_decodes_as_the_reference(fmt, k_scale, v_scale, unit):
    codes = torch.arange(256, dtype=torch.uint8)
    # One sequence of 32 tokens x 8 elements: keys hold every code once, values every code reversed.
    k_cache = codes.repeat(1).view(1, 32, 1, 8)
    v_cache = codes.flip(0).view(1, 32, 1, 8)
    block_table = torch.zeros(1, 1, dtype=torch.int32)
    seq_lens = torch.tensor([32], dtype=torch.int32)
    k_out = torch.full((1, 32, 1, 8), SENTINEL, dtype=torch.float16)
    v_out = k_out.clone()
    check_against_reference(fmt, k_cache, v_cache, block_table, seq_lens, k_out, v_out, k_scale, v_scale)
    (launch,) = gpu_host_layer.launches()
    assert launch["kernel"].endswith(f"fp8_paged_kv_to_fp16_kernel<{FORMATS[fmt]}, {'true' if unit else 'false'}>")
    assert launch["grid"] == (1, 1, 1) and launch["block"] == (256, 1, 1)


def test_e5m2_unit_scale_is_the_code_moved_up_a_byte():
    """Infinities and every NaN payload carry over: the FP16 bits are the code times 256."""
    codes = torch.arange(256, dtype=torch.uint8).view(1, 16, 2, 8)
    k_out = torch.zeros(1, 16, 2, 8, dtype=torch.float16)
    v_out = k_out.clone()
    expand("e5m2", codes, codes, torch.zeros(1, 1, dtype=torch.int32), torch.tensor([16], dtype=torch.int32), k_out,
           v_out)
    assert torch.equal(k_out.view(torch.int16), codes.to(torch.int16) << 8)
    assert torch.equal(v_out.view(torch.int16), codes.to(torch.int16) << 8)


@pytest.mark.parametrize("fmt, code, scale, expected", [
    ("e4m3", 0x00, 1.0, 0.0), ("e4m3", 0x80, 1.0, -0.0), ("e4m3", 0x01, 1.0, 2.0 ** -9), ("e4m3", 0x08, 1.0, 2.0 ** -6),
    ("e4m3", 0x38, 1.0, 1.0), ("e4m3", 0x78, 1.0, 256.0), ("e4m3", 0x7E, 1.0, 448.0), ("e4m3", 0x7F, 1.0, math.nan),
    ("e4m3", 0xFF, 2.0, math.nan), ("e4m3", 0xFE, 0.25, -112.0),
    ("e5m2", 0x7C, 1.0, math.inf), ("e5m2", 0x7B, 1.0, 57344.0), ("e5m2", 0x7B, 2.0, math.inf),
    ("e5m2", 0xFB, 2.0, -math.inf), ("e5m2", 0x7D, 0.5, math.nan), ("e5m2", 0x01, 1.0, 2.0 ** -16),
], ids=lambda v: f"{v:#04x}" if isinstance(v, int) else str(v))
def test_named_codes(fmt, code, scale, expected):
    cache = torch.full((1, 16, 1, 2), code, dtype=torch.uint8)
    k_out = torch.zeros(1, 16, 1, 2, dtype=torch.float16)
    v_out = k_out.clone()
    expand(fmt, cache, cache, torch.zeros(1, 1, dtype=torch.int32), torch.tensor([1], dtype=torch.int32), k_out, v_out,
           scale, scale)
    value = k_out[0, 0, 0, 0].item()
    if math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == expected and math.copysign(1.0, value) == math.copysign(1.0, expected)
    assert torch.equal(k_out, v_out) or math.isnan(expected)


# ---- page geometry, zero fill and untouched tokens -------------------------------------------------------

def random_codes(shape, generator, fmt):
    values = torch.randn(shape, generator=generator) * 4
    dtype = torch.float8_e4m3fn if fmt == "e4m3" else torch.float8_e5m2
    return values.to(dtype).view(torch.uint8)


# (id, in page, input blocks, max blocks per sequence, out page, output blocks per sequence, lengths)
GEOMETRIES = [
    ("in-16-out-64", 16, 9, 4, 64, 1, [64, 20, 1, 0]),
    ("in-64-out-16-more-out-blocks", 64, 4, 1, 16, 5, [64, 37, 48]),
    ("same-pages-length-20-capacity-24", 8, 6, 3, 8, 3, [20, 24]),
    ("in-32-out-48-uneven", 32, 8, 3, 48, 2, [96, 81, 17, -4]),
]


@pytest.mark.parametrize("fmt", ["e4m3", "e5m2"])
@pytest.mark.parametrize("geometry", GEOMETRIES, ids=lambda g: g[0])
def test_sequences_land_in_their_output_runs(geometry, fmt):
    _, in_page, in_blocks, max_blocks, out_page, out_per_seq, lengths = geometry
    generator = torch.Generator().manual_seed(in_page + out_page)
    num_seqs, heads, dim = len(lengths), 2, 12
    k_cache = random_codes((in_blocks, in_page, heads, dim), generator, fmt)
    v_cache = random_codes((in_blocks, in_page, heads, dim), generator, fmt)
    block_table = torch.randint(0, in_blocks, (num_seqs, max_blocks), generator=generator, dtype=torch.int32)
    seq_lens = torch.tensor(lengths, dtype=torch.int32)
    k_out = torch.full((num_seqs * out_per_seq, out_page, heads, dim), SENTINEL, dtype=torch.float16)
    v_out = k_out.clone()
    check_against_reference(fmt, k_cache, v_cache, block_table, seq_lens, k_out, v_out, 0.5, 2.0)
    (launch,) = gpu_host_layer.launches()
    assert launch["grid"] == (-(-out_per_seq * out_page * heads * dim // 2 // 256), num_seqs, 1)


def test_zero_fill_and_untouched_tokens():
    """Lengths 1, 20 and 0 with output runs of 48 tokens: tokens 1-15 and 20-31 are zeroed, 16+ and
    32+ keep their contents, an empty sequence has nothing written."""
    codes = torch.full((3, 16, 1, 2), 0x38, dtype=torch.uint8)  # 1.0 in E4M3
    block_table = torch.tensor([[0, 1, 2], [1, 2, 0], [2, 0, 1]], dtype=torch.int32)
    k_out = torch.full((3 * 3, 16, 1, 2), SENTINEL, dtype=torch.float16)
    v_out = k_out.clone()
    expand("e4m3", codes, codes, block_table, torch.tensor([1, 20, 0], dtype=torch.int32), k_out, v_out)
    tokens = k_out.view(3, 48, 2)
    assert bool((tokens[0, :1] == 1.0).all()) and bool((tokens[0, 1:16] == 0).all())
    assert bool((tokens[0, 16:] == SENTINEL).all())
    assert bool((tokens[1, :20] == 1.0).all()) and bool((tokens[1, 20:32] == 0).all())
    assert bool((tokens[1, 32:] == SENTINEL).all())
    assert bool((tokens[2] == SENTINEL).all())
    assert torch.equal(k_out, v_out)


def test_strided_caches_and_outputs_are_addressed_through_their_strides():
    generator = torch.Generator().manual_seed(3)
    k_big = random_codes((5, 18, 4, 16), generator, "e5m2")
    v_big = random_codes((4, 16, 6, 20), generator, "e5m2")
    k_cache, v_cache = k_big[1:, :16, 1:3, :8], v_big[:, :, 2:4, 4:12]
    out_big = torch.full((4, 34, 3, 10), SENTINEL, dtype=torch.float16)
    k_out, v_out = out_big[:, :32:2, :2, 2:], torch.full((4, 16, 2, 8), SENTINEL, dtype=torch.float16)
    block_table = torch.tensor([[3, 1], [0, 2]], dtype=torch.int32)
    check_against_reference("e5m2", k_cache, v_cache, block_table, torch.tensor([32, 17], dtype=torch.int32), k_out,
                            v_out, 1.0, 1.0)


# ---- indices the caller controls ---------------------------------------------------------------------------

def test_block_ids_outside_the_cache_are_zeros_not_reads():
    generator = torch.Generator().manual_seed(4)
    k_cache = random_codes((3, 16, 1, 4), generator, "e4m3")
    v_cache = random_codes((3, 16, 1, 4), generator, "e4m3")
    block_table = torch.tensor([[3, 0], [-1, 2**31 - 1]], dtype=torch.int32)
    k_out = torch.full((4, 16, 1, 4), SENTINEL, dtype=torch.float16)
    v_out = k_out.clone()
    check_against_reference("e4m3", k_cache, v_cache, block_table, torch.tensor([32, 20], dtype=torch.int32), k_out,
                            v_out, 0.5, 0.5)
    assert bool((k_out[0] == 0).all()) and bool((k_out[2:].reshape(-1, 4)[:20] == 0).all())


def test_lengths_beyond_the_block_table_are_clamped():
    """Two input blocks of 16 per sequence but lengths far beyond: 32 tokens are decoded, nothing is
    read past the table's row, the run's other tokens are zeroed up to its end."""
    generator = torch.Generator().manual_seed(5)
    k_cache = random_codes((4, 16, 1, 4), generator, "e5m2")
    v_cache = random_codes((4, 16, 1, 4), generator, "e5m2")
    block_table = torch.tensor([[0, 1], [2, 3]], dtype=torch.int32)
    k_out = torch.full((6, 16, 1, 4), SENTINEL, dtype=torch.float16)
    v_out = k_out.clone()
    check_against_reference("e5m2", k_cache, v_cache, block_table, torch.tensor([2**31 - 1, 33], dtype=torch.int32),
                            k_out, v_out, 2.0, 0.5)
    assert bool((k_out[2] == SENTINEL).all()), "tokens past the decoded 32 and their zero fill keep their contents"


def test_capacities_beyond_32_bits_are_refused():
    """An output run of 2^32 tokens (an expanded view): its 32-bit product would wrap to 0."""
    args = fp8_bridge_arguments(num_seqs=1, max_blocks=1)
    args["k_out"] = torch.zeros(1, 1, 2, 8, dtype=torch.float16).expand(65536, 65536, 2, 8)
    args["v_out"] = torch.zeros(1, 1, 2, 8, dtype=torch.float16).expand(65536, 65536, 2, 8)
    with pytest.raises(RuntimeError) as error:
        call_fp8_bridge(tavrin, "e4m3", args)
    assert str(error.value) == "FP8 KV bridge sizes must fit in int32"
    assert gpu_host_layer.launches() == []


def test_input_capacity_beyond_32_bits_is_compared_in_64_bits():
    """2^20 table columns of 4096-token pages: the input capacity 2^32 would wrap to 0 and pass."""
    args = fp8_bridge_arguments(num_seqs=1)
    args["k_cache"] = torch.zeros(1, 1, 2, 8, dtype=torch.uint8).expand(1, 4096, 2, 8)
    args["v_cache"] = args["k_cache"]
    args["block_table"] = torch.zeros(1, 2**20, dtype=torch.int32)
    with pytest.raises(RuntimeError) as error:
        call_fp8_bridge(tavrin, "e5m2", args)
    assert str(error.value) == "FP16 output cache capacity must cover the input block table"


# ---- the call --------------------------------------------------------------------------------------------

def test_no_capability_gate_and_a_guard_on_k_cache_device():
    gpu_host_layer.set_device_capability(8, 6)
    args = fp8_bridge_arguments()
    call_fp8_bridge(tavrin, "e4m3", args)
    assert gpu_host_layer.stream_requests() == [True]
    assert len(gpu_host_layer.launches()) == 1


@pytest.mark.parametrize("fmt", ["e4m3", "e5m2"])
def test_refused_launch_raises_with_the_cuda_error(fmt):
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 128)
    with pytest.raises(RuntimeError) as error:
        call_fp8_bridge(tavrin, fmt, fp8_bridge_arguments())
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


def test_arguments_are_positional_only():
    args = fp8_bridge_arguments()
    with pytest.raises(TypeError):
        tavrin.fp8_e4m3_paged_kv_to_fp16(**args)
    with pytest.raises(TypeError):
        tavrin.fp8_e5m2_paged_kv_to_fp16(*(args[name] for name in FP8_BRIDGE_ORDER[:-1]))


# ---- checks ------------------------------------------------------------------------------------------------

def odd_address(tensor):
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def with_stride(dim, stride):
    def transform(tensor):
        strides = list(tensor.stride())
        strides[dim] = stride
        size = sum((n - 1) * s for n, s in zip(tensor.shape, strides)) + 1
        return torch.zeros(size, dtype=tensor.dtype).as_strided(tensor.shape, strides)
    return transform


def outputs(*shape):
    return seq(reshape("k_out", *shape), reshape("v_out", *shape))


FP8_BRIDGE_CHECKS = [
    ("k-cache-not-on-device", to_meta("k_cache"), "FP8 KV bridge tensors must be CUDA tensors"),
    ("v-out-not-on-device-before-dtypes", seq(to_meta("v_out"), to_dtype("k_cache", torch.float16)),
     "FP8 KV bridge tensors must be CUDA tensors"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "FP8 KV bridge metadata must be CUDA tensors"),
    ("v-cache-fp16", to_dtype("v_cache", torch.float16), "FP8 input caches must be stored as uint8"),
    ("k-out-fp32", to_dtype("k_out", torch.float32), "FP8 KV bridge output caches must be fp16"),
    ("v-out-bf16", to_dtype("v_out", torch.bfloat16), "FP8 KV bridge output caches must be fp16"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "FP8 KV bridge block_table and seq_lens must be int32"),
    ("seq-lens-int16", to_dtype("seq_lens", torch.int16), "FP8 KV bridge block_table and seq_lens must be int32"),
    ("k-cache-rank-3", reshape("k_cache", 4, 16, 16), "FP8 KV bridge expects paged [blocks,tokens,heads,dim] caches"),
    ("v-out-rank-5", reshape("v_out", 4, 16, 2, 8, 1), "FP8 KV bridge expects paged [blocks,tokens,heads,dim] caches"),
    ("v-cache-fewer-blocks", reshape("v_cache", 3, 16, 2, 8), "FP8 K/V input cache shapes must match"),
    ("v-out-fewer-blocks", reshape("v_out", 2, 16, 2, 8), "FP16 K/V output cache shapes must match"),
    ("heads-change", outputs(4, 16, 1, 8), "FP8 KV bridge head shape must not change"),
    ("head-dim-changes", outputs(4, 16, 2, 10), "FP8 KV bridge head shape must not change"),
    ("k-cache-last-dim-strided", change("k_cache", lambda t: torch.zeros(4, 16, 2, 16, dtype=torch.uint8)[..., ::2]),
     "FP8 KV bridge requires contiguous head dimensions"),
    ("odd-head-dim", seq(reshape("k_cache", 4, 16, 2, 7), reshape("v_cache", 4, 16, 2, 7), outputs(4, 16, 2, 7)),
     "FP8 KV bridge requires an even head dimension"),
    ("block-table-rank-1", reshape("block_table", 2), "FP8 KV bridge metadata shape mismatch"),
    ("seq-lens-rank-2", reshape("seq_lens", 2, 1), "FP8 KV bridge metadata shape mismatch"),
    ("seq-lens-three-for-two-rows", reshape("seq_lens", 3), "FP8 KV bridge metadata shape mismatch"),
    ("zero-k-scale", set_(k_scale=0.0), "FP8 KV bridge scales must be finite and positive"),
    ("negative-v-scale", set_(v_scale=-1.0), "FP8 KV bridge scales must be finite and positive"),
    ("infinite-k-scale", set_(k_scale=math.inf), "FP8 KV bridge scales must be finite and positive"),
    ("nan-v-scale", set_(v_scale=math.nan), "FP8 KV bridge scales must be finite and positive"),
    ("scales-before-metadata-layout", seq(set_(k_scale=0.0), change("seq_lens", lambda t: torch.zeros(4, dtype=torch.int32)[::2])),
     "FP8 KV bridge scales must be finite and positive"),
    ("seq-lens-strided", change("seq_lens", lambda t: torch.zeros(4, dtype=torch.int32)[::2]),
     "FP8 KV bridge metadata must be contiguous"),
    ("block-table-column-slice", change("block_table", lambda t: torch.zeros(2, 4, dtype=torch.int32)[:, ::2]),
     "FP8 KV bridge metadata must be contiguous"),
    ("k-cache-odd-address", change("k_cache", odd_address), "FP8 KV bridge requires pair-aligned storage"),
    ("k-cache-odd-slot-stride", change("k_cache", with_stride(1, 33)), "FP8 KV bridge requires pair-aligned strides"),
    ("k-cache-strides-before-v-cache-storage", seq(change("k_cache", with_stride(0, 513)), change("v_cache", odd_address)),
     "FP8 KV bridge requires pair-aligned strides"),
    ("v-cache-storage-before-k-out-strides", seq(change("v_cache", odd_address), change("k_out", with_stride(2, 9))),
     "FP8 KV bridge requires pair-aligned storage"),
    ("k-out-two-byte-address", change("k_out", odd_address), "FP8 KV bridge requires pair-aligned storage"),
    ("v-out-odd-block-stride", change("v_out", with_stride(0, 257)), "FP8 KV bridge requires pair-aligned strides"),
    ("zero-token-pages", seq(reshape("k_cache", 4, 0, 2, 8), reshape("v_cache", 4, 0, 2, 8)),
     "FP8 KV bridge dimensions must be non-empty"),
    ("zero-heads", seq(reshape("k_cache", 4, 16, 0, 8), reshape("v_cache", 4, 16, 0, 8), outputs(4, 16, 0, 8)),
     "FP8 KV bridge dimensions must be non-empty"),
    ("zero-output-page", outputs(4, 0, 2, 8), "FP8 KV bridge dimensions must be non-empty"),
    ("table-without-columns", reshape("block_table", 2, 0), "FP8 KV bridge dimensions must be non-empty"),
    ("empty-batch", seq(reshape("block_table", 0, 2), reshape("seq_lens", 0)), "FP8 KV bridge batch must be non-empty"),
    ("output-blocks-not-divisible", outputs(5, 16, 2, 8), "FP16 output blocks must divide evenly across the batch"),
    ("output-one-token-short", outputs(2, 31, 2, 8), "FP16 output cache capacity must cover the input block table"),
]


@pytest.mark.parametrize("fmt", ["e4m3", "e5m2"])
@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in FP8_BRIDGE_CHECKS])
def test_check_messages_in_order(fmt, mutation, message):
    args = fp8_bridge_arguments()
    mutation(args)
    snapshot = [t.clone() for t in (args["k_out"], args["v_out"]) if t.device.type != "meta"]
    with pytest.raises(RuntimeError) as error:
        call_fp8_bridge(tavrin, fmt, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    for before, after in zip(snapshot, [t for t in (args["k_out"], args["v_out"]) if t.device.type != "meta"]):
        assert torch.equal(before, after)

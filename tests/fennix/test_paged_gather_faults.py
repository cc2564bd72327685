"""What paged_to_contiguous and paged_kv_to_contiguous do with input outside the cache's layout, and
how a call is made:

- the caller's block ids and lengths, never read on the host, are guarded by the kernels: block ids
  outside the cache leave their rows zero, negative lengths count as 0 (in later starts too), a
  sequence is cut at its block-table row and at the output's end, starts are summed in 64 bits
  (the tensors are exactly as large as they must be, so that a read or write past them is a
  sanitizer fault);
- the launch runs on the current stream of the cache's device under a device guard, a refused
  launch raises, zero sequences return empty outputs without a launch;
- the tensor library's own refusals (dimensions, then dtypes through the typed accessors), then
  the operators' checks, in order, each with its exact message and no launch.
"""
import gpu_host_layer
import pytest
import torch

import fennix
from gather_reference import assert_same_bits, gather_reference, random_bits

INT32_MAX = 2**31 - 1


def run(operator, cache, block_table, seq_lens):
    """The operator's outputs for `cache` (the pair gathers a second cache as values), each checked
    against the reference; the first output is returned."""
    if operator == "single":
        outs = [fennix.paged_to_contiguous(cache, block_table, seq_lens)]
        caches = [cache]
    else:
        caches = [cache, random_bits(cache.shape, seed=99)]
        outs = fennix.paged_kv_to_contiguous(*caches, block_table, seq_lens)
    for out, source in zip(outs, caches):
        assert_same_bits(out, gather_reference(source, block_table, seq_lens))
    return outs[0]


def zero_rows(out, rows):
    return bool((out[rows].view(torch.int16) == 0).all())


OPERATORS = ["single", "pair"]


# ---- the caller's data, guarded by the kernels --------------------------------------------------------------

@pytest.mark.parametrize("operator", OPERATORS)
def test_block_ids_outside_the_cache_leave_their_rows_zero(operator):
    cache = random_bits((3, 2, 2, 8), seed=1)
    block_table = torch.tensor([[-1, 0, 3], [2, INT32_MAX, -2**31]], dtype=torch.int32)
    out = run(operator, cache, block_table, torch.tensor([6, 6], dtype=torch.int32))
    assert zero_rows(out, slice(0, 2)) and zero_rows(out, slice(4, 6)) and zero_rows(out, slice(8, 12))
    assert_same_bits(out[2:4], cache[0])
    assert_same_bits(out[6:8], cache[2])


@pytest.mark.parametrize("operator", OPERATORS)
def test_a_cache_without_blocks_is_never_read(operator):
    cache = torch.zeros(0, 2, 1, 8, dtype=torch.float16)
    out = run(operator, cache, torch.tensor([[0, 1]], dtype=torch.int32), torch.tensor([3], dtype=torch.int32))
    assert out.shape == (4, 1, 8) and zero_rows(out, slice(0, 4))
    assert len(gpu_host_layer.launches()) == 1


@pytest.mark.parametrize("operator", OPERATORS)
def test_negative_lengths_count_as_zero_also_in_later_starts(operator):
    cache = random_bits((4, 2, 1, 8), seed=2)
    block_table = torch.tensor([[0, 1], [2, 3], [3, 2]], dtype=torch.int32)
    out = run(operator, cache, block_table, torch.tensor([3, -7, 2], dtype=torch.int32))
    assert_same_bits(out[3:5], cache[3])  # sequence 2 starts at row 3, not -4
    assert zero_rows(out, slice(5, 12))


@pytest.mark.parametrize("operator", OPERATORS)
def test_sequences_longer_than_their_table_row_are_cut(operator):
    """Capacity 4 tokens per row: sequence 0 (length 6) fills rows 0-3; sequence 1 starts at row 6,
    after the whole length of sequence 0, and its third token would be row 8, past the output. The
    over-long sequence is the last row of the table, so a read past it leaves the tensor."""
    cache = random_bits((4, 2, 1, 8), seed=3)
    block_table = torch.tensor([[3, 1], [0, 2]], dtype=torch.int32)
    out = run(operator, cache, block_table, torch.tensor([6, 3], dtype=torch.int32))
    assert_same_bits(out[0:4], torch.cat([cache[3], cache[1]]))
    assert zero_rows(out, slice(4, 6))
    assert_same_bits(out[6:8], cache[0])
    out = run(operator, cache, block_table, torch.tensor([1, INT32_MAX], dtype=torch.int32))
    assert_same_bits(out[1:5], torch.cat([cache[0], cache[2]]))
    assert zero_rows(out, slice(5, 8))


@pytest.mark.parametrize("operator", OPERATORS)
def test_sequences_past_the_output_write_nothing(operator):
    cache = random_bits((4, 2, 1, 8), seed=4)
    block_table = torch.tensor([[0, 1], [2, 3]], dtype=torch.int32)
    out = run(operator, cache, block_table, torch.tensor([100, 5], dtype=torch.int32))
    assert_same_bits(out[:4], torch.cat([cache[0], cache[1]]))
    assert zero_rows(out, slice(4, 8))


@pytest.mark.parametrize("operator", OPERATORS)
def test_starts_are_summed_in_64_bits(operator):
    """The lengths before sequence 3 sum to 2^32: in 32 bits its start would wrap to row 0 and
    overwrite sequence 0's rows."""
    cache = random_bits((5, 2, 1, 8), seed=5)
    block_table = torch.tensor([[0, 1], [1, 0], [0, 0], [4, 3]], dtype=torch.int32)
    out = run(operator, cache, block_table, torch.tensor([INT32_MAX, INT32_MAX, 2, 4], dtype=torch.int32))
    assert_same_bits(out[:4], torch.cat([cache[0], cache[1]]))
    assert zero_rows(out, slice(4, 16))


# ---- the call -------------------------------------------------------------------------------------------------

def small_call(operator):
    cache = random_bits((4, 2, 2, 8), seed=6)
    arguments = [cache, torch.tensor([[0, 1], [2, 3]], dtype=torch.int32), torch.tensor([3, 4], dtype=torch.int32)]
    if operator == "pair":
        arguments.insert(1, random_bits((4, 2, 2, 8), seed=7))
    return getattr(fennix, "paged_to_contiguous" if operator == "single" else "paged_kv_to_contiguous"), arguments


@pytest.mark.parametrize("operator", OPERATORS)
def test_launch_on_the_current_stream_under_the_device_guard(operator):
    function, arguments = small_call(operator)
    function(*arguments)
    assert gpu_host_layer.stream_requests() == [True]
    assert len(gpu_host_layer.launches()) == 1


@pytest.mark.parametrize("operator", OPERATORS)
def test_refused_launch_raises_with_the_cuda_error(operator):
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 128)
    function, arguments = small_call(operator)
    with pytest.raises(RuntimeError) as error:
        function(*arguments)
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


@pytest.mark.parametrize("operator", OPERATORS)
def test_no_capability_gate(operator):
    gpu_host_layer.set_device_capability(8, 6)
    function, arguments = small_call(operator)
    function(*arguments)
    assert len(gpu_host_layer.launches()) == 1


# (id, block_table, cache sizes): outputs without elements, returned without a launch.
EMPTY_OUTPUTS = [
    ("no-sequences", torch.zeros(0, 3, dtype=torch.int32), (4, 2, 2, 8), (0, 2, 8)),
    ("no-blocks-per-sequence", torch.zeros(2, 0, dtype=torch.int32), (4, 2, 2, 8), (0, 2, 8)),
    ("no-heads", torch.zeros(2, 2, dtype=torch.int32), (4, 2, 0, 8), (8, 0, 8)),
    ("no-head-dim", torch.zeros(2, 2, dtype=torch.int32), (4, 2, 2, 0), (8, 2, 0)),
]


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("block_table, cache_shape, out_shape", [pytest.param(*e[1:], id=e[0]) for e in EMPTY_OUTPUTS])
def test_outputs_without_elements_are_returned_without_a_launch(block_table, cache_shape, out_shape, operator):
    cache = torch.zeros(cache_shape, dtype=torch.float16)
    seq_lens = torch.full((block_table.shape[0],), 5, dtype=torch.int32)
    if operator == "single":
        outs = [fennix.paged_to_contiguous(cache, block_table, seq_lens)]
    else:
        outs = fennix.paged_kv_to_contiguous(cache, cache.clone(), block_table, seq_lens)
    assert [out.shape for out in outs] == [out_shape] * len(outs)
    assert all(out.dtype == torch.float16 for out in outs)
    assert gpu_host_layer.launches() == []


# ---- refusals, in order -------------------------------------------------------------------------------------

def valid_arguments():
    return {
        "k_cache": torch.zeros(4, 2, 2, 8, dtype=torch.float16),
        "v_cache": torch.zeros(4, 2, 2, 8, dtype=torch.float16),
        "block_table": torch.zeros(3, 2, dtype=torch.int32),
        "seq_lens": torch.zeros(3, dtype=torch.int32),
    }


def call(operator, arguments):
    if operator == "single":
        return fennix.paged_to_contiguous(arguments["k_cache"], arguments["block_table"], arguments["seq_lens"])
    return fennix.paged_kv_to_contiguous(arguments["k_cache"], arguments["v_cache"], arguments["block_table"],
                                         arguments["seq_lens"])


def replace(**changes):
    def mutate(arguments):
        arguments.update({name: make(arguments[name]) for name, make in changes.items()})
    return mutate


def meta(t):
    return t.to("meta")


def dtype(d):
    return lambda t: t.to(d)


def shape(*sizes):
    return lambda t: torch.zeros(sizes, dtype=t.dtype)


def last_dim_strided(t):
    return torch.zeros(*t.shape[:3], 2 * t.shape[3], dtype=t.dtype)[..., ::2]


def dim_error(low, high, got):
    return f"Dimension out of range (expected to be in range of [{low}, {high}], but got {got})"


DEVICE = {"single": "cache, block_table and seq_lens must be CUDA tensors on cache's device",
          "pair": "k_cache, v_cache, block_table and seq_lens must be CUDA tensors on k_cache's device"}
LAST_DIM = {"single": "cache's last dimension must have stride 1",
            "pair": "k_cache's and v_cache's last dimensions must have stride 1"}
CONTIGUOUS = "block_table and seq_lens must be contiguous"
SHORT_LENGTHS = "seq_lens must have an entry for every row of block_table"
V_SIZES = "v_cache must have the sizes of k_cache"
BLOCK_SIZE = "block_size must be positive"
OVERFLOW = "output row count and row offsets must fit in int32"

# (id, operators, mutation, exception type, message): the tensor library's refusals first (sizes
# read, then dtypes through the typed accessors: the output's, which has the cache's dtype, then
# seq_lens, block_table, v_cache), then the operators' checks.
REFUSALS = [
    ("block-table-1d", OPERATORS, replace(block_table=shape(3)), IndexError, dim_error(-1, 0, 1)),
    ("block-table-0d", OPERATORS, replace(block_table=shape()), IndexError,
     "Dimension specified as 0 but tensor has no dimensions"),
    ("cache-3d", OPERATORS, replace(k_cache=shape(4, 2, 16)), IndexError, dim_error(-3, 2, 3)),
    ("block-table-before-cache-dims", OPERATORS, replace(block_table=shape(3), k_cache=shape(4, 2, 16)),
     IndexError, dim_error(-1, 0, 1)),
    ("v-cache-2d", ["pair"], replace(v_cache=shape(4, 32)), IndexError, dim_error(-2, 1, 2)),
    ("cache-fp32", OPERATORS, replace(k_cache=dtype(torch.float32)), RuntimeError,
     "expected scalar type Half but found Float"),
    ("seq-lens-int64", OPERATORS, replace(seq_lens=dtype(torch.int64)), RuntimeError,
     "expected scalar type Int but found Long"),
    ("block-table-int16", OPERATORS, replace(block_table=dtype(torch.int16)), RuntimeError,
     "expected scalar type Int but found Short"),
    ("cache-dtype-before-seq-lens", OPERATORS, replace(k_cache=dtype(torch.bfloat16), seq_lens=dtype(torch.int64)),
     RuntimeError, "expected scalar type Half but found BFloat16"),
    ("seq-lens-before-block-table", OPERATORS, replace(seq_lens=dtype(torch.int64), block_table=dtype(torch.int16)),
     RuntimeError, "expected scalar type Int but found Long"),
    ("v-cache-fp32", ["pair"], replace(v_cache=dtype(torch.float32)), RuntimeError,
     "expected scalar type Half but found Float"),
    ("block-table-before-v-cache", ["pair"], replace(v_cache=dtype(torch.float32), block_table=dtype(torch.int64)),
     RuntimeError, "expected scalar type Int but found Long"),
    ("dtype-before-device", OPERATORS, replace(seq_lens=lambda t: t.to("meta", torch.int64)), RuntimeError,
     "expected scalar type Int but found Long"),
    ("cache-not-on-device", OPERATORS, replace(k_cache=meta), RuntimeError, None),
    ("v-cache-not-on-device", ["pair"], replace(v_cache=meta), RuntimeError, None),
    ("block-table-not-on-device", OPERATORS, replace(block_table=meta), RuntimeError, None),
    ("seq-lens-not-on-device", OPERATORS, replace(seq_lens=meta), RuntimeError, None),
    ("device-before-last-dim", OPERATORS, replace(seq_lens=meta, k_cache=last_dim_strided), RuntimeError, None),
    ("cache-last-dim-strided", OPERATORS, replace(k_cache=last_dim_strided), RuntimeError, "last-dim"),
    ("v-cache-last-dim-strided", ["pair"], replace(v_cache=last_dim_strided), RuntimeError, "last-dim"),
    ("last-dim-before-contiguity", OPERATORS,
     replace(k_cache=last_dim_strided, block_table=lambda t: torch.zeros(3, 4, dtype=torch.int32)[:, ::2]),
     RuntimeError, "last-dim"),
    ("block-table-column-slice", OPERATORS, replace(block_table=lambda t: torch.zeros(3, 4, dtype=torch.int32)[:, ::2]),
     RuntimeError, CONTIGUOUS),
    ("block-table-transposed", OPERATORS, replace(block_table=lambda t: torch.zeros(2, 3, dtype=torch.int32).t()),
     RuntimeError, CONTIGUOUS),
    ("seq-lens-strided", OPERATORS, replace(seq_lens=lambda t: torch.zeros(6, dtype=torch.int32)[::2]),
     RuntimeError, CONTIGUOUS),
    ("contiguity-before-length-count",
     OPERATORS, replace(seq_lens=lambda t: torch.zeros(4, dtype=torch.int32)[::2]), RuntimeError, CONTIGUOUS),
    ("two-lengths-for-three-rows", OPERATORS, replace(seq_lens=shape(2)), RuntimeError, SHORT_LENGTHS),
    ("no-lengths", OPERATORS, replace(seq_lens=shape(0)), RuntimeError, SHORT_LENGTHS),
    ("v-cache-fewer-blocks", ["pair"], replace(v_cache=shape(3, 2, 2, 8)), RuntimeError, V_SIZES),
    ("v-cache-more-heads", ["pair"], replace(v_cache=shape(4, 2, 3, 8)), RuntimeError, V_SIZES),
    ("v-cache-3d", ["pair"], replace(v_cache=shape(4, 2, 16)), RuntimeError, V_SIZES),
    ("length-count-before-v-sizes", ["pair"], replace(seq_lens=shape(2), v_cache=shape(3, 2, 2, 8)), RuntimeError,
     SHORT_LENGTHS),
    ("block-size-0", OPERATORS, replace(k_cache=shape(4, 0, 2, 8), v_cache=shape(4, 0, 2, 8)), RuntimeError,
     BLOCK_SIZE),
    ("block-size-0-no-sequences", OPERATORS,
     replace(k_cache=shape(4, 0, 2, 8), v_cache=shape(4, 0, 2, 8), block_table=shape(0, 2)), RuntimeError,
     BLOCK_SIZE),
    # 2^16 blocks per sequence of 2^15 tokens: 2^31 rows.
    ("row-count-2-to-31", OPERATORS,
     replace(k_cache=lambda t: torch.zeros(1, 1, 2, 8, dtype=t.dtype).expand(4, 2**15, 2, 8),
             v_cache=lambda t: torch.zeros(1, 1, 2, 8, dtype=t.dtype).expand(4, 2**15, 2, 8),
             block_table=shape(1, 2**16), seq_lens=shape(1)),
     RuntimeError, OVERFLOW),
    # 2^20 rows of 64 x 64 elements: 2^32 elements.
    ("row-offsets-2-to-32", OPERATORS,
     replace(k_cache=lambda t: torch.zeros(1, 1, 1, 64, dtype=t.dtype).expand(4, 2**10, 64, 64),
             v_cache=lambda t: torch.zeros(1, 1, 1, 64, dtype=t.dtype).expand(4, 2**10, 64, 64),
             block_table=shape(1, 2**10), seq_lens=shape(1)),
     RuntimeError, OVERFLOW),
    ("dtype-before-row-count", OPERATORS,
     replace(k_cache=lambda t: torch.zeros(1, 1, 2, 8, dtype=torch.float32).expand(4, 2**15, 2, 8),
             block_table=shape(1, 2**16), seq_lens=shape(1)),
     RuntimeError, "expected scalar type Half but found Float"),
]


def refusal_cases():
    for case_id, operators, mutation, error_type, message in REFUSALS:
        for operator in operators:
            text = {None: DEVICE[operator], "last-dim": LAST_DIM[operator]}.get(message, message)
            yield pytest.param(operator, mutation, error_type, text, id=f"{operator}-{case_id}")


@pytest.mark.parametrize("operator, mutation, error_type, message", list(refusal_cases()))
def test_refusals_in_order(operator, mutation, error_type, message):
    arguments = valid_arguments()
    mutation(arguments)
    with pytest.raises(error_type) as error:
        call(operator, arguments)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []

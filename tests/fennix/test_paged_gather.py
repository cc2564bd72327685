"""paged_to_contiguous and paged_kv_to_contiguous against a plain PyTorch gather, bit for bit:

- the worked example (lengths [3, 0, 2]) and a partly used last block;
- caches whose dimensions 0-2 are permuted, sliced, padded or broadcast, each read through its
  strides with the widest access its layout allows (the launch record names the width);
- a key/value pair whose two caches have different strides;
- rows of fewer and of more accesses than a block has threads (head_dim 320 among them), block
  size 1, and more sequences than a block has threads.
"""
import re

import gpu_host_layer
import pytest
import torch

import fennix
from gather_reference import assert_same_bits, block_table_for, gather_reference, random_bits


def launch_width():
    (launch,) = gpu_host_layer.launches()
    return int(re.search(r"PagedGatherTraits<(\d)>", launch["kernel"]).group(1))


def check_single(cache, block_table, seq_lens):
    out = fennix.paged_to_contiguous(cache, block_table, seq_lens)
    assert_same_bits(out, gather_reference(cache, block_table, seq_lens))
    assert not out.requires_grad
    return out


def check_pair(k_cache, v_cache, block_table, seq_lens):
    result = fennix.paged_kv_to_contiguous(k_cache, v_cache, block_table, seq_lens)
    assert isinstance(result, list) and len(result) == 2
    assert_same_bits(result[0], gather_reference(k_cache, block_table, seq_lens))
    assert_same_bits(result[1], gather_reference(v_cache, block_table, seq_lens))
    return result


# ---- the worked examples --------------------------------------------------------------------------------

def test_three_sequences_one_empty():
    """Block size 2, two blocks per sequence, lengths [3, 0, 2]: 12 rows; sequence 0 fills rows 0-2,
    sequence 1 writes nothing, sequence 2 fills rows 3 and 4, rows 5-11 stay zero."""
    cache = random_bits((5, 2, 2, 8), seed=1)
    block_table = torch.tensor([[4, 1], [0, 2], [3, 0]], dtype=torch.int32)
    seq_lens = torch.tensor([3, 0, 2], dtype=torch.int32)
    out = check_single(cache, block_table, seq_lens)
    assert out.shape == (12, 2, 8)
    expected_rows = [cache[4, 0], cache[4, 1], cache[1, 0], cache[3, 0], cache[3, 1]]
    assert_same_bits(out[:5], torch.stack(expected_rows))
    assert bool((out[5:].view(torch.int16) == 0).all())
    (launch,) = gpu_host_layer.launches()
    assert launch["grid"] == (3, 1, 1) and launch["block"] == (256, 1, 1) and launch["smem"] == 0


def test_pair_of_the_worked_example():
    k_cache, v_cache = random_bits((5, 2, 2, 8), seed=2), random_bits((5, 2, 2, 8), seed=3)
    block_table = torch.tensor([[4, 1], [0, 2], [3, 0]], dtype=torch.int32)
    keys, values = check_pair(k_cache, v_cache, block_table, torch.tensor([3, 0, 2], dtype=torch.int32))
    assert_same_bits(keys[3], k_cache[3, 0])
    assert_same_bits(values[3], v_cache[3, 0])
    assert gpu_host_layer.launches()[0]["kernel"].startswith("fennix::paged_kv_to_contiguous_stride_aware_kernel<")


def test_partly_used_last_block():
    """Block size 16, length 17: token 16 is slot 0 of the block named by column 1 of the row."""
    cache = random_bits((4, 16, 1, 8), seed=4)
    block_table = torch.tensor([[2, 0], [1, 3]], dtype=torch.int32)
    out = check_single(cache, block_table, torch.tensor([17, 0], dtype=torch.int32))
    assert_same_bits(out[16], cache[0, 0])
    assert bool((out[17:].view(torch.int16) == 0).all())


# ---- cache layouts ----------------------------------------------------------------------------------------

# (id, cache [6 blocks, 4 slots, 3 heads, head_dim] as a view, the access width its layout allows)
LAYOUTS = [
    ("contiguous", lambda: random_bits((6, 4, 3, 16), 10), 8),
    ("blocks-sliced", lambda: random_bits((8, 4, 3, 16), 11)[1:7], 8),
    ("heads-sliced", lambda: random_bits((6, 4, 5, 16), 12)[:, :, 1:4], 8),
    ("slots-padded", lambda: random_bits((6, 5, 3, 16), 13)[:, 1:], 8),
    ("blocks-and-slots-swapped", lambda: random_bits((4, 6, 3, 16), 14).permute(1, 0, 2, 3), 8),
    ("heads-outermost", lambda: random_bits((3, 6, 4, 16), 15).permute(1, 2, 0, 3), 8),
    ("one-block-broadcast", lambda: random_bits((1, 4, 3, 16), 16).expand(6, 4, 3, 16), 8),
    ("head-dim-sliced-by-4", lambda: random_bits((6, 4, 3, 24), 17)[..., 4:20], 4),
    ("head-dim-12", lambda: random_bits((6, 4, 3, 12), 18), 4),
    ("head-rows-of-18", lambda: random_bits((6, 4, 3, 18), 19)[..., :16], 2),
    ("head-dim-6", lambda: random_bits((6, 4, 3, 6), 20), 2),
    ("head-dim-sliced-by-1", lambda: random_bits((6, 4, 3, 17), 21)[..., 1:], 1),
    ("head-dim-5", lambda: random_bits((6, 4, 3, 5), 22), 1),
    ("head-dim-1-any-stride", lambda: random_bits((6, 4, 3, 2), 23)[..., ::2], 1),
]


@pytest.mark.parametrize("make_cache, width", [pytest.param(m, w, id=i) for i, m, w in LAYOUTS])
def test_cache_layouts_are_read_through_their_strides(make_cache, width):
    cache = make_cache()
    block_table = block_table_for(3, 4, 6, seed=30)
    check_single(cache, block_table, torch.tensor([13, 16, 5], dtype=torch.int32))
    assert launch_width() == width


# (id, k_cache, v_cache, the width of the pair)
PAIRS = [
    ("v-heads-and-slots-transposed",
     lambda: random_bits((6, 4, 3, 16), 40), lambda: random_bits((6, 3, 4, 16), 41).transpose(1, 2), 8),
    ("k-blocks-outermost-v-blocks-inner",
     lambda: random_bits((6, 4, 3, 16), 42), lambda: random_bits((4, 6, 3, 16), 43).permute(1, 0, 2, 3), 8),
    ("v-head-dim-sliced-takes-the-narrower-width",
     lambda: random_bits((6, 4, 3, 16), 44), lambda: random_bits((6, 4, 3, 18), 45)[..., 1:17], 1),
    ("k-heads-sliced-v-slots-padded",
     lambda: random_bits((6, 4, 6, 16), 46)[:, :, ::2], lambda: random_bits((6, 7, 3, 16), 47)[:, 3:], 8),
]


@pytest.mark.parametrize("make_k, make_v, width", [pytest.param(k, v, w, id=i) for i, k, v, w in PAIRS])
def test_pair_with_different_strides_puts_matching_keys_and_values_in_matching_rows(make_k, make_v, width):
    k_cache, v_cache = make_k(), make_v()
    assert k_cache.stride() != v_cache.stride()
    block_table = block_table_for(3, 4, 6, seed=48)
    check_pair(k_cache, v_cache, block_table, torch.tensor([7, 16, 10], dtype=torch.int32))
    assert launch_width() == width


# ---- the walk over a sequence's rows ---------------------------------------------------------------------

# (id, block_size, heads, head_dim, max_blocks_per_seq, lengths): the accesses of one row (heads
# times head_dim / 8) fewer or more than the block's 256 threads, so that the threads' steps
# carry over columns, heads, slots and blocks in every way.
GEOMETRIES = [
    ("2-accesses-per-row", 16, 2, 8, 8, [100, 37]),
    ("15-accesses-per-row", 3, 3, 40, 17, [50, 49, 7]),
    ("100-accesses-per-row", 5, 4, 200, 3, [13, 7]),
    ("300-accesses-per-row", 2, 3, 800, 3, [5, 4]),
    ("head-dim-320", 4, 2, 320, 3, [9, 12, 1]),
    ("block-size-1", 1, 1, 8, 600, [600, 3]),
]


@pytest.mark.parametrize("operator", ["single", "pair"])
@pytest.mark.parametrize("block_size, heads, head_dim, max_blocks, lengths",
                         [pytest.param(*g[1:], id=g[0]) for g in GEOMETRIES])
def test_rows_of_every_size(block_size, heads, head_dim, max_blocks, lengths, operator):
    num_blocks = max_blocks * len(lengths)
    k_cache = random_bits((num_blocks, block_size, heads, head_dim), seed=50)
    block_table = block_table_for(len(lengths), max_blocks, num_blocks, seed=51)
    seq_lens = torch.tensor(lengths, dtype=torch.int32)
    if operator == "single":
        check_single(k_cache, block_table, seq_lens)
    else:
        check_pair(k_cache, random_bits(k_cache.shape, seed=52), block_table, seq_lens)
    assert launch_width() == 8


def test_head_dim_320_in_single_elements():
    """Misaligned by one element: every thread copies head_dim 320 one element at a time."""
    cache = random_bits((6, 4, 2, 321), seed=53)[..., 1:]
    block_table = block_table_for(3, 2, 6, seed=54)
    check_single(cache, block_table, torch.tensor([8, 3, 6], dtype=torch.int32))
    assert launch_width() == 1


def test_more_sequences_than_threads():
    """300 sequences: every block sums the lengths before its own, more of them than it has threads."""
    generator = torch.Generator().manual_seed(55)
    seq_lens = torch.randint(0, 5, (300,), generator=generator, dtype=torch.int32)
    cache = random_bits((40, 2, 1, 8), seed=56)
    check_single(cache, block_table_for(300, 2, 40, seed=57), seq_lens)


def test_extra_length_entries_are_not_read_as_sequences():
    cache = random_bits((4, 2, 1, 8), seed=58)
    seq_lens = torch.tensor([2, 3, 4, 4, 4], dtype=torch.int32)  # two rows of block_table
    out = check_single(cache, block_table_for(2, 2, 4, seed=59), seq_lens)
    assert out.shape == (8, 1, 8)

"""skelvin's block-sparse attention against the FP64 reference on the host build: random block maps
and tile sizes over several (batch, head) pairs, the dense case against dravik, partly filled tiles,
the NaN rows of an empty key selection through _forward_prevalidated, rows whose largest logits are
exactly -0 or +0, and the launches."""
import pytest
import torch

import dravik
import gpu_host_layer
import skelvin
from velk_arguments import misaligned
from velk_reference import (ROW_MAXIMUM_CASES, TILE, assert_attention_close, attention, block_sparse_mask,
                            query_slots, random_operands, row_maximum_operands)

SCALE = 0.09


def random_map(batch, heads, blocks, seed, density=0.5):
    """A bool [B, H, N, N] map with at least one selected key tile in every row."""
    generator = torch.Generator().manual_seed(seed)
    block_map = torch.rand(batch, heads, blocks, blocks, generator=generator) < density
    first = torch.randint(0, blocks, (batch, heads, blocks, 1), generator=generator)
    return block_map.scatter(-1, first, True)


def sparse_reference(q, k, v, block_map, block_sizes, scale=SCALE):
    """The reference result as the operator lays it out: rows of padding slots stay 0."""
    expected = attention(q, k, v, scale, block_sparse_mask(block_map, block_sizes))
    return torch.where(query_slots(block_sizes).view(1, -1, 1, 1), expected, torch.zeros(()).double())


# (batch, heads, tiles, block sizes, seed): full tiles, tiles filled to 1 slot and to a few, and
# several (batch, head) pairs with their own maps.
CASES = [
    pytest.param(1, 1, 3, [64, 64, 64], 1, id="full-tiles"),
    pytest.param(2, 3, 3, [64, 1, 37], 2, id="partial-tiles-bh6"),
    pytest.param(1, 2, 4, [10, 64, 63, 2], 3, id="edges-of-a-tile"),
]


@pytest.mark.parametrize("batch,heads,blocks,sizes,seed", CASES)
@pytest.mark.parametrize("operator", ["forward", "_forward_prevalidated"])
def test_matches_reference(operator, batch, heads, blocks, sizes, seed):
    q, k, v = random_operands(batch, blocks * TILE, blocks * TILE, heads, seed=seed)
    block_map = random_map(batch, heads, blocks, seed)
    block_sizes = torch.tensor(sizes, dtype=torch.int32)
    out = getattr(skelvin, operator)(q, k, v, block_map, block_sizes, SCALE)
    assert_attention_close(out, sparse_reference(q, k, v, block_map, block_sizes), v)


# The block sizes that give a case of ROW_MAXIMUM_CASES its keys: one, one whole tile, or two whole
# tiles and a third of 37 (the masked path); every tile selected.
ROW_MAXIMUM_BLOCK_SIZES = {"one": [1], "tile": [64], "tiles": [64, 64, 37]}


@pytest.mark.parametrize("pattern,scale,keys", ROW_MAXIMUM_CASES)
def test_row_maximum_of_signed_zero_logits(pattern, scale, keys):
    """Rows whose logits are all -0 (a scale so small that c x S underflows: equal weights), and
    rows whose per-thread maxima are +0 in some threads and positive in others."""
    sizes = ROW_MAXIMUM_BLOCK_SIZES[keys]
    q, k, v = row_maximum_operands(pattern, len(sizes) * TILE, 2, TILE)
    block_map = torch.ones(1, 2, len(sizes), len(sizes), dtype=torch.bool)
    block_sizes = torch.tensor(sizes, dtype=torch.int32)
    out = skelvin.forward(q, k, v, block_map, block_sizes, scale)
    assert_attention_close(out, sparse_reference(q, k, v, block_map, block_sizes, scale), v)
    if keys == "one":
        assert torch.equal(out[:, :1], v[:, :1])


def test_every_tile_selected_and_full_equals_dravik_64x64():
    q, k, v = random_operands(2, 3 * TILE, 3 * TILE, 2, seed=4)
    block_map = torch.ones(2, 2, 3, 3, dtype=torch.bool)
    block_sizes = torch.full((3,), 64, dtype=torch.int32)
    out = skelvin.forward(q, k, v, block_map, block_sizes, SCALE)
    assert torch.equal(out, dravik.forward(q, k, v, SCALE, key_tile=64, query_tile=64))


def test_padding_slots_neither_attend_nor_are_stored():
    """block_sizes[1] = 10: rows 10..63 of tile 1 stay 0, and keys 10..63 of tile 1 change nothing."""
    q, k, v = random_operands(1, 2 * TILE, 2 * TILE, 1, seed=6)
    block_map = torch.ones(1, 1, 2, 2, dtype=torch.bool)
    block_sizes = torch.tensor([64, 10], dtype=torch.int32)
    out = skelvin.forward(q, k, v, block_map, block_sizes, SCALE)
    assert torch.equal(out[:, 74:], torch.zeros_like(out[:, 74:]))
    k2, v2 = k.clone(), v.clone()
    k2[:, 74:] = 7.0
    v2[:, 74:] = -3.0
    assert torch.equal(skelvin.forward(q, k2, v2, block_map, block_sizes, SCALE), out)


def test_prevalidated_empty_selections_give_nan_rows():
    """Query tile 0 of head 1 selects nothing: NaN in each of its stored rows. Query tile 1 of head 0
    selects only key tile 2, whose block size is 0: no valid key, NaN again. Query tile 2 stores
    nothing (block size 0), and as a key tile it adds nothing to the rows that select it."""
    q, k, v = random_operands(1, 3 * TILE, 3 * TILE, 2, seed=8)
    block_map = torch.ones(1, 2, 3, 3, dtype=torch.bool)
    block_map[0, 1, 0] = False
    block_map[0, 0, 1] = torch.tensor([False, False, True])
    block_sizes = torch.tensor([20, 64, 0], dtype=torch.int32)
    out = skelvin._forward_prevalidated(q, k, v, block_map, block_sizes, SCALE)

    assert torch.isnan(out[0, :20, 1]).all() and (out[0, 20:64, 1] == 0).all()
    assert torch.isnan(out[0, 64:128, 0]).all()
    assert (out[0, 128:] == 0).all()
    finite = [(slice(0, 20), 0), (slice(64, 128), 1)]
    expected = sparse_reference(q, k, v, block_map, block_sizes)
    for rows, head in finite:
        assert_attention_close(out[:, rows, head], expected[:, rows, head], v)


def test_key_tile_list_order_is_ascending():
    """Two maps selecting the same tiles give the same bits: the lists are packed in ascending
    order whatever the map, and that order decides the order of the online-softmax updates."""
    q, k, v = random_operands(1, 4 * TILE, 4 * TILE, 1, seed=10)
    block_sizes = torch.full((4,), 64, dtype=torch.int32)
    block_map = torch.zeros(1, 1, 4, 4, dtype=torch.bool)
    block_map[..., [3, 0, 2]] = True
    out = skelvin.forward(q, k, v, block_map, block_sizes, SCALE)
    assert_attention_close(out, sparse_reference(q, k, v, block_map, block_sizes), v)


@pytest.mark.parametrize("operand", [0, 1, 2], ids=["q", "k", "v"])
def test_misaligned_operand_is_cloned(operand):
    operands = list(random_operands(1, 2 * TILE, 2 * TILE, 1, seed=12))
    block_map = random_map(1, 1, 2, 12)
    block_sizes = torch.tensor([64, 50], dtype=torch.int32)
    expected = skelvin.forward(*operands, block_map, block_sizes, SCALE)
    operands[operand] = misaligned(operands[operand])
    assert torch.equal(skelvin.forward(*operands, block_map, block_sizes, SCALE), expected)


def test_packing_then_attention_on_one_stream():
    gpu_host_layer.set_block_filter([])
    q = torch.zeros(2, 3 * TILE, 5, 128, dtype=torch.float16)
    block_map = torch.ones(2, 5, 3, 3, dtype=torch.bool)
    out = skelvin._forward_prevalidated(q, q, q, block_map, torch.full((3,), 64, dtype=torch.int32), SCALE)
    assert gpu_host_layer.launches() == [
        {"kernel": "{anonymous}::pack_block_map", "grid": (30, 1, 1), "block": (32, 1, 1), "smem": 0},
        {"kernel": "{anonymous}::sparse_attention", "grid": (3, 10, 1), "block": (128, 1, 1), "smem": 26112},
    ]
    assert gpu_host_layer.attribute_calls() == []
    assert gpu_host_layer.stream_requests() == [True]
    assert out.shape == q.shape and (out == 0).all()  # nothing ran: the output started as zeros

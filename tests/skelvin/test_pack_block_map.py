"""pack_block_map on its own (through the test module): each map row's selected columns in
ascending order from the start of its row of indices, and their count, against a reference
compaction; rows wider than a warp (N > 32) take several ballots."""
import pytest
import torch

import _skelvin_kernels_test as kernels
import gpu_host_layer


def reference(block_map):
    rows = block_map.reshape(-1, block_map.shape[-1])
    return [torch.nonzero(row).flatten().int() for row in rows]


@pytest.mark.parametrize("blocks", [1, 5, 32, 33, 70], ids=lambda n: f"N{n}")
def test_rows_compact_to_ascending_column_lists(blocks):
    generator = torch.Generator().manual_seed(blocks)
    block_map = torch.rand(2, 3, blocks, blocks, generator=generator) < 0.4
    block_map[0, 0, 0] = True    # a full row
    block_map[0, 1, 0] = False   # an empty row
    indices, counts = kernels.pack_block_map(block_map, blocks)
    expected = reference(block_map)
    assert counts.tolist() == [len(e) for e in expected]
    for row, columns in enumerate(expected):
        assert torch.equal(indices[row, :len(columns)], columns)
        assert (indices[row, len(columns):] == -1).all()  # entries past the count are left unwritten
    assert gpu_host_layer.launches()[-1]["grid"] == (2 * 3 * blocks, 1, 1)


def test_any_nonzero_byte_selects():
    raw = torch.tensor([0, 1, 2, 255, 0, 128], dtype=torch.uint8)
    indices, counts = kernels.pack_block_map(raw.view(torch.bool), 6)
    assert counts.tolist() == [4] and indices[0, :4].tolist() == [1, 2, 3, 5]

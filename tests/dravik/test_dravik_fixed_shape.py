"""The fixed-shape instances (12,323 tokens x 14 heads as compile-time constants) give the same
bits as the runtime instance of the same tiles. The shape is far too large to run whole on the
CPU, so only the last query tile of the last head runs (the host layer's block filter): the
tile with 35 valid rows, which reads every key tile including the last, 35-key one. The runtime
instance runs the same rows on the same data laid out with a 15th head (which keeps it off the
fixed path)."""
import pytest
import torch

import dravik
import gpu_host_layer
from velk_reference import assert_attention_close, attention, random_operands

TOKENS, HEADS, HEAD = 12323, 14, 13
SCALE = 0.088


@pytest.fixture(scope="module")
def operands():
    # The 15-head layout; the fixed call reads its first 14 heads.
    return random_operands(1, TOKENS, TOKENS, HEADS + 1, seed=12323)


@pytest.mark.parametrize("query_tile", [64, 128])
def test_fixed_instance_matches_runtime_instance_and_reference(operands, query_tile):
    q15, k15, v15 = operands
    last_tile = (TOKENS + query_tile - 1) // query_tile - 1
    rows = slice(last_tile * query_tile, TOKENS)

    gpu_host_layer.set_block_filter([(last_tile, HEAD, 0)])
    fixed = dravik.forward(*(t[:, :, :HEADS] for t in (q15, k15, v15)), SCALE, query_tile=query_tile)
    assert gpu_host_layer.launches()[-1]["kernel"].endswith(f"velk_tavrin_d128<{query_tile}, 128, true>")
    gpu_host_layer.set_block_filter([(last_tile, HEAD, 0)])
    runtime = dravik.forward(q15, k15, v15, SCALE, query_tile=query_tile)
    assert gpu_host_layer.launches()[-1]["kernel"].endswith(f"velk_tavrin_d128<{query_tile}, 128, false>")

    assert torch.equal(fixed[:, rows, HEAD], runtime[:, rows, HEAD])
    q, k, v = (t[:, :, HEAD:HEAD + 1] for t in (q15, k15, v15))
    assert_attention_close(fixed[:, rows, HEAD:HEAD + 1], attention(q[:, rows], k, v, SCALE), v)

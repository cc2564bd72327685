"""dravik.forward against the FP64 reference on the host build: every instance's tiles at and
around their edges, several (batch, head) pairs, key lengths that differ from query lengths, and
operands the entry has to make contiguous or aligned first, and rows whose largest logits are exactly
-0 or +0 on every instance."""
import pytest
import torch

import dravik
import gpu_host_layer
from velk_arguments import misaligned, strided
from velk_reference import (ROW_MAXIMUM_CASES, assert_attention_close, attention, random_operands,
                            row_maximum_operands, row_maximum_tokens)

SCALE = 128 ** -0.5

# (batch, queries, keys, heads, query_tile, key_tile): query rows and key columns at, below and
# past the 64- and 128-wide tile edges, for each of the four runtime instances.
CASES = [
    pytest.param(1, 64, 64, 1, 64, 64, id="q64k64-whole-tiles"),
    pytest.param(2, 63, 65, 3, 64, 64, id="q64k64-one-short-one-over-bh6"),
    pytest.param(1, 129, 130, 2, 64, 64, id="q64k64-three-query-tiles"),
    pytest.param(1, 65, 127, 2, 64, 128, id="q64k128-key-tile-one-short"),
    pytest.param(2, 1, 129, 1, 64, 128, id="q64k128-one-query-key-tile-plus-one"),
    pytest.param(1, 127, 64, 2, 128, 64, id="q128k64-query-tile-one-short"),
    pytest.param(1, 129, 200, 1, 128, 64, id="q128k64-query-tile-plus-one"),
    pytest.param(1, 128, 128, 2, 128, 128, id="q128k128-whole-tiles"),
    pytest.param(2, 130, 33, 2, 128, 128, id="q128k128-partial-key-tile-only"),
]


@pytest.mark.parametrize("batch,queries,keys,heads,query_tile,key_tile", CASES)
def test_matches_reference(batch, queries, keys, heads, query_tile, key_tile):
    q, k, v = random_operands(batch, queries, keys, heads, seed=queries * 1000 + keys)
    out = dravik.forward(q, k, v, SCALE, key_tile=key_tile, query_tile=query_tile)
    assert_attention_close(out, attention(q, k, v, SCALE), v)


def test_single_key_gives_its_value_row():
    """One key: P = 1 and the row sum is 1, so every output row is that key's value row."""
    q, k, v = random_operands(2, 70, 1, 2, seed=5)
    out = dravik.forward(q, k, v, SCALE)
    assert torch.equal(out, v.expand(2, 70, 2, 128))


def test_large_logits_keep_the_running_maximum_exact():
    """Logits in the tens, growing along the keys, so that each key tile raises the row maximum
    and the earlier tiles' contributions are rescaled."""
    q, k, v = random_operands(1, 64, 256, 1, seed=9)
    k = (k.double() * torch.linspace(0.2, 1.0, 256).view(1, 256, 1, 1)).half()
    scale = 2.0
    out = dravik.forward(q, k, v, scale, key_tile=64)
    assert_attention_close(out, attention(q, k, v, scale), v)


@pytest.mark.parametrize("prepare", [strided, misaligned], ids=["non-contiguous", "misaligned"])
@pytest.mark.parametrize("operand", ["q", "k", "v"])
def test_operands_are_made_contiguous_and_aligned(operand, prepare):
    q, k, v = random_operands(1, 70, 90, 2, seed=11)
    expected = dravik.forward(q, k, v, SCALE)
    operands = {"q": q, "k": k, "v": v}
    operands[operand] = prepare(operands[operand])
    before = operands[operand].clone()
    out = dravik.forward(operands["q"], operands["k"], operands["v"], SCALE)
    assert torch.equal(out, expected)
    assert torch.equal(operands[operand], before)  # the caller's tensor is not touched
    assert out.is_contiguous() and out.shape == q.shape


@pytest.fixture
def restore_schedule():
    schedule = gpu_host_layer.schedule()
    yield
    gpu_host_layer.set_schedule(schedule)


@pytest.mark.parametrize("query_tile,key_tile", [(64, 64), (128, 128)])
def test_same_tiles_give_the_same_bits_in_every_schedule(query_tile, key_tile, restore_schedule):
    """The row maximum merges by atomics in any order and the sums run in a fixed order: the result
    does not depend on the order the threads and blocks run in."""
    q, k, v = random_operands(1, 100, 150, 1, seed=13)
    results = []
    for schedule in ("forward", "reverse", "shuffle:7"):
        gpu_host_layer.set_schedule(schedule)
        results.append(dravik.forward(q, k, v, SCALE, key_tile=key_tile, query_tile=query_tile))
    assert all(torch.equal(results[0], r) for r in results[1:])


FIXED_TOKENS, FIXED_HEADS = 12323, 14
# Every instance: (query tile, key tile, fixed shape).
INSTANCES = [(64, 64, False), (64, 128, False), (128, 64, False), (128, 128, False), (64, 128, True),
             (128, 128, True)]


def row_maximum_params():
    for case in ROW_MAXIMUM_CASES:
        pattern, scale, keys = case.values
        for query_tile, key_tile, fixed in INSTANCES:
            if fixed and keys != "tiles":
                continue  # the fixed shape always has its 12,323 keys
            instance = f"q{query_tile}k{key_tile}{'-fixed' if fixed else ''}"
            yield pytest.param(query_tile, key_tile, fixed, pattern, scale, keys, id=f"{instance}-{case.id}")


@pytest.mark.parametrize("query_tile,key_tile,fixed,pattern,scale,keys", list(row_maximum_params()))
def test_row_maximum_of_signed_zero_logits(query_tile, key_tile, fixed, pattern, scale, keys):
    """Rows whose logits are all -0 (a scale so small that c x S underflows: equal weights, so one
    key gives its value row and several the mean of theirs), and rows whose per-thread maxima are +0
    in some threads and positive in others. The fixed shape runs only its last query tile of the last
    head (the host layer's block filter), which reads every key tile, the last one masked."""
    if fixed:
        tokens, heads = FIXED_TOKENS, FIXED_HEADS
        last_tile = (tokens + query_tile - 1) // query_tile - 1
        rows, checked_heads = slice(last_tile * query_tile, tokens), slice(heads - 1, heads)
        gpu_host_layer.set_block_filter([(last_tile, heads - 1, 0)])
    else:
        tokens, heads = row_maximum_tokens(keys, key_tile), 2
        rows, checked_heads = slice(None), slice(None)
    q, k, v = row_maximum_operands(pattern, tokens, heads, key_tile)
    out = dravik.forward(q, k, v, scale, key_tile=key_tile, query_tile=query_tile)
    assert gpu_host_layer.launches()[-1]["kernel"].endswith(
        f"velk_tavrin_d128<{query_tile}, {key_tile}, {'true' if fixed else 'false'}>")

    q, k, v = (t[:, :, checked_heads] for t in (q, k, v))
    out = out[:, rows, checked_heads]
    assert_attention_close(out, attention(q[:, rows], k, v, scale), v)
    if keys == "one":
        assert torch.equal(out, v)

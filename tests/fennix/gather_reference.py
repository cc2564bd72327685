"""The plain PyTorch gather the fennix operators are checked against, and the paged caches the tests
build.

Token t of sequence s is row start(s) + t of the output, start(s) the sum of the lengths before s;
the output has num_seqs * max_blocks_per_seq * block_size rows and is zero where nothing lands. How
the operators treat the caller's data where it leaves the cache's layout: a negative length counts
as 0 (in later starts too), a sequence is cut at its block-table row's capacity and at the
output's last row (later starts still count its whole length), and a token whose block id is
outside the cache leaves its row zero.
"""
import torch


def gather_reference(cache, block_table, seq_lens):
    num_seqs, max_blocks = block_table.shape
    num_blocks, block_size, heads, dim = cache.shape
    capacity = max_blocks * block_size
    rows = num_seqs * capacity
    out = torch.zeros(rows, heads, dim, dtype=cache.dtype)
    lengths = seq_lens.flatten()[:num_seqs].long().clamp(min=0)
    starts = (torch.cumsum(lengths, 0) - lengths).tolist()
    for s in range(num_seqs):
        tokens = torch.arange(max(0, min(int(lengths[s]), capacity, rows - starts[s])))
        blocks = block_table[s, tokens // block_size].long()
        inside = (blocks >= 0) & (blocks < num_blocks)
        out[starts[s] + tokens[inside]] = cache[blocks[inside], tokens[inside] % block_size]
    return out


def random_bits(shape, seed):
    """FP16 values from random bit patterns: NaNs with payloads, infinities, subnormals and -0
    among them, so that a copy that is not bit for bit shows."""
    generator = torch.Generator().manual_seed(seed)
    return torch.randint(-2**15, 2**15, shape, generator=generator, dtype=torch.int32).to(torch.int16).view(
        torch.float16)


def block_table_for(num_seqs, max_blocks, num_blocks, seed):
    """A block table naming random blocks of the cache (repeats allowed)."""
    generator = torch.Generator().manual_seed(seed)
    return torch.randint(0, num_blocks, (num_seqs, max_blocks), generator=generator, dtype=torch.int32)


def assert_same_bits(got, expected):
    assert got.dtype == torch.float16 and got.shape == expected.shape
    assert got.is_contiguous()
    assert torch.equal(got.view(torch.int16), expected.view(torch.int16))

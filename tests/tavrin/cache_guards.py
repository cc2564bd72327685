"""Guard blocks around a paged cache: each cache tensor is moved into an allocation one block longer
at either end, so that block -1 and block num_blocks exist in memory without being part of the cache.
A kernel that dereferenced a block id outside [0, num_blocks) as if it were valid would read them;
filled with NaN they make such a read show in the output."""

import math

import torch

from paged_fixtures import cache_values
from reference import KV_FP16

# Block-table values that name the guard block before the cache (-1) and the one after it (num_blocks).
BEFORE, AFTER = "before", "after"


def add_guard_blocks(cache, kv_code, generator):
    """Moves cache.k_cache and cache.v_cache between guard blocks holding finite random contents of the
    cache's encoding; returns the four guard blocks (views into the new allocations)."""
    guards = []
    for name in ("k_cache", "v_cache"):
        tensor = getattr(cache, name)
        num_blocks = tensor.shape[0]
        storage = cache_values((num_blocks + 2,) + tuple(tensor.shape[1:]), kv_code, generator)
        storage[1:num_blocks + 1] = tensor
        setattr(cache, name, storage[1:num_blocks + 1])
        guards += [storage[0], storage[num_blocks + 1]]
    return guards


def poison(guards, kv_code):
    """Fills the guard blocks with NaN (FP16), or with the code 0x7f, a NaN in E4M3 and in E5M2."""
    for guard in guards:
        guard.fill_(math.nan if kv_code == KV_FP16 else 0x7F)


def set_bad_blocks(cache, bad_blocks):
    """Writes {(sequence, logical block): id} into the block table; BEFORE / AFTER name the guards."""
    num_blocks = cache.k_cache.shape[0]
    for (b, j), block in bad_blocks.items():
        cache.block_table[b, j] = {BEFORE: -1, AFTER: num_blocks}.get(block, block)

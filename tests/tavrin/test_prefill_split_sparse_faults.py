"""Caller-given lengths and block ids that point outside the cache, through the split-KV prefill
(prefill_paged_splitkv_fwd) and the block-sparse prefill (prefill_paged_bfla_fwd):

- a length beyond the block table's capacity counts as that capacity, a negative one as an empty
  sequence;
- a block id outside [0, num_blocks), negative or not, masks its tokens and is never dereferenced:
  the blocks just before and just after the cache tensor (inside the same allocation) are filled
  with NaN, so a read of block -1 or num_blocks would reach the output, and ids near the int32
  limits would leave the allocation (which the sanitizer build stops on);
- a split of the key axis whose keys are all masked adds nothing to the merged row.
Each output equals the FP64 reference of the clamped and masked problem.
"""

from dataclasses import dataclass, field

import gpu_host_layer
import pytest
import torch

import tavrin
from cache_guards import AFTER, BEFORE, add_guard_blocks, poison, set_bad_blocks
from paged_fixtures import build_paged_cache
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E5M2, paged_prefill_reference

SCALE = 0.0625
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


@dataclass
class Case:
    id: str
    operator: str               # "splitkv" or "bfla"
    block_size: int
    max_blocks: int
    seq_lens: list              # as stored; the cache holds min(length, capacity) tokens of each
    M: int
    bad_blocks: dict            # (sequence, logical block) -> block id outside the cache (or BEFORE / AFTER)
    instance: str               # template arguments of the kernel, as the launch record prints them
    kv_code: int = KV_FP16
    env: dict = field(default_factory=dict)
    split_tokens: int = 0       # split-KV: tokens per split, the caller's max_kv_len, expected splits
    max_kv_len: int = 0
    splits: int = 0
    mask_tile: int = 0          # block-sparse: tile length and whether the mask is random (else all ones)
    random_mask: bool = False
    tiles: tuple = None         # (BM, BN) of the instance, for the reference of a random mask
    k_scale: float = 1.0
    v_scale: float = 1.0


LOW_SMEM = "<256, true, false, false, false, true,"
LOW_SMEM_CONTIG = "<256, true, true, false, false, true,"
LOW_SMEM_SCALAR = "<256, true, false, true, false, true,"
GENERIC_E5M2 = "<256, false, false, false, false, true,"

CASES = [
    # Page 16, 128-key tiles: capacity 320 in three splits. Sequence 1's second split (keys 128-255,
    # logical blocks 8-15) is masked as a whole; sequence 3 (shorter than the table) loses its
    # first block.
    Case("splitkv-fp16-page16", "splitkv", 16, 20, [330, INT32_MAX, -3, 200], M=24,
         bad_blocks={(0, 3): AFTER, **{(1, j): BEFORE for j in range(8, 16)}, (3, 0): INT32_MAX},
         instance=LOW_SMEM_CONTIG, split_tokens=128, max_kv_len=320, splits=3),
    Case("splitkv-fp16-page32-scalar-qk", "splitkv", 32, 5, [161, 100], M=18,
         bad_blocks={(0, 2): INT32_MIN, (1, 1): AFTER, (1, 2): BEFORE},
         instance=LOW_SMEM_SCALAR, env={"TAVRIN_PREFILL_D256_SCALAR_QK": "1"}, split_tokens=64, max_kv_len=160,
         splits=3),
    # max_kv_len below the clamped lengths: the last split takes the tiles past it.
    Case("splitkv-e5m2-page48", "splitkv", 48, 4, [1000, 150, -1], M=35,
         bad_blocks={(0, 1): BEFORE, (1, 2): AFTER, (0, 3): 1 << 20},
         instance=GENERIC_E5M2, kv_code=KV_FP8_E5M2, split_tokens=64, max_kv_len=100, splits=2,
         k_scale=0.5, v_scale=2.0),
    # Page 16: sequence 3's key tile 128-255 (logical blocks 8-11 of its 180 keys) is masked.
    Case("bfla-page16", "bfla", 16, 16, [257, INT32_MAX, -1, 180], M=20,
         bad_blocks={(0, 4): AFTER, (1, 0): BEFORE, **{(3, j): INT32_MAX for j in range(8, 12)}},
         instance="<256, true, true, false, false, false, true, 0,", mask_tile=64),
    Case("bfla-page32-bm32", "bfla", 32, 6, [500, 100], M=40,
         bad_blocks={(0, 5): INT32_MIN, (1, 1): AFTER, (0, 2): BEFORE},
         instance="<256, true, false, false, true, false, true, 0,", env={"TAVRIN_PREFILL_D256_BM32": "1"},
         mask_tile=64),
    Case("bfla-generic-random-mask", "bfla", 48, 5, [241, 200], M=33,
         bad_blocks={(0, 2): BEFORE, (1, 0): AFTER, (1, 3): 1 << 30},
         instance="<256, false, false, false, false, false, true, 0,", env={"TAVRIN_PREFILL_D256_LOW_SMEM": "0"},
         mask_tile=64, random_mask=True, tiles=(32, 64)),
]


def run(case, cache, mask):
    if case.operator == "splitkv":
        return tavrin.prefill_paged_splitkv_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table,
                                                cache.seq_lens, SCALE, KV_CACHE_DTYPE_STRINGS[case.kv_code],
                                                case.k_scale, case.v_scale, True, -1, -1, case.split_tokens,
                                                case.max_kv_len)
    return tavrin.prefill_paged_bfla_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table,
                                         cache.seq_lens, mask, case.mask_tile, SCALE, "auto", 1.0, 1.0, True, -1, -1)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_lengths_are_clamped_and_blocks_outside_the_cache_are_masked(case, prefill_env):
    for name, value in case.env.items():
        prefill_env.setenv(name, value)
    capacity = case.block_size * case.max_blocks
    held = [max(0, min(n, capacity)) for n in case.seq_lens]
    cache = build_paged_cache(held, H=4, H_kv=2, D=256, block_size=case.block_size, kv_code=case.kv_code,
                              queries=case.M, max_blocks=case.max_blocks, seed=case.M)
    generator = torch.Generator().manual_seed(case.M)
    guards = add_guard_blocks(cache, case.kv_code, generator)
    set_bad_blocks(cache, case.bad_blocks)
    cache.seq_lens = torch.tensor(case.seq_lens, dtype=torch.int32)

    mask = None
    if case.operator == "bfla":
        shape = (len(held), 2, -(-case.M // case.mask_tile), -(-capacity // case.mask_tile))
        mask = torch.ones(shape, dtype=torch.int32)
        if case.random_mask:
            mask = (torch.rand(shape, generator=generator) > 0.3).to(torch.int32)

    gpu_host_layer.clear_launches()
    out = run(case, cache, mask)
    launches = gpu_host_layer.launches()
    assert case.instance in launches[0]["kernel"]
    if case.operator == "splitkv":
        assert len(launches) == 2 and launches[0]["grid"][1] == case.splits
    else:
        assert len(launches) == 1

    keep = None
    if case.random_mask:
        def keep(b, kv_head, q_row0, k0):
            return bool(mask[b, kv_head, q_row0 // case.mask_tile, k0 // case.mask_tile] != 0)
    expected, _ = paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                          SCALE, case.kv_code, case.k_scale, case.v_scale,
                                          tiles=case.tiles, keep_tile=keep)
    value_scale = case.v_scale if case.kv_code != KV_FP16 else 1.0
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3 * value_scale)
    for b, length in enumerate(case.seq_lens):
        if length <= 0:
            assert bool((out[b] == 0).all()), "a negative length is an empty sequence"

    # The guard blocks held finite values; as NaN they must not change a single bit.
    poison(guards, case.kv_code)
    assert torch.equal(run(case, cache, mask), out)

"""Builders of the tavrin tests: paged KV caches (FP16 and FP8 codes), block tables and
SplitKWorkspace tensors, and the check of what a decode step wrote into its workspace.

In the host build CPU tensors stand in for device tensors.
"""

from dataclasses import dataclass

import pytest
import torch

from reference import EMPTY_PARTITION_MAX, KV_FP16, KV_FP8_E4M3, float32_value


def fp8_codes(values, kv_code):
    """float tensor -> uint8 codes of the nearest E4M3 / E5M2 values."""
    dtype = torch.float8_e4m3fn if kv_code == KV_FP8_E4M3 else torch.float8_e5m2
    return values.to(dtype).view(torch.uint8)


def cache_values(shape, kv_code, generator):
    """Random cache contents: FP16 normals, or FP8 codes of normals (all finite)."""
    values = torch.randn(shape, generator=generator, dtype=torch.float32)
    if kv_code == KV_FP16:
        return values.to(torch.float16)
    return fp8_codes(values, kv_code)


@dataclass
class PagedCache:
    q: torch.Tensor            # FP16 [B, H, D], or [B, H, M, D] for prefill
    k_cache: torch.Tensor      # [num_blocks, block_size, H_kv, D]
    v_cache: torch.Tensor
    block_table: torch.Tensor  # INT32 [rows, max_blocks]
    seq_lens: torch.Tensor     # INT32 [rows]


def build_paged_cache(seq_lens, *, H, H_kv, D, block_size, kv_code=KV_FP16, max_blocks=None, batch=None,
                      spare_blocks=2, seed=0, padded=False, queries=None):
    """A paged cache holding every sequence of `seq_lens` in shuffled, distinct physical blocks.

    max_blocks defaults to the blocks the longest sequence needs; rows of the table beyond a sequence's
    blocks, and spare physical blocks, hold random data that must never be attended. batch (default:
    len(seq_lens)) is q's batch: a smaller one leaves block_table and seq_lens longer than the batch.
    padded=True allocates q and both caches inside larger tensors, so every
    stride but the last is padded. queries=M gives a prefill q [B, H, M, D] instead of a decode q."""
    generator = torch.Generator().manual_seed(seed)
    lens = list(seq_lens)
    rows = len(lens)
    needed = [max(0, -(-n // block_size)) for n in lens]
    if max_blocks is None:
        max_blocks = max([1] + needed)
    used = sum(min(n, max_blocks) for n in needed)
    num_blocks = used + spare_blocks
    order = torch.randperm(num_blocks, generator=generator)
    block_table = torch.empty(rows, max_blocks, dtype=torch.int32)
    cursor = 0
    for b, n in enumerate(needed):
        for j in range(max_blocks):
            if j < n:
                block_table[b, j] = int(order[cursor])
                cursor += 1
            else:
                # Unused entries still name real blocks: a kernel that reads too far sees data.
                block_table[b, j] = int(order[(b + j) % num_blocks])
    B = len(seq_lens) if batch is None else batch
    shape = (num_blocks, block_size, H_kv, D)
    if padded:
        k_big = cache_values((num_blocks, block_size + 1, H_kv + 1, D + 8), kv_code, generator)
        v_big = cache_values((num_blocks + 1, block_size, H_kv + 2, D + 16), kv_code, generator)
        k_cache = k_big[:, :block_size, :H_kv, :D]
        v_cache = v_big[1:, :, 1:H_kv + 1, 8:D + 8]
        query_rows = () if queries is None else (queries,)
        q = torch.randn(B + 1, H + 1, *query_rows, D + 8, generator=generator).to(torch.float16)[1:, :H, ..., :D]
    else:
        k_cache = cache_values(shape, kv_code, generator)
        v_cache = cache_values(shape, kv_code, generator)
        query_rows = () if queries is None else (queries,)
        q = torch.randn(B, H, *query_rows, D, generator=generator).to(torch.float16)
    return PagedCache(q, k_cache, v_cache, block_table, torch.tensor(lens, dtype=torch.int32))


@dataclass
class Workspace:
    tmp_out: torch.Tensor
    max_logits: torch.Tensor
    exp_sums: torch.Tensor
    active_num_partitions: torch.Tensor


# Values a call must leave alone where it does not write (exactly representable in each dtype).
TMP_OUT_SENTINEL = 1234.0
MAX_LOGITS_SENTINEL = 4321.0
EXP_SUMS_SENTINEL = -17.0


def build_workspace(B_cap, H, P, D, tmp_dtype=torch.float16, padded=False):
    """A SplitKWorkspace filled with sentinels. padded=True makes every tensor a strided view (dims
    0-2 of tmp_out, dims 0-1 of max_logits / exp_sums, which share one layout)."""
    if padded:
        tmp_out = torch.full((B_cap + 1, H + 1, 2 * P, D), TMP_OUT_SENTINEL, dtype=tmp_dtype)[1:, 1:, ::2, :]
        max_logits = torch.full((B_cap, H + 2, P + 3), MAX_LOGITS_SENTINEL)[:, 2:, :P]
        exp_sums = torch.full((B_cap, H + 2, P + 3), EXP_SUMS_SENTINEL)[:, 2:, :P]
    else:
        tmp_out = torch.full((B_cap, H, P, D), TMP_OUT_SENTINEL, dtype=tmp_dtype)
        max_logits = torch.full((B_cap, H, P), MAX_LOGITS_SENTINEL)
        exp_sums = torch.full((B_cap, H, P), EXP_SUMS_SENTINEL)
    # Its value must not matter: an arbitrary one.
    active = torch.tensor([7], dtype=torch.int32)
    return Workspace(tmp_out, max_logits, exp_sums, active)


def check_workspace(ws, partials, value_scale):
    """Entries in `partials` match the reference; every other entry still holds its sentinel."""
    written = torch.zeros(ws.max_logits.shape, dtype=torch.bool)
    for (b, h, p), (row, top, total) in partials.items():
        written[b, h, p] = True
        where = f"partition (b={b}, h={h}, p={p})"
        torch.testing.assert_close(ws.tmp_out[b, h, p].double(), row, rtol=2e-3, atol=2e-3 * value_scale,
                                   msg=lambda m: f"tmp_out of {where}: {m}")
        if total == 0.0:
            # An empty partition is written exactly: zeros, -1e20, 0.
            assert ws.max_logits[b, h, p].item() == float32_value(EMPTY_PARTITION_MAX), where
            assert ws.exp_sums[b, h, p].item() == 0.0, where
        else:
            assert ws.max_logits[b, h, p].item() == pytest.approx(top, rel=1e-5, abs=1e-4), where
            assert ws.exp_sums[b, h, p].item() == pytest.approx(total, rel=1e-5, abs=1e-6), where
    untouched = ~written
    assert bool((ws.tmp_out[untouched] == TMP_OUT_SENTINEL).all()), "tmp_out written outside the computed range"
    assert bool((ws.max_logits[untouched] == MAX_LOGITS_SENTINEL).all()), "max_logits written outside the range"
    assert bool((ws.exp_sums[untouched] == EXP_SUMS_SENTINEL).all()), "exp_sums written outside the range"

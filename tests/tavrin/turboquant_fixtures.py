"""Builders of the TurboQuant decode tests: paged caches of TurboQuant slots written by the test-side encoder,
workspaces, and argument sets for the operator's checks. In the host build CPU tensors stand in for device
tensors."""

from dataclasses import dataclass

import torch

from turboquant_reference import encode_slots, slot_layout

TURBOQUANT_ORDER = [
    "q_rot", "kv_cache", "out", "block_table", "seq_lens", "tmp_out", "max_logits", "exp_sums", "centroids",
    "scale", "partition_size", "mse_bits", "value_bits", "renormalize_keys",
]


def call_turboquant(tavrin, arguments):
    return tavrin.decode_turboquant_paged_fwd(*(arguments[name] for name in TURBOQUANT_ORDER))


# Bytes of a slot no sequence uses: FP16 fields 0xFFFF are NaN, so a kernel that reads such a slot for a token
# it attends spoils its result.
UNUSED_SLOT_BYTE = 0xFF


@dataclass
class TurboQuantCache:
    q_rot: torch.Tensor        # FP32 [B, H, D]
    kv_cache: torch.Tensor     # UINT8 [num_blocks, block_size, H_kv, slot]
    block_table: torch.Tensor  # INT32 [rows, max_blocks]
    seq_lens: torch.Tensor     # INT32 [rows]
    centroids: torch.Tensor    # FP32 codebook
    D: int
    mse_bits: int
    value_bits: int


def random_block_table(lens, block_size, max_blocks, spare_blocks, generator):
    """Each sequence in shuffled, distinct physical blocks; entries beyond a sequence's blocks name real blocks
    too (of other sequences or spare ones), so a kernel that reads too far finds data."""
    needed = [max(0, -(-n // block_size)) for n in lens]
    if max_blocks is None:
        max_blocks = max([1] + needed)
    num_blocks = sum(min(n, max_blocks) for n in needed) + spare_blocks
    order = torch.randperm(num_blocks, generator=generator)
    table = torch.empty(len(lens), max_blocks, dtype=torch.int32)
    cursor = 0
    for b, n in enumerate(needed):
        for j in range(max_blocks):
            if j < n:
                table[b, j] = int(order[cursor])
                cursor += 1
            else:
                table[b, j] = int(order[(b + j) % num_blocks])
    return table, num_blocks


def build_turboquant_cache(seq_lens, *, H, H_kv, D, block_size, mse_bits=3, value_bits=3, max_blocks=None,
                           batch=None, spare_blocks=2, seed=0, slot_padding=0, padded=False, codebook=None):
    """A paged TurboQuant cache holding random slots for every token of `seq_lens` (up to what the table row
    addresses); every other slot is UNUSED_SLOT_BYTE.

    Key codes are uniform, key norms in [0.5, 2], value scales in [0.05, 0.3], value offsets in [-1, 1]. The
    codebook (default: 16 entries, normal values scaled by 0.5) has NaN beyond its first 2^mse_bits entries, which
    must never be read. slot_padding adds unread bytes behind each slot; padded=True makes q_rot and kv_cache views
    of larger tensors (odd strides, no alignment). batch (default len(seq_lens)) is q_rot's batch."""
    generator = torch.Generator().manual_seed(seed)
    lens = list(seq_lens)
    block_table, num_blocks = random_block_table(lens, block_size, max_blocks, spare_blocks, generator)
    slot = slot_layout(D, mse_bits, value_bits)["bytes"] + slot_padding
    shape = (num_blocks, block_size, H_kv)

    def uniform(low, high):
        return low + (high - low) * torch.rand(shape, generator=generator)

    slots = encode_slots(torch.randint(0, 2 ** mse_bits, (*shape, D), generator=generator), uniform(0.5, 2.0),
                         torch.randint(0, 2 ** value_bits, (*shape, D), generator=generator), uniform(0.05, 0.3),
                         uniform(-1.0, 1.0), mse_bits, value_bits)
    used = torch.zeros(num_blocks, block_size, dtype=torch.bool)
    for b, n in enumerate(lens):
        for t in range(max(0, min(n, block_table.shape[1] * block_size))):
            used[int(block_table[b, t // block_size]), t % block_size] = True
    content = torch.full((*shape, slot), UNUSED_SLOT_BYTE, dtype=torch.uint8)
    content[..., : slots.shape[-1]] = slots
    content[~used] = UNUSED_SLOT_BYTE

    B = len(lens) if batch is None else batch
    q_rot = torch.randn(B, H, D, generator=generator)
    if padded:
        kv_cache = torch.full((num_blocks + 1, block_size + 1, H_kv + 2, slot + 3), 0x5A, dtype=torch.uint8)
        kv_cache = kv_cache[1:, :block_size, 1:H_kv + 1, 3:]
        kv_cache.copy_(content)
        q_big = torch.randn(B + 1, H + 1, D + 5, generator=generator)
        q_rot = q_big[1:, :H, 5:].copy_(q_rot)
    else:
        kv_cache = content
    if codebook is None:
        codebook = torch.full((16,), float("nan"))
        codebook[: 2 ** mse_bits] = 0.5 * torch.randn(2 ** mse_bits, generator=generator)
    return TurboQuantCache(q_rot, kv_cache, block_table, torch.tensor(lens, dtype=torch.int32), codebook, D,
                           mse_bits, value_bits)


# Values a call must leave alone where it does not write (exactly representable in FP32).
TMP_OUT_SENTINEL = 1234.0
MAX_LOGITS_SENTINEL = 4321.0
EXP_SUMS_SENTINEL = -17.0


@dataclass
class TurboQuantWorkspace:
    tmp_out: torch.Tensor     # FP32 [B_cap, H, P, D]
    max_logits: torch.Tensor  # FP32 [B_cap, H, P]
    exp_sums: torch.Tensor    # FP32 [B_cap, H, P], max_logits' layout


def build_workspace(B_cap, H, P, D, padded=False):
    """A workspace filled with sentinels; padded=True gives strided views (tmp_out dims 0-2, and one shared layout
    for max_logits and exp_sums)."""
    if padded:
        tmp_out = torch.full((B_cap + 1, H + 1, 2 * P, D), TMP_OUT_SENTINEL)[1:, 1:, ::2, :]
        max_logits = torch.full((B_cap, H + 2, P + 3), MAX_LOGITS_SENTINEL)[:, 2:, :P]
        exp_sums = torch.full((B_cap, H + 2, P + 3), EXP_SUMS_SENTINEL)[:, 2:, :P]
    else:
        tmp_out = torch.full((B_cap, H, P, D), TMP_OUT_SENTINEL)
        max_logits = torch.full((B_cap, H, P), MAX_LOGITS_SENTINEL)
        exp_sums = torch.full((B_cap, H, P), EXP_SUMS_SENTINEL)
    return TurboQuantWorkspace(tmp_out, max_logits, exp_sums)


def run_turboquant(tavrin, cache, workspace, scale, partition_size, renormalize_keys, out=None):
    return tavrin.decode_turboquant_paged_fwd(
        cache.q_rot, cache.kv_cache, out, cache.block_table, cache.seq_lens, workspace.tmp_out,
        workspace.max_logits, workspace.exp_sums, cache.centroids, scale, partition_size, cache.mse_bits,
        cache.value_bits, renormalize_keys)


def turboquant_arguments(B=2, H=4, H_kv=2, D=64, block_size=16, num_blocks=4, max_blocks=2, B_cap=3, P=2, slot=None,
                         partition_size=256, mse_bits=3, value_bits=3, seq_len=1, codebook_size=16):
    """A valid decode_turboquant_paged_fwd call on zero tensors (every sequence of length seq_len), as a dict in
    the operator's argument order, for checks and launch bookkeeping."""
    if slot is None:
        slot = slot_layout(D, mse_bits, value_bits)["bytes"]
    return {
        "q_rot": torch.zeros(B, H, D),
        "kv_cache": torch.zeros(num_blocks, block_size, H_kv, slot, dtype=torch.uint8),
        "out": None,
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "tmp_out": torch.zeros(B_cap, H, P, D),
        "max_logits": torch.zeros(B_cap, H, P),
        "exp_sums": torch.zeros(B_cap, H, P),
        "centroids": torch.zeros(codebook_size),
        "scale": 0.125,
        "partition_size": partition_size,
        "mse_bits": mse_bits,
        "value_bits": value_bits,
        "renormalize_keys": False,
    }

"""The TurboQuant cache format as the tests write it, and an FP64 reference of TurboQuant decode.

One slot (one token of one KV head) with D components, K-bit key codes and V-bit value codes:

  bytes [0, KB)                 key codes, KB = D * K / 8
  bytes [KB, KB + 2)            key norm, FP16 little-endian
  bytes [KB + 2, KB + 2 + VB)   value codes, VB = D * V / 8
  then 2 + 2 bytes              value scale and value offset, FP16 little-endian

Codes are packed least significant bit first: code i of a field of width w occupies field bits i*w .. i*w + w - 1,
bit k being bit k % 8 of byte k // 8. Key component d is centroids[key code d]; value component d is
value code d * value scale + value offset.

The reference reads the cache bytes and follows each token through the block table; a token whose block id lies
outside the cache is masked, and a sequence length counts only up to what the block table row addresses and the
P partitions can hold (P * partition_size).
"""

import math

import torch

from reference import EMPTY_PARTITION_MAX, float32_value, paged_rows

CODEBOOK_NORM_EPSILON = float32_value(1e-16)


# ---- the slot format ------------------------------------------------------------------------------

def slot_layout(D, mse_bits, value_bits):
    """Byte offsets of the fields of a slot, and its size."""
    key_norm = D * mse_bits // 8
    value_codes = key_norm + 2
    value_scale = value_codes + D * value_bits // 8
    return {"key_codes": 0, "key_norm": key_norm, "value_codes": value_codes, "value_scale": value_scale,
            "value_offset": value_scale + 2, "bytes": value_scale + 4}


def pack_codes(codes, bits):
    """int tensor [..., n] of codes < 2^bits -> uint8 [..., n * bits / 8], least significant bit first."""
    codes = codes.to(torch.int64)
    stream = (codes[..., :, None] >> torch.arange(bits)) & 1          # [..., n, bits]: the field's bits in order
    stream = stream.reshape(*codes.shape[:-1], codes.shape[-1] * bits // 8, 8)  # [..., bytes, 8]
    return (stream << torch.arange(8)).sum(-1).to(torch.uint8)


def unpack_codes(field, bits, n):
    """uint8 [..., >= n * bits / 8] -> int64 [..., n]: the inverse of pack_codes."""
    field = field[..., : n * bits // 8].to(torch.int64)
    stream = ((field[..., :, None] >> torch.arange(8)) & 1).reshape(*field.shape[:-1], n, bits)
    return (stream << torch.arange(bits)).sum(-1)


def fp16_bytes(values):
    """float tensor [...] -> uint8 [..., 2]: the FP16 values, little-endian."""
    return values.to(torch.float16).reshape(*values.shape, 1).view(torch.uint8)


def fp16_from_bytes(pair):
    """uint8 [..., 2] -> float64 [...]."""
    bits = pair[..., 0].to(torch.int32) | pair[..., 1].to(torch.int32) << 8
    return torch.where(bits >= 0x8000, bits - 0x10000, bits).to(torch.int16).view(torch.float16).to(torch.float64)


def encode_slots(key_codes, key_norm, value_codes, value_scale, value_offset, mse_bits, value_bits):
    """The slots of the given fields: uint8 [..., slot bytes]."""
    return torch.cat([pack_codes(key_codes, mse_bits), fp16_bytes(key_norm), pack_codes(value_codes, value_bits),
                      fp16_bytes(value_scale), fp16_bytes(value_offset)], dim=-1)


def decode_slots(slots, D, mse_bits, value_bits):
    """uint8 [..., >= slot bytes] -> the fields: int64 codes [..., D], float64 norms, scales and offsets [...]."""
    at = slot_layout(D, mse_bits, value_bits)
    return {
        "key_codes": unpack_codes(slots[..., at["key_codes"]:], mse_bits, D),
        "key_norm": fp16_from_bytes(slots[..., at["key_norm"]:at["key_norm"] + 2]),
        "value_codes": unpack_codes(slots[..., at["value_codes"]:], value_bits, D),
        "value_scale": fp16_from_bytes(slots[..., at["value_scale"]:at["value_scale"] + 2]),
        "value_offset": fp16_from_bytes(slots[..., at["value_offset"]:at["value_offset"] + 2]),
    }


# ---- FP64 reference ---------------------------------------------------------------------------------

def token_capacity(kv_cache, block_table, num_partitions, partition_size):
    return min(kv_cache.shape[1] * block_table.shape[1], num_partitions * partition_size)


def sequence_slots(kv_cache, block_table, b, length, kv_head):
    """uint8 [L, slot] of tokens 0 .. length - 1 of sequence b for one KV head, and a bool [L] telling which
    lie in the cache (a token of a block id outside the cache gets zero bytes, to be ignored)."""
    return paged_rows(kv_cache, block_table, b, length, kv_head)


def decoded_tokens(case, b, length, kv_head):
    """(keys [L, D], key norms [L], values [L, D], readable [L]) in float64 for sequence b of a TurboQuantCache;
    the fields of unreadable tokens are those of zero bytes."""
    slots, readable = sequence_slots(case.kv_cache, case.block_table, b, length, kv_head)
    fields = decode_slots(slots, case.D, case.mse_bits, case.value_bits)
    keys = case.centroids.reshape(-1).to(torch.float64)[fields["key_codes"]]
    values = fields["value_codes"].to(torch.float64) * fields["value_scale"][:, None] + fields["value_offset"][:, None]
    return keys, fields["key_norm"], values, readable


def turboquant_logits(q, keys, key_norms, scale, renormalize_keys):
    """float64 [L]: scale * key norm * q . c, with c divided by sqrt(c . c + 1e-16) when renormalising."""
    dots = keys @ q.to(torch.float64)
    if renormalize_keys:
        dots = dots / torch.sqrt((keys * keys).sum(-1) + CODEBOOK_NORM_EPSILON)
    return dots * key_norms * float32_value(scale)


def effective_length(case, b, num_partitions, partition_size):
    capacity = token_capacity(case.kv_cache, case.block_table, num_partitions, partition_size)
    return max(0, min(int(case.seq_lens[b]), capacity))


def turboquant_partials(case, scale, num_partitions, partition_size, renormalize_keys):
    """The SplitKWorkspace entries a call writes: {(b, h, p): (tmp_out row [D], max logit, exp sum)} in float64.

    Partition p of a sequence of L tokens holds tokens [p * c, min((p + 1) * c, L)) with c = ceil(L / P) and is
    written only when it starts inside the sequence. Its maximum starts at -1e20; masked tokens weigh 0."""
    B, H, D = case.q_rot.shape
    H_kv = case.kv_cache.shape[2]
    floor = float32_value(EMPTY_PARTITION_MAX)
    partials = {}
    for b in range(B):
        length = effective_length(case, b, num_partitions, partition_size)
        if length < 1:
            continue
        chunk = -(-length // num_partitions)
        for h in range(H):
            kv_head = h // (H // H_kv)
            keys, norms, values, readable = decoded_tokens(case, b, length, kv_head)
            logits = turboquant_logits(case.q_rot[b, h], keys, norms, scale, renormalize_keys)
            for p in range(num_partitions):
                begin, end = p * chunk, min((p + 1) * chunk, length)
                if begin >= length:
                    break
                seen = readable[begin:end]
                top = max([floor] + logits[begin:end][seen].tolist())
                weights = torch.where(seen, torch.exp(logits[begin:end] - top), torch.zeros(()))
                total = weights.sum().item()
                row = torch.zeros(D, dtype=torch.float64)
                if total > 0:
                    row = (weights[seen] @ values[begin:end][seen]) / total
                partials[b, h, p] = (row, top, total)
    return partials


def turboquant_attention(case, scale, num_partitions, partition_size, renormalize_keys):
    """float64 [B, H, D]: softmax attention of each query over the readable tokens of its sequence (up to the
    length the call can use); rows without such tokens are 0."""
    B, H, D = case.q_rot.shape
    H_kv = case.kv_cache.shape[2]
    out = torch.zeros(B, H, D, dtype=torch.float64)
    for b in range(B):
        length = effective_length(case, b, num_partitions, partition_size)
        for h in range(H):
            keys, norms, values, readable = decoded_tokens(case, b, length, h // (H // H_kv))
            if not bool(readable.any()):
                continue
            logits = turboquant_logits(case.q_rot[b, h], keys, norms, scale, renormalize_keys)
            out[b, h] = torch.softmax(logits[readable], dim=0) @ values[readable]
    return out


def merge_turboquant_partials(partials, B, H, D, num_partitions):
    """float64 [B, H, D]: the partitions of each row merged as the reduce kernel does, with weights
    exp(m_p - M) * S_p (M the largest m_p, never below -1e20); rows whose weights sum to 0 are 0."""
    out = torch.zeros(B, H, D, dtype=torch.float64)
    floor = float32_value(EMPTY_PARTITION_MAX)
    for b in range(B):
        for h in range(H):
            parts = [partials[b, h, p] for p in range(num_partitions) if (b, h, p) in partials]
            if not parts:
                continue
            top = max([floor] + [m for _, m, _ in parts])
            weights = [math.exp(m - top) * s for _, m, s in parts]
            total = sum(weights)
            if total > 0:
                out[b, h] = sum(w * row for w, (row, _, _) in zip(weights, parts)) / total
    return out

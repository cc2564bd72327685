"""FP64 references of the non-causal D128 attention modules (dravik and skelvin), on the CPU.

Tensors are [batch, sequence, heads, 128]. The kernels round P to FP16 before the second product
and the output to FP16, so a result is compared within 2^-10 of the largest |v| (each rounding
costs at most 2^-11 of it); everything else they do is FP32 and far below that.
"""
import numpy as np
import pytest
import torch

HEAD_DIM = 128
TILE = 64


def random_operands(batch, queries, keys, heads, seed, spread=1.0):
    """q [B, Sq, H, 128], k and v [B, Sk, H, 128], FP16 with entries in (-spread, spread)."""
    generator = torch.Generator().manual_seed(seed)

    def draw(tokens):
        values = (torch.rand(batch, tokens, heads, HEAD_DIM, generator=generator, dtype=torch.float64) * 2 - 1)
        return (values * spread).half()

    return draw(queries), draw(keys), draw(keys)


def attention(q, k, v, scale, key_mask=None):
    """softmax(scale q.k^T) v in FP64; key_mask [B, H, Sq, Sk] (True: the key counts) or None. A
    row without any key comes out NaN, as the kernels' 0 * (1 / 0) does."""
    qd, kd, vd = (t.double().permute(0, 2, 1, 3) for t in (q, k, v))
    logits = (qd @ kd.transpose(-1, -2)) * scale
    if key_mask is not None:
        logits = logits.masked_fill(~key_mask, float("-inf"))
    return (torch.softmax(logits, -1) @ vd).permute(0, 2, 1, 3)


def block_sparse_mask(block_map, block_sizes):
    """The key mask [B, H, S, S] of block-sparse attention: query slot i sees key slot j when the map
    selects tile j // 64 for tile i // 64 and j is one of the first block_sizes[j // 64] slots."""
    blocks = block_sizes.numel()
    slot = torch.arange(blocks * TILE)
    tile = slot // TILE
    key_valid = (slot % TILE) < block_sizes.long()[tile]
    return block_map[:, :, tile][:, :, :, tile] & key_valid


def query_slots(block_sizes):
    """[S] bool: slots that hold a token (the rows the block-sparse kernel stores)."""
    slot = torch.arange(block_sizes.numel() * TILE)
    return (slot % TILE) < block_sizes.long()[slot // TILE]


def assert_attention_close(out, expected, v):
    """out (FP16) against the FP64 reference, within the FP16 roundings of P and of the output."""
    assert out.dtype == torch.float16 and out.shape == expected.shape
    assert not torch.isnan(out).any()
    bound = 2.0 ** -10 * v.double().abs().max().item() + 1e-6
    error = (out.double() - expected).abs().max().item()
    assert error <= bound, f"max error {error} > {bound}"


# The row maximum of the FMHA template is merged across threads through integer atomics on the float
# bits, where +0 and -0 take different routes. The cases below make a row's largest logits exactly
# -0 or exactly +0, for dravik's instances, skelvin's sparse path and ostrane alike (q, k and v
# [1, tokens, heads, 128], queries and keys the same tokens).

LOG2E_FP32 = np.float32(1.44269502)
# Negative products: every key's product q.k is -m / 512 for an m in [32, 64], exactly (FP16
# operands, sums exact in FP32); the largest magnitude is 1/8.
LARGEST_NEGATIVE_PRODUCT = 0.125


def logit_scale(scale):
    """c = FP32(scale) x log2(e) as the template forms it (one FP32 multiply, no flush to zero)."""
    return np.float32(np.float32(scale) * LOG2E_FP32)


def underflowing_scale(largest_product):
    """The largest FP32 scale at which c x S rounds to -0 for every S in [-largest_product, 0): the
    next FP32 scale up leaves c x (-largest_product) a negative subnormal."""
    scale = np.float32(0)
    while True:
        up = np.nextafter(scale, np.float32(1))
        if logit_scale(up) * np.float32(-largest_product) != 0:
            return float(scale)
        scale = up


def negative_product_operands(tokens, heads, seed):
    """q of 1/32 everywhere, key j of -m_j / 2048 everywhere (m_0 = 64, the others in [32, 64]):
    each product is negative and at most 1/8 in magnitude, so a tiny scale makes every logit of a
    row -0 and the row attends to its keys with equal weights."""
    generator = torch.Generator().manual_seed(seed)
    shape = (1, tokens, heads, HEAD_DIM)
    q = torch.full(shape, 1 / 32, dtype=torch.float16)
    m = torch.randint(32, 65, (tokens,), generator=generator)
    m[0] = 64
    k = (-m / 2048).half().view(1, tokens, 1, 1).expand(shape).contiguous()
    return q, k, unit_values(shape, generator)


def unit_values(shape, generator):
    """FP16 values in (-1, 1)."""
    return (torch.rand(shape, generator=generator) * 2 - 1).half()


def zero_and_positive_operands(tokens, heads, key_tile, seed, leading_tile):
    """Even query rows along unit vector e0, odd rows along e1, so that a key along e1 (or along
    e0) gives the even (or odd) rows an exact +0 product and the others a positive one; a zero key
    gives +0 to every row. In a key tile the first half of the columns belongs to one column group
    of warps, the second half to the other (ostrane forms a tile's maximum over the two halves
    apart). Without `leading_tile`: key tile 0 has logit 24 along e1 in its first half and along e0
    in its second, so every row's per-thread maxima are +0 in one column group and 24 in the other,
    in one order for even rows and in the other for odd ones. With it: tile 0 gives every row 24,
    tile 1 is the mixed tile at logit 4, the later tiles are zero; each +0 maximum then meets a
    running maximum of 24, which it must not lower."""
    generator = torch.Generator().manual_seed(seed)
    shape = (1, tokens, heads, HEAD_DIM)
    q = torch.zeros(shape, dtype=torch.float16)
    q[:, 0::2, :, 0] = 1.0
    q[:, 1::2, :, 1] = 1.0
    k = torch.zeros(shape, dtype=torch.float16)
    column = torch.arange(tokens) % key_tile
    tile = torch.arange(tokens) // key_tile
    mixed_tile, mixed_logit = (1, 4.0) if leading_tile else (0, 24.0)
    k[:, (tile == mixed_tile) & (column < key_tile // 2), :, 1] = mixed_logit
    k[:, (tile == mixed_tile) & (column >= key_tile // 2), :, 0] = mixed_logit
    if leading_tile:
        k[:, tile == 0, :, :2] = 24.0
    return q, k, unit_values(shape, generator)


JUST_UNDERFLOWING_SCALE = underflowing_scale(LARGEST_NEGATIVE_PRODUCT)

# (pattern, scale, keys): keys "one" (a single key: the result is its value row), "tile" (one whole
# key tile), "tiles" (two whole key tiles and 37 keys of a third, which takes the masked path).
ROW_MAXIMUM_CASES = [
    # FP32(scale) = 0, so c x S = -0.
    pytest.param("negative", 1e-300, "one", id="scale-1e-300-one-key"),
    pytest.param("negative", 1e-300, "tiles", id="scale-1e-300-keys"),
    # FP32(scale) = 2^-149, c = 2^-149: c x S underflows to -0.
    pytest.param("negative", 1e-45, "one", id="scale-1e-45-one-key"),
    pytest.param("negative", 1e-45, "tiles", id="scale-1e-45-keys"),
    # 3 x 2^-149, c = 2^-147: c x (-1/8) = -2^-150, the tie that rounds to -0.
    pytest.param("negative", JUST_UNDERFLOWING_SCALE, "one", id="just-underflowing-scale-one-key"),
    pytest.param("negative", JUST_UNDERFLOWING_SCALE, "tiles", id="just-underflowing-scale-keys"),
    pytest.param("zero-and-positive", 1.0, "tile", id="zero-and-positive-column-groups"),
    pytest.param("zero-and-positive-after", 1.0, "tiles", id="zero-and-positive-below-larger-maximum"),
]


def row_maximum_tokens(keys, key_tile):
    return {"one": 1, "tile": key_tile, "tiles": 2 * key_tile + 37}[keys]


def row_maximum_operands(pattern, tokens, heads, key_tile, seed=17):
    """q, k, v of a case of ROW_MAXIMUM_CASES."""
    if pattern == "negative":
        return negative_product_operands(tokens, heads, seed)
    return zero_and_positive_operands(tokens, heads, key_tile, seed, leading_tile=pattern == "zero-and-positive-after")

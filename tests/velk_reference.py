"""FP64 references of the non-causal D128 attention modules (dravik and skelvin), on the CPU.

Tensors are [batch, sequence, heads, 128]. The kernels round P to FP16 before the second product
and the output to FP16, so a result is compared within 2^-10 of the largest |v| (each rounding
costs at most 2^-11 of it); everything else they do is FP32 and far below that.
"""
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

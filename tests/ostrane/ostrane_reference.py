"""FP64 reference of ostrane.forward and the inputs its tests share.

Tensors are [B, S, H, 128]: every query of a (batch, head) attends to every key of it.
"""
import torch

D = 128


def attention_reference(q, k, v, scale):
    """softmax(scale q k^T) v in FP64 per (batch, head), and the weighted mean of |v| per output
    element (the magnitude that rounding errors of the probabilities scale with)."""
    qd, kd, vd = (x.double().permute(0, 2, 1, 3) for x in (q, k, v))  # [B, H, S, D]
    weights = torch.softmax(float(scale) * (qd @ kd.transpose(-1, -2)), dim=-1)
    out = (weights @ vd).permute(0, 2, 1, 3)
    magnitude = (weights @ vd.abs()).permute(0, 2, 1, 3)
    return out, magnitude


def assert_matches_reference(out, q, k, v, scale):
    """The kernel rounds each probability to FP16 for the value product (relative 2^-11) while the
    row sum keeps them in FP32, and rounds the result to FP16 once: per element within
    2^-10 of the weighted |v| plus half an FP16 unit of the result."""
    assert out.dtype == torch.float16 and out.shape == q.shape
    reference, magnitude = attention_reference(q, k, v, scale)
    error = (out.double() - reference).abs()
    bound = 2.0 ** -10 * magnitude + 2.0 ** -11 * reference.abs() + 2.0 ** -24
    worst = int(torch.argmax(error - bound))
    assert (error <= bound).all(), (
        f"element {worst}: got {out.double().reshape(-1)[worst].item()}, "
        f"expected {reference.reshape(-1)[worst].item()}")


def random_inputs(batch, seq_len, heads, seed, pattern="random"):
    """q, k, v FP16 [B, S, H, 128].

    random:  independent normal values (scores of a few units at scale 0.25);
    rising:  keys that align more with the queries the later they come, so that each key tile
             raises the running maximum and the earlier tiles are rescaled;
    falling: the same in reverse, the maximum in the first tile.
    """
    generator = torch.Generator().manual_seed(seed)
    shape = (batch, seq_len, heads, D)
    q, k, v = (torch.randn(*shape, generator=generator, dtype=torch.float64) for _ in range(3))
    if pattern != "random":
        position = torch.linspace(0.0, 1.0, seq_len, dtype=torch.float64).view(1, seq_len, 1, 1)
        if pattern == "falling":
            position = 1.0 - position
        q = 0.25 * q + 1.0
        k = 0.25 * k + 2.0 * position
    return q.half(), k.half(), v.half()


def misaligned_copy(t):
    """A contiguous copy of t whose data starts 2 bytes past a 16-byte boundary."""
    storage = torch.empty(t.numel() + 8, dtype=t.dtype)
    offset = next(i for i in range(8) if (storage.data_ptr() + 2 * i) % 16 == 2)
    view = storage[offset:offset + t.numel()].view(t.shape)
    view.copy_(t)
    assert view.is_contiguous() and view.data_ptr() % 16 == 2
    return view

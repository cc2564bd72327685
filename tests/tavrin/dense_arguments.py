"""Argument sets of the dense attention operators fwd, qk_scores_fwd and bwd, as ordered dicts that tests
mutate, and random inputs for numerics.

In the host build CPU tensors stand in for device tensors, so a tensor on the meta device is one that is
"not on CUDA".
"""

import torch

FWD_ORDER = ["q", "k", "v", "out", "alibi_slopes", "p_dropout", "softmax_scale", "is_causal", "window_size_left",
             "window_size_right", "softcap", "return_softmax", "gen"]
QK_SCORES_ORDER = ["q", "k", "softmax_scale", "is_causal"]
BWD_ORDER = ["dout", "q", "k", "v", "out", "softmax_lse", "dq", "dk", "dv", "alibi_slopes", "p_dropout",
             "softmax_scale", "is_causal", "window_size_left", "window_size_right", "softcap", "deterministic", "gen",
             "rng_state"]


def half_randn(*shape, generator):
    return torch.randn(*shape, generator=generator).to(torch.float16)


def dense_inputs(B, H, H_kv, Sq, Sk, D, seed=0):
    """Random FP16 q [B, H, Sq, D], k and v [B, H_kv, Sk, D]."""
    g = torch.Generator().manual_seed(seed)
    return half_randn(B, H, Sq, D, generator=g), half_randn(B, H_kv, Sk, D, generator=g), \
        half_randn(B, H_kv, Sk, D, generator=g)


def fwd_arguments(B=1, H=2, H_kv=1, Sq=5, Sk=7, D=64, seed=0, **changes):
    """A valid fwd call."""
    q, k, v = dense_inputs(B, H, H_kv, Sq, Sk, D, seed)
    args = {"q": q, "k": k, "v": v, "out": None, "alibi_slopes": None, "p_dropout": 0.0, "softmax_scale": D ** -0.5,
            "is_causal": False, "window_size_left": -1, "window_size_right": -1, "softcap": 0.0,
            "return_softmax": False, "gen": None}
    args.update(changes)
    return args


def qk_scores_arguments(B=1, H=2, H_kv=1, Sq=5, Sk=7, D=64, seed=0, **changes):
    """A valid qk_scores_fwd call."""
    q, k, _ = dense_inputs(B, H, H_kv, Sq, Sk, D, seed)
    args = {"q": q, "k": k, "softmax_scale": D ** -0.5, "is_causal": False}
    args.update(changes)
    return args


def bwd_arguments(B=1, H=2, Sq=5, Sk=7, D=64, seed=0, **changes):
    """A valid bwd call: random dout, q, k, v, and out and softmax_lse of the same shapes as a forward pass
    gives (their values do not matter to the argument checks)."""
    q, k, v = dense_inputs(B, H, H, Sq, Sk, D, seed)
    g = torch.Generator().manual_seed(seed + 1)
    args = {"dout": half_randn(B, H, Sq, D, generator=g), "q": q, "k": k, "v": v,
            "out": half_randn(B, H, Sq, D, generator=g), "softmax_lse": torch.randn(B, H, Sq, generator=g),
            "dq": None, "dk": None, "dv": None, "alibi_slopes": None, "p_dropout": 0.0, "softmax_scale": D ** -0.5,
            "is_causal": False, "window_size_left": -1, "window_size_right": -1, "softcap": 0.0,
            "deterministic": False, "gen": None, "rng_state": None}
    args.update(changes)
    return args


def call_fwd(tavrin, args):
    return tavrin.fwd(*(args[name] for name in FWD_ORDER))


def call_qk_scores(tavrin, args):
    return tavrin.qk_scores_fwd(*(args[name] for name in QK_SCORES_ORDER))


def call_bwd(tavrin, args):
    return tavrin.bwd(*(args[name] for name in BWD_ORDER))



def misaligned(tensor):
    """Same values, sizes and strides, but the data starts one element past an aligned address."""
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    view = storage[1:].view(tensor.shape)
    view.copy_(tensor)
    return view


def non_contiguous(tensor):
    """Same values and sizes, unit stride in the last dimension, heads and sequence swapped in memory."""
    return tensor.transpose(1, 2).contiguous().transpose(1, 2)


def last_dim_strided(tensor):
    """Same values and sizes, but the last dimension has stride 2."""
    wide = torch.zeros(*tensor.shape[:-1], 2 * tensor.shape[-1], dtype=tensor.dtype)
    view = wide[..., ::2]
    view.copy_(tensor)
    return view

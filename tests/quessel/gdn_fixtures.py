"""Argument sets of the quessel operators: small valid calls as dicts keyed by argument name, the
positional order of each operator, the comparison against the FP64 references, and the pieces of
the argument-check tables."""
import gpu_host_layer
import pytest
import torch

K = V = 128

FORWARD_ORDER = ["q", "k", "v", "gate", "beta", "initial_state", "scale", "return_final_state", "gate_is_linear"]
VARLEN_ORDER = ["q", "k", "v", "gate", "beta", "initial_state", "cu_seqlens", "scale", "return_final_state",
                "validate_cu_seqlens", "gate_is_linear", "output"]
DECODE_ORDER = ["mixed_qkv", "a", "b", "A_log", "dt_bias", "state", "state_indices", "output", "scale",
                "l2_normalize_qk"]
DDTREE_ORDER = ["mixed_qkv", "a", "b", "A_log", "dt_bias", "state", "state_indices", "parent_ids",
                "num_accepted_tokens", "cu_seqlens", "output", "scale", "l2_normalize_qk"]

DTYPES = {"fp16": torch.float16, "bf16": torch.bfloat16, "fp32": torch.float32}
# Element type names as the launch records show them.
KERNEL_TYPE = {torch.float16: "__half", torch.bfloat16: "__nv_bfloat16", torch.float32: "float"}


def positional(arguments, order):
    return [arguments[name] for name in order]


def forward_tensors(B, T, Hq, Hv, act=torch.float32, gate_dtype=torch.float32, beta_dtype=torch.float32,
                    gate_is_linear=False, seed=0):
    """q, k [B, T, Hq, 128] (keys of squared norm about 0.8, so the recurrence stays bounded), v
    [B, T, Hv, 128], gate [B, T, Hv] (a decay in [0.7, 1) or its logarithm), beta in [0.2, 1)."""
    g = torch.Generator().manual_seed(seed)
    q = (torch.randn(B, T, Hq, K, generator=g) * 0.08).to(act)
    k = (torch.randn(B, T, Hq, K, generator=g) * 0.08).to(act)
    v = torch.randn(B, T, Hv, V, generator=g).to(act)
    decay = 0.7 + 0.3 * torch.rand(B, T, Hv, generator=g)
    gate = (decay if gate_is_linear else torch.log(decay)).to(gate_dtype)
    beta = (0.2 + 0.8 * torch.rand(B, T, Hv, generator=g)).to(beta_dtype)
    return q, k, v, gate, beta


def random_state(shape, dtype, seed=1):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * 0.1).to(dtype)


def forward_arguments(B=2, T=3, Hq=1, Hv=2, act=torch.float32, state_dtype=None, **kw):
    q, k, v, gate, beta = forward_tensors(B, T, Hq, Hv, act, **kw)
    initial_state = None if state_dtype is None else random_state((B, Hv, K, V), state_dtype)
    return dict(q=q, k=k, v=v, gate=gate, beta=beta, initial_state=initial_state, scale=0.75,
                return_final_state=True, gate_is_linear=kw.get("gate_is_linear", False))


def varlen_arguments(lengths=(2, 3), Hq=1, Hv=2, act=torch.float32, state_dtype=None, **kw):
    T = sum(lengths)
    q, k, v, gate, beta = forward_tensors(1, T, Hq, Hv, act, **kw)
    N = len(lengths)
    offsets = [0]
    for n in lengths:
        offsets.append(offsets[-1] + n)
    initial_state = None if state_dtype is None else random_state((N, Hv, V, K), state_dtype)
    return dict(q=q, k=k, v=v, gate=gate, beta=beta, initial_state=initial_state,
                cu_seqlens=torch.tensor(offsets, dtype=torch.int32), scale=0.75, return_final_state=True,
                validate_cu_seqlens=False, gate_is_linear=kw.get("gate_is_linear", False), output=None)


def decode_tensors(tokens, H, HV, act=torch.float32, dt_bias_dtype=torch.float32, slots=4, state_dtype=torch.float32,
                   seed=0, extra_columns=0):
    """mixed_qkv [tokens, 2 H 128 + HV 128] (a column slice of a wider buffer when extra_columns > 0),
    a, b [tokens, HV], A_log, dt_bias [HV], a pool [slots, HV, 128, 128] and an output [tokens, HV,
    128] filled with NaN."""
    g = torch.Generator().manual_seed(seed)
    W = 2 * H * K + HV * V
    buffer = torch.randn(tokens, W + extra_columns, generator=g)
    buffer[:, : 2 * H * K] *= 0.08
    mixed_qkv = buffer.to(act)[:, :W]
    a = (torch.randn(tokens, HV, generator=g)).to(act)
    b = (torch.randn(tokens, HV, generator=g)).to(act)
    A_log = torch.randn(HV, generator=g) * 0.5 - 1.0
    dt_bias = (torch.randn(HV, generator=g) * 0.5).to(dt_bias_dtype)
    state = random_state((slots, HV, V, K), state_dtype, seed=seed + 1)
    output = torch.full((tokens, HV, V), float("nan"), dtype=act)
    return dict(mixed_qkv=mixed_qkv, a=a, b=b, A_log=A_log, dt_bias=dt_bias, state=state, output=output)


def decode_arguments(tokens=2, H=1, HV=2, slots=4, indices=None, **kw):
    arguments = decode_tensors(tokens, H, HV, slots=slots, **kw)
    indices = list(range(tokens)) if indices is None else indices
    arguments.update(state_indices=torch.tensor(indices, dtype=torch.int32), scale=0.6, l2_normalize_qk=True)
    return arguments


def ddtree_arguments(lengths=(3, 2), C=4, H=1, HV=2, slots=12, **kw):
    """Two sequences by default: sequence n's nodes are rows cu_seqlens[n] ..; node j of sequence n
    has slot n C + j, node 0 starts from slot n C + 1 (num_accepted_tokens 2), node j > 0 from its
    parent j - 1 (a chain)."""
    tokens = sum(lengths)
    arguments = decode_tensors(tokens, H, HV, slots=slots, **kw)
    N = len(lengths)
    offsets = [0]
    for n in lengths:
        offsets.append(offsets[-1] + n)
    arguments.update(
        state_indices=torch.arange(N * C, dtype=torch.int32).view(N, C).contiguous(),
        parent_ids=(torch.arange(C, dtype=torch.int32) - 1).repeat(N, 1).contiguous(),
        num_accepted_tokens=torch.full((N,), 2, dtype=torch.int32),
        cu_seqlens=torch.tensor(offsets, dtype=torch.int32), scale=0.6, l2_normalize_qk=True)
    return arguments


# Relative tolerances by the dtype of the compared result: FP32 results carry the FP32 arithmetic
# (and the hardware approximations, exact on the host layer); narrow ones their final rounding.
TOLERANCE = {torch.float32: 2e-5, torch.float16: 2e-3, torch.bfloat16: 1e-2}


def coarser(*dtypes):
    """The dtype of the largest tolerance among `dtypes`."""
    return max(dtypes, key=TOLERANCE.__getitem__)


def assert_matches(got, expected, dtype=None):
    """got (any dtype) against an FP64 reference: |got - expected| <= tol (|expected| + max |expected|)."""
    tol = TOLERANCE[dtype or got.dtype]
    expected = expected.double()
    got = got.double()
    assert got.shape == expected.shape
    assert not torch.isnan(got).any(), "NaN in the result"
    bound = tol * (expected.abs() + expected.abs().max())
    error = (got - expected).abs()
    assert bool((error <= bound).all()), f"max error {error.max().item():.3g} vs bound {bound.min().item():.3g}"


# ---- argument-check tables -----------------------------------------------------------------------

META = torch.device("meta")  # "not on the device" in the host build


def noncontiguous(t):
    """A tensor of t's sizes that is not contiguous."""
    wide = torch.empty(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    return wide[..., ::2]


def set_(**values):
    """A mutation of an argument dict: each value, or each function of the dict, replaces its entry."""
    return lambda a: a.update({name: (f(a) if callable(f) else f) for name, f in values.items()})


def with_pool(a, slots=None, HV=None, V=128, K=128, dtype=None):
    """Replaces a decode call's pool by a zero one of other sizes or dtype."""
    state = a["state"]
    slots = state.shape[0] if slots is None else slots
    HV = state.shape[1] if HV is None else HV
    a["state"] = torch.zeros(slots, HV, V, K, dtype=dtype or state.dtype)


def heads_of(arguments):
    """The query/key heads of a decode call's packed width."""
    HV = arguments["a"].shape[1]
    return (arguments["mixed_qkv"].shape[1] - HV * 128) // 256


def assert_refused(call, message, watched=()):
    """The call raises RuntimeError with exactly `message`, launches nothing and leaves the watched
    tensors (those on the device) as they were."""
    watched = [t for t in watched if t is not None and t.device != META]
    before = [t.clone() for t in watched]
    gpu_host_layer.clear_launches()
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    for t, saved in zip(watched, before):
        torch.testing.assert_close(t, saved, rtol=0, atol=0, equal_nan=True)

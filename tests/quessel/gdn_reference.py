"""FP64 references of the quessel operators, on the CPU, vectorised over sequences and heads (the
recurrence itself runs token by token, as it does on the device).

The state of one (sequence, value head) is a K x V matrix S, key index i first: S[..., i, j].
"""
import math

import torch

L2_EPSILON = float(torch.tensor(1e-6, dtype=torch.float32))  # the kernel's FP32 constant


def expand_heads(x, heads):
    """[..., Hq, D] -> [..., heads, D], each query/key head serving heads / Hq value heads."""
    return x.double().repeat_interleave(heads // x.shape[-2], dim=-2)


def delta_rule_step(S, k, q, v, decay, beta, scale):
    """One token on states S [..., K, V]: returns (scale * S'^T q, S') with
    S' = decay S + k (beta (v - decay S^T k))^T. k, q [..., K]; v [..., V]; decay, beta [...]."""
    kS = torch.einsum("...ij,...i->...j", S, k)
    u = beta[..., None] * (v - decay[..., None] * kS)
    S = decay[..., None, None] * S + k[..., :, None] * u[..., None, :]
    return scale * torch.einsum("...ij,...i->...j", S, q), S


def gdn_forward_reference(q, k, v, gate, beta, initial_state, scale, gate_is_linear):
    """Dense forward: q, k [B, T, Hq, K], v [B, T, Hv, V], gate, beta [B, T, Hv], initial_state
    [B, Hv, K, V] or None. Returns (output [B, T, Hv, V], final state [B, Hv, K, V]) in FP64."""
    B, T, _, K = q.shape
    Hv, V = v.shape[2], v.shape[3]
    q, k = expand_heads(q, Hv), expand_heads(k, Hv)
    S = torch.zeros(B, Hv, K, V, dtype=torch.float64) if initial_state is None else initial_state.double()
    out = torch.zeros(B, T, Hv, V, dtype=torch.float64)
    for t in range(T):
        g = gate[:, t].double()
        decay = g if gate_is_linear else torch.exp(g)
        out[:, t], S = delta_rule_step(S, k[:, t], q[:, t], v[:, t].double(), decay, beta[:, t].double(), scale)
    return out, S


def varlen_reference(q, k, v, gate, beta, initial_state, cu_seqlens, scale, gate_is_linear):
    """Packed forward as one dense run per sequence: q [1, T, Hq, K] ..., initial_state [N, Hv, V, K]
    or None. Returns (output rows of the covered tokens [1, T, Hv, V] (others NaN), final state
    [N, Hv, V, K])."""
    offsets = [int(x) for x in cu_seqlens]
    N, T = len(offsets) - 1, q.shape[1]
    Hv, V, K = v.shape[2], v.shape[3], q.shape[3]
    out = torch.full((1, T, Hv, V), math.nan, dtype=torch.float64)
    final = torch.zeros(N, Hv, V, K, dtype=torch.float64)
    for n in range(N):
        start, end = min(max(offsets[n], 0), T), min(max(offsets[n + 1], 0), T)
        end = max(end, start)
        rows = slice(start, end)
        state = None if initial_state is None else initial_state[n : n + 1].transpose(-1, -2)
        o, S = gdn_forward_reference(q[:, rows], k[:, rows], v[:, rows], gate[:, rows], beta[:, rows], state, scale,
                                     gate_is_linear)
        out[:, rows] = o
        final[n] = S[0].transpose(-1, -2)
    return out, final


# ---- decode --------------------------------------------------------------------------------------

def split_mixed_qkv(mixed_qkv, H, HV, K=128, V=128):
    """Rows of mixed_qkv -> q, k [tokens, H, K] and v [tokens, HV, V] (FP64)."""
    x = mixed_qkv.double()
    tokens = x.shape[0]
    q = x[:, : H * K].reshape(tokens, H, K)
    k = x[:, H * K : 2 * H * K].reshape(tokens, H, K)
    v = x[:, 2 * H * K : 2 * H * K + HV * V].reshape(tokens, HV, V)
    return q, k, v


def gate_and_beta(a, b, A_log, dt_bias):
    """decay = exp(-exp(A_log) softplus(a + dt_bias)) and beta = sigmoid(b), per token and head;
    the softplus is the identity above 20."""
    x = a.double() + dt_bias.double()
    softplus = torch.where(x > 20, x, torch.log1p(torch.exp(x)))
    decay = torch.exp(-torch.exp(A_log.double()) * softplus)
    return decay, torch.sigmoid(b.double())


def l2_normalize(x):
    return x / torch.sqrt((x * x).sum(-1, keepdim=True) + L2_EPSILON)


class DecodeInputs:
    """The per-token inputs of the decode operators in FP64: q, k expanded to the HV value heads."""

    def __init__(self, mixed_qkv, a, b, A_log, dt_bias, H, l2_normalize_qk):
        HV = a.shape[1]
        q, k, self.v = split_mixed_qkv(mixed_qkv, H, HV)
        if l2_normalize_qk:
            q, k = l2_normalize(q), l2_normalize(k)
        self.q, self.k = expand_heads(q, HV), expand_heads(k, HV)
        self.decay, self.beta = gate_and_beta(a, b, A_log, dt_bias)

    def step(self, t, S, scale):
        """Token t on the per-head states S [HV, K, V]: (output [HV, V], new S)."""
        return delta_rule_step(S, self.k[t], self.q[t], self.v[t], self.decay[t], self.beta[t], scale)


def page_state(pool, slot):
    """The [HV, K, V] states of a pool slot ([slots, HV, V, K] layout) in FP64."""
    return pool[slot].double().transpose(-1, -2)


def stored(S, dtype):
    """States [HV, K, V] as a pool page of `dtype` ([HV, V, K]), rounded once from FP32 as the kernel
    stores them."""
    return S.transpose(-1, -2).float().to(dtype)


def global_state_reference(mixed_qkv, a, b, A_log, dt_bias, state, state_indices, scale, l2_normalize_qk, H):
    """Pooled-state decode: (output [tokens, HV, V] FP64, pool after the call in its own dtype)."""
    inputs = DecodeInputs(mixed_qkv, a, b, A_log, dt_bias, H, l2_normalize_qk)
    tokens, HV = a.shape
    pool = state.clone()
    out = torch.zeros(tokens, HV, 128, dtype=torch.float64)
    for t in range(tokens):
        slot = int(state_indices[t])
        if 0 <= slot < state.shape[0]:
            out[t], S = inputs.step(t, page_state(state, slot), scale)
            pool[slot] = stored(S, state.dtype)
    return out, pool


def ddtree_reference(mixed_qkv, a, b, A_log, dt_bias, state, state_indices, parent_ids, num_accepted_tokens,
                     cu_seqlens, output, scale, l2_normalize_qk, H):
    """Draft-tree decode as a walk over each sequence's nodes, every node reading its source state
    back from the pool (as stored). `output` holds the rows before the call. Returns (output FP64,
    pool after the call)."""
    inputs = DecodeInputs(mixed_qkv, a, b, A_log, dt_bias, H, l2_normalize_qk)
    tokens, HV = a.shape
    slots, (N, C) = state.shape[0], state_indices.shape
    pool = state.clone()
    out = output.double().clone()

    def load(slot):
        return page_state(pool, slot) if 0 <= slot < slots else torch.zeros(HV, 128, 128, dtype=torch.float64)

    for n in range(N):
        first, end = int(cu_seqlens[n]), int(cu_seqlens[n + 1])
        if first < 0 or end > tokens or end - first < 1:
            continue
        root = min(max(int(num_accepted_tokens[n]) - 1, 0), C - 1)
        S = load(int(state_indices[n, root]))
        for j in range(min(end - first, C)):
            if j > 0:
                parent = min(max(int(parent_ids[n, j]), 0), C - 1)
                S = load(int(state_indices[n, parent]))
            out[first + j], S = inputs.step(first + j, S, scale)
            target = int(state_indices[n, j])
            if 0 <= target < slots:
                pool[target] = stored(S, state.dtype)
    return out, pool

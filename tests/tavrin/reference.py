"""FP64 reference of attention over a paged KV cache, shared by the tavrin tests.

Plain PyTorch on the CPU, written to be read: every result is computed token by token from the
cache format, with no partitioning tricks except where a function is about partitions.

Conventions of the cache (what every paged operator reads):
  k_cache, v_cache: [num_blocks, block_size, H_kv, D], FP16 or UINT8 FP8 codes.
  block_table: INT32 [>= B, max_blocks]; token t of sequence b is in block block_table[b, t // block_size],
  slot t % block_size. Query head h reads KV head h // (H // H_kv).
A token is "masked" when its block id lies outside [0, num_blocks); a sequence length beyond the
block table's capacity (block_size * max_blocks) counts as that capacity.
"""

import math

import torch

KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2 = 0, 1, 2
KV_CACHE_DTYPE_STRINGS = {KV_FP16: "auto", KV_FP8_E4M3: "fp8_e4m3", KV_FP8_E5M2: "fp8_e5m2"}

MASKED_SCORE = -1e30          # widened from the float nearest to it
EMPTY_PARTITION_MAX = -1e20   # max logit of a partition with no visible token (as a float)


def float32_value(x):
    """The double that a C float literal x holds."""
    return torch.tensor(x, dtype=torch.float32).item()


# ---- FP8 decoding ---------------------------------------------------------------------------------

def _e4m3_values():
    """float64 [256]: the value of every E4M3 code: bias 7, no infinities, 0x7f / 0xff are NaN."""
    c = torch.arange(256, dtype=torch.int64)
    sign = torch.where((c & 0x80) != 0, -1.0, 1.0).to(torch.float64)
    exponent = (c >> 3) & 0xF
    mantissa = (c & 0x7).to(torch.float64)
    normal = (1.0 + mantissa / 8.0) * torch.pow(2.0, (exponent - 7).to(torch.float64))
    subnormal = mantissa * 2.0 ** -9
    value = sign * torch.where(exponent == 0, subnormal, normal)
    return torch.where((c & 0x7F) == 0x7F, torch.full_like(value, math.nan), value)


E4M3_VALUES = _e4m3_values()


def decode_e4m3(codes):
    """E4M3 codes (uint8 tensor) -> float64, looked up in E4M3_VALUES."""
    return E4M3_VALUES[codes.to(torch.int64)]


def decode_e5m2(codes):
    """E5M2 codes (uint8 tensor) -> float64: the high byte of a binary16 value."""
    bits = (codes.to(torch.int32) << 8).to(torch.int16)
    return bits.view(torch.float16).to(torch.float64)


def decode_cache(cache, kv_code, scale=1.0):
    """A cache tensor as float64 values: FP16 as stored, FP8 codes decoded and multiplied by scale."""
    if kv_code == KV_FP16:
        return cache.to(torch.float64)
    decoded = decode_e4m3(cache) if kv_code == KV_FP8_E4M3 else decode_e5m2(cache)
    return decoded * scale


# ---- paged addressing -----------------------------------------------------------------------------

def kv_capacity(k_cache, block_table):
    return k_cache.shape[1] * block_table.shape[1]


def effective_seq_len(seq_lens, block_table, k_cache, b):
    """Length of sequence b as the kernels use it: clamped to the block table's capacity."""
    return max(0, min(int(seq_lens[b]), kv_capacity(k_cache, block_table)))


def paged_rows(values, block_table, b, length, kv_head):
    """Rows [length, ...] of tokens 0 .. length - 1 of sequence b for one KV head of a paged tensor
    [num_blocks, block_size, H_kv, ...] (token t in block block_table[b, t // block_size], slot
    t % block_size), in the tensor's dtype, and a bool [length] telling which lie in the cache (block
    id in [0, num_blocks)); the rows of the others are zeros."""
    num_blocks, block_size = values.shape[:2]
    t = torch.arange(length)
    blocks = block_table[b, t // block_size].to(torch.int64)
    readable = (blocks >= 0) & (blocks < num_blocks)
    rows = torch.zeros((length,) + tuple(values.shape[3:]), dtype=values.dtype)
    rows[readable] = values[blocks[readable], (t % block_size)[readable], kv_head]
    return rows, readable


def gather_tokens(cache_values, block_table, k_cache, b, length, kv_head):
    """Rows [length, D] of one KV head of sequence b and a bool [length] telling which are readable."""
    rows, readable = paged_rows(cache_values, block_table, b, length, kv_head)
    return rows.to(torch.float64), readable


def visible_tokens(length, window_left=-1, anchor_len=None, anchored_window=0):
    """bool [length]: which positions the query (position length - 1) may attend."""
    positions = torch.arange(length)
    visible = torch.ones(length, dtype=torch.bool)
    if window_left >= 0:
        visible &= positions >= length - 1 - window_left
    if anchor_len is not None and anchored_window > 0:
        hidden_end = max(anchor_len, length - anchored_window)
        visible &= ~((positions >= anchor_len) & (positions < hidden_end))
    return visible


# ---- decode -----------------------------------------------------------------------------------------

def paged_decode_logits(q, k_cache, block_table, seq_lens, softmax_scale, kv_code=KV_FP16, k_scale=1.0):
    """Per (b, h): float64 [L] of scaled logits of every token (masked tokens: -inf) and L."""
    B, H, _ = q.shape
    H_kv = k_cache.shape[2]
    keys = decode_cache(k_cache, kv_code, 1.0)
    factor = softmax_scale * (k_scale if kv_code != KV_FP16 else 1.0)
    result = {}
    for b in range(B):
        length = effective_seq_len(seq_lens, block_table, k_cache, b)
        for h in range(H):
            kv_head = h // (H // H_kv)
            rows, readable = gather_tokens(keys, block_table, k_cache, b, length, kv_head)
            logits = factor * (rows @ q[b, h].to(torch.float64))
            logits[~readable] = -math.inf
            result[b, h] = logits
    return result


def paged_decode_reference(q, k_cache, v_cache, block_table, seq_lens, softmax_scale, kv_code=KV_FP16,
                           k_scale=1.0, v_scale=1.0, window_left=-1, anchor_lens=None, anchored_window=0,
                           token_limit=None):
    """float64 [B, H, D]: softmax attention of each query over the visible, readable tokens of its
    sequence; rows with no such token are 0. token_limit (partitions * partition_size) drops the tokens
    at or beyond it, as a launch with too few partitions does."""
    B, H, D = q.shape
    H_kv = k_cache.shape[2]
    values = decode_cache(v_cache, kv_code, v_scale if kv_code != KV_FP16 else 1.0)
    logits_of = paged_decode_logits(q, k_cache, block_table, seq_lens, softmax_scale, kv_code, k_scale)
    out = torch.zeros(B, H, D, dtype=torch.float64)
    for b in range(B):
        length = effective_seq_len(seq_lens, block_table, k_cache, b)
        if length < 1:
            continue
        anchor = None if anchor_lens is None else int(anchor_lens[b])
        visible = visible_tokens(length, window_left, anchor, anchored_window)
        if token_limit is not None:
            visible &= torch.arange(length) < token_limit
        for h in range(H):
            logits = logits_of[b, h].clone()
            rows, readable = gather_tokens(values, block_table, k_cache, b, length, h // (H // H_kv))
            attend = visible & readable
            if not bool(attend.any()):
                continue
            weights = torch.softmax(logits[attend], dim=0)
            out[b, h] = weights @ rows[attend]
    return out


def paged_decode_partials(q, k_cache, v_cache, block_table, seq_lens, softmax_scale, partition_size,
                          num_partitions, kv_code=KV_FP16, k_scale=1.0, v_scale=1.0, window_left=-1,
                          anchor_lens=None, anchored_window=0):
    """The SplitKWorkspace a decode step writes, in float64.

    Returns {(b, h, p): (tmp_out row [D], max_logit, exp_sum)} for every partition p < num_partitions
    that starts inside its sequence; partitions not in the dict are not written."""
    B, H, D = q.shape
    H_kv = k_cache.shape[2]
    values = decode_cache(v_cache, kv_code, v_scale if kv_code != KV_FP16 else 1.0)
    logits_of = paged_decode_logits(q, k_cache, block_table, seq_lens, softmax_scale, kv_code, k_scale)
    partials = {}
    for b in range(B):
        length = effective_seq_len(seq_lens, block_table, k_cache, b)
        anchor = None if anchor_lens is None else int(anchor_lens[b])
        visible = visible_tokens(length, window_left, anchor, anchored_window)
        for h in range(H):
            rows, readable = gather_tokens(values, block_table, k_cache, b, length, h // (H // H_kv))
            for p in range(num_partitions):
                begin = p * partition_size
                if begin >= length:
                    break
                end = min(length, begin + partition_size)
                attend = (visible & readable)[begin:end]
                if not bool(attend.any()):
                    partials[b, h, p] = (torch.zeros(D, dtype=torch.float64), EMPTY_PARTITION_MAX, 0.0)
                    continue
                logits = logits_of[b, h][begin:end][attend]
                top = logits.max().item()
                weights = torch.exp(logits - top)
                total = weights.sum().item()
                row = (weights @ rows[begin:end][attend]) / total
                partials[b, h, p] = (row, top, total)
    return partials


def paged_qk_scores_reference(q, k_cache, block_table, seq_lens, scale, partition_size, kv_code=KV_FP16,
                              k_scale=1.0):
    """float64 [B, H, num_partitions, partition_size] of scaled scores laid out by partition; entries
    without a token, and tokens of blocks outside the cache, hold the masked score -1e30."""
    B, H, _ = q.shape
    num_partitions = -(-kv_capacity(k_cache, block_table) // partition_size)
    scores = torch.full((B, H, num_partitions, partition_size), float32_value(MASKED_SCORE),
                        dtype=torch.float64)
    logits_of = paged_decode_logits(q, k_cache, block_table, seq_lens, scale, kv_code, k_scale)
    for (b, h), logits in logits_of.items():
        logits = torch.where(torch.isneginf(logits), float32_value(MASKED_SCORE), logits)
        flat = scores[b, h].reshape(-1)
        flat[: logits.numel()] = logits
    return scores


# ---- merging partitions ---------------------------------------------------------------------------

def reduce_schedule_serves(schedule, length, t1, t2, t3):
    """Whether a merge launch with this SCHEDULE covers a sequence of this (stored) length."""
    return {
        0: True,
        -1: length < t1,
        1: length >= t1,
        4: t1 <= length < t2 or length >= t3,
        5: length < t1 or t2 <= length < t3,
        6: t1 <= length < t2,
        7: length >= t3,
        8: t1 <= length < t2,
        9: length >= t1,
    }[schedule]


def reduce_partition_size(partition_size, length, t0, t2, t3):
    """Tokens per partition of a sequence: fixed, or chosen by length (0: 64 / 256; -1: 512 / 896 / 1664)."""
    if partition_size == 0:
        return 64 if length < t0 else 256
    if partition_size == -1:
        return 512 if length < t2 else (896 if length < t3 else 1664)
    return partition_size


def merged_partition_count(length, size, launch_num_partitions, kv_capacity=2**31 - 1):
    """Partitions a merge reads for a sequence: those its length (clamped to the block table's capacity)
    covers, at most launch_num_partitions; 0 for an empty sequence."""
    clamped = max(0, min(length, kv_capacity))
    return min(-(-clamped // size), launch_num_partitions)


def merge_partitions(max_logits, exp_sums, tmp_out):
    """float64 [D]: sum_i w_i tmp_i / sum_i w_i over the given partitions, w_i = exp(m_i - M) e_i with M the
    largest m_i but never below -1e20; a row of zeros when the weights sum to 0."""
    m = max_logits.to(torch.float64)
    top = max(float32_value(EMPTY_PARTITION_MAX), m.max().item())
    weights = torch.exp(m - top) * exp_sums.to(torch.float64)
    total = weights.sum().item()
    if total <= 0.0:
        return torch.zeros(tmp_out.shape[-1], dtype=torch.float64)
    return (weights @ tmp_out.to(torch.float64)) / total


def reduce_reference(tmp_out, max_logits, exp_sums, seq_lens, num_seqs, num_heads, partition_size, schedule,
                     launch_num_partitions, thresholds, kv_capacity=2**31 - 1):
    """{(s, h): float64 row} for every (sequence, head) a merge launch writes; rows it leaves alone are
    absent. thresholds = (t0, t1, t2, t3). Membership and partition size follow the stored length; the
    partition count uses the length clamped to kv_capacity."""
    t0, t1, t2, t3 = thresholds
    rows = {}
    for s in range(num_seqs):
        length = int(seq_lens[s])
        if not reduce_schedule_serves(schedule, length, t1, t2, t3):
            continue
        size = reduce_partition_size(partition_size, length, t0, t2, t3)
        count = merged_partition_count(length, size, launch_num_partitions, kv_capacity)
        for h in range(num_heads):
            if count < 1:
                rows[s, h] = torch.zeros(tmp_out.shape[-1], dtype=torch.float64)
            else:
                rows[s, h] = merge_partitions(max_logits[s, h, :count], exp_sums[s, h, :count],
                                              tmp_out[s, h, :count])
    return rows


# ---- dense attention ------------------------------------------------------------------------------
#
# Dense tensors are [B, H, S, D]; k and v may have fewer heads (H_kv, dividing H): query head h reads
# key/value head h // (H // H_kv). The forward pass aligns query row i with key position
# i + max(0, Sk - Sq) (the last query row sits on the last key when Sk >= Sq); the backward kernels
# align row i with key i.

def dense_visible_keys(Sq, Sk, causal=False, window_left=-1, window_right=-1, aligned_to_end=True):
    """bool [Sq, Sk]: whether query row i may see key j (causal limit and windows measured from the
    row's aligned key position)."""
    position = torch.arange(Sq)[:, None] + (max(0, Sk - Sq) if aligned_to_end else 0)
    key = torch.arange(Sk)[None, :]
    visible = torch.ones(Sq, Sk, dtype=torch.bool)
    if causal:
        visible &= key <= position
    if window_left >= 0:
        visible &= key >= position - window_left
    if window_right >= 0:
        visible &= key <= position + window_right
    return visible


def expand_kv_heads(t, num_heads):
    """[B, H_kv, S, D] -> [B, H, S, D], each key/value head repeated for its query heads."""
    return t.repeat_interleave(num_heads // t.shape[1], dim=1)


def dense_scores(q, k, scale):
    """float64 [B, H, Sq, Sk]: scale * q . k (grouped key heads expanded)."""
    return scale * (q.to(torch.float64) @ expand_kv_heads(k.to(torch.float64), q.shape[1]).transpose(-1, -2))


def dense_attention_reference(q, k, v, scale, causal=False, window_left=-1, window_right=-1, aligned_to_end=True):
    """(out float64 [B, H, Sq, D], lse float64 [B, H, Sq]): softmax attention of every query row over the keys
    it sees, lse = ln sum_j exp(scale q.k_j). A row that sees no key has out 0 and lse -inf. Differentiable
    in q, k, v (pass float64 tensors that require grad)."""
    H = q.shape[1]
    scores = dense_scores(q, k, scale)
    visible = dense_visible_keys(q.shape[2], k.shape[2], causal, window_left, window_right, aligned_to_end)
    sees_a_key = visible.any(dim=-1)[:, None]
    # Rows without keys are computed on finite stand-in scores so that no gradient becomes NaN.
    lse = torch.logsumexp(torch.where(visible & sees_a_key, scores, torch.where(sees_a_key, -math.inf, 0.0)), dim=-1)
    weights = torch.where(visible, torch.exp(scores - lse[..., None]), 0.0)
    out = weights @ expand_kv_heads(v.to(torch.float64), H)
    return out, torch.where(sees_a_key[:, 0], lse, -math.inf)


def dense_backward_formula_reference(dout, q, k, v, out, lse, scale, causal=False):
    """float64 (dq, dk, dv) as the backward kernels define them, with k and v of q's head count: P = exp(S - lse)
    over the keys the backward mask shows (key j <= row i when causal; every key otherwise), dP = dout . v,
    D_i = dout_i . out_i, dS = P (dP - D), dq = scale dS k, dk = scale dS^T q, dv = P^T dout. This is the gradient
    of attention whenever `out` and `lse` belong to the same mask."""
    dout, q, k, v, out, lse = (t.to(torch.float64) for t in (dout, q, k, v, out, lse))
    visible = dense_visible_keys(q.shape[2], k.shape[2], causal, aligned_to_end=False)
    probabilities = torch.where(visible, torch.exp(scale * q @ k.transpose(-1, -2) - lse[..., None]), 0.0)
    dp = dout @ v.transpose(-1, -2)
    row_terms = (dout * out).sum(dim=-1, keepdim=True)
    ds = probabilities * (dp - row_terms)
    return scale * ds @ k, scale * ds.transpose(-1, -2) @ q, probabilities.transpose(-1, -2) @ dout


def float32_fma_chain(a, b):
    """The FP32 fused multiply-add chain acc = fmaf(a_d, b_d, acc) from acc = 0 over d = 0, 1, ... in increasing
    order, for FP16-valued tensors [..., D]; returns FP32. The product of two FP16 values is exact in FP32
    (11-bit significands), so each fused step is the FP32 sum acc + a_d * b_d rounded once."""
    a, b = a.to(torch.float32), b.to(torch.float32)
    acc = torch.zeros(a.shape[:-1], dtype=torch.float32)
    for d in range(a.shape[-1]):
        acc = acc + a[..., d] * b[..., d]
    return acc
# ---- prefill ----------------------------------------------------------------------------------------

def prefill_visible(key, pos, causal=True, window_left=-1, window_right=-1, anchor_len=0, anchored_window=0):
    """Whether the query at absolute position pos may attend key (< the sequence length)."""
    if window_left >= 0 and key < pos - window_left:
        return False
    if causal and key > pos:
        return False
    if window_right >= 0 and key > pos + window_right:
        return False
    if anchored_window > 0 and not (key < anchor_len or pos - key < anchored_window):
        return False
    return True


def prefill_tile_keys(length, first_pos, last_pos, block_n, causal=True, window_left=-1, window_right=-1,
                      keep_tile=None):
    """Keys of the KV tiles (block_n keys each) that a CTA whose rows sit at positions first_pos..last_pos
    walks: from the first row's left window edge to the last row's causal or right window edge.
    keep_tile(k0) drops tiles a block-sparse mask skips."""
    first_key = max(0, first_pos - window_left) if window_left >= 0 else 0
    last_key = min(length - 1, last_pos) if causal else length - 1
    if window_right >= 0:
        last_key = min(last_key, last_pos + window_right)
    if last_key < 0:
        return []
    keys = []
    for tile in range(first_key // block_n, min(-(-length // block_n), last_key // block_n + 1)):
        k0 = tile * block_n
        end = min(k0 + block_n, length)
        if end <= first_key or (keep_tile is not None and not keep_tile(k0)):
            continue
        keys.extend(range(k0, end))
    return keys


def paged_prefill_reference(q, k_cache, v_cache, block_table, seq_lens, softmax_scale, kv_code=KV_FP16,
                            k_scale=1.0, v_scale=1.0, causal=True, window_left=-1, window_right=-1,
                            anchor_lens=None, anchored_window=0, tiles=None, keep_tile=None):
    """float64 out [B, H, M, D] and softmax_lse [B, H, M] of prefill over a paged cache.

    Query row m of sequence b sits at position max(0, L - M) + m (the M queries are the last M tokens;
    L is seq_lens[b] clamped to the block table's capacity) and takes the softmax of its scaled scores
    over the keys it may see (prefill_visible) whose block lies inside the cache.

    A row that sees no such key has out 0 and softmax_lse -1e30, unless tiles = (BM, BN) is given: then,
    as the kernels do, a row whose CTA (BM rows) walked tiles of BN keys without any key the row sees
    gets the mean of those keys' value rows (a key of a block outside the cache counts as a zero row).
    keep_tile(b, kv_head, q_row0, k0), with tiles, drops the tiles a block-sparse mask skips."""
    B, H, M, D = q.shape
    H_kv = k_cache.shape[2]
    keys = decode_cache(k_cache, kv_code, k_scale if kv_code != KV_FP16 else 1.0)
    values = decode_cache(v_cache, kv_code, v_scale if kv_code != KV_FP16 else 1.0)
    masked_lse = float32_value(MASKED_SCORE)
    out = torch.zeros(B, H, M, D, dtype=torch.float64)
    lse = torch.full((B, H, M), masked_lse, dtype=torch.float64)
    for b in range(B):
        length = effective_seq_len(seq_lens, block_table, k_cache, b)
        offset = max(0, length - M)
        anchor = 0 if anchor_lens is None else int(anchor_lens[b])
        for h in range(H):
            kv_head = h // (H // H_kv)
            k_rows, readable = gather_tokens(keys, block_table, k_cache, b, length, kv_head)
            v_rows, _ = gather_tokens(values, block_table, k_cache, b, length, kv_head)
            logits = softmax_scale * (k_rows @ q[b, h].to(torch.float64).T)  # [L, M]
            for m in range(M):
                pos = offset + m
                walked = range(length)
                if tiles is not None:
                    block_m, block_n = tiles
                    row0 = m - m % block_m
                    last = min(M, row0 + block_m) - 1
                    keep = None if keep_tile is None else (lambda k0: keep_tile(b, kv_head, row0, k0))
                    walked = prefill_tile_keys(length, offset + row0, offset + last, block_n, causal,
                                               window_left, window_right, keep)
                seen = [k for k in walked if readable[k] and
                        prefill_visible(k, pos, causal, window_left, window_right, anchor, anchored_window)]
                if seen:
                    row_logits = logits[seen, m]
                    out[b, h, m] = torch.softmax(row_logits, dim=0) @ v_rows[seen]
                    lse[b, h, m] = torch.logsumexp(row_logits, dim=0).item()
                elif tiles is not None and len(walked) > 0:
                    out[b, h, m] = v_rows[list(walked)].mean(dim=0)
    return out, lse


# ---- FP8 paged cache expansion ----------------------------------------------------------------------

def fp8_expansion_reference(k_cache, v_cache, block_table, seq_lens, k_out, v_out, kv_code, k_scale, v_scale):
    """(k_out, v_out) as an FP8-to-FP16 expansion leaves them, from copies of the given FP16 outputs.

    Sequence b owns output blocks b * per_seq ... (per_seq = out_blocks // num_seqs); its token t lands in
    block b * per_seq + t // out_page, slot t % out_page. Tokens below its length (clamped to
    [0, max_blocks * in_page]) are decoded, multiplied by the scale in FP32 unless both scales are exactly
    1, and rounded to FP16; a token of a block outside the cache, and tokens up to the next multiple of 16
    (within the run), are +0; later tokens keep their contents."""
    k_new, v_new = k_out.clone(), v_out.clone()
    num_seqs, max_blocks = block_table.shape
    in_page, out_page = k_cache.shape[1], k_out.shape[1]
    per_seq = k_out.shape[0] // num_seqs
    capacity = per_seq * out_page
    unit = k_scale == 1.0 and v_scale == 1.0
    scales = [torch.tensor(s, dtype=torch.float32).to(torch.float64) for s in (k_scale, v_scale)]
    for b in range(num_seqs):
        length = max(0, min(int(seq_lens[b]), max_blocks * in_page))
        for t in range(min(capacity, -(-length // 16) * 16)):
            where = (b * per_seq + t // out_page, t % out_page)
            block = int(block_table[b, t // in_page]) if t < length else -1
            for cache, new, scale in ((k_cache, k_new, scales[0]), (v_cache, v_new, scales[1])):
                if 0 <= block < k_cache.shape[0]:
                    value = decode_cache(cache[block, t % in_page], kv_code)
                    # The product of two FP32 values is exact in FP64: rounding it once to FP32 is the
                    # FP32 multiply.
                    new[where] = (value if unit else (value * scale).to(torch.float32)).to(torch.float16)
                else:
                    new[where] = 0.0
    return k_new, v_new

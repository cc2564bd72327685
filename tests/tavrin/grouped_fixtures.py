"""Builders and FP64 references of the grouped attention tests (grouped verification, the E4M3
FP32-partials path, the page4 planner and page4 decode).

Caches hold one KV head per tensor view, [blocks, page, 1, 256]; query rows are request-major
[rows, 6, 256]. The references are written token by token from the formats, to be read:
  * a request's length counts as the block table's capacity (page * max_blocks) when it is longer;
  * a token whose block id lies outside the cache is seen by nobody;
  * a row that sees no token has output 0 and log-sum-exp -1e30.
"""

from dataclasses import dataclass

import torch

from paged_fixtures import fp8_codes
from reference import (KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, MASKED_SCORE, decode_e4m3, decode_e5m2, float32_value,
                       paged_rows)

HEADS, HEAD_DIM = 6, 256
KV_STRINGS = {KV_FP8_E4M3: "fp8_e4m3", KV_FP8_E5M2: "fp8_e5m2"}
MASKED_LSE = float32_value(MASKED_SCORE)


def cache_codes(shape, kv_code, generator):
    values = torch.randn(shape, generator=generator)
    return values.to(torch.float16) if kv_code == KV_FP16 else fp8_codes(values, kv_code)


def decoded(cache, kv_code):
    """float64 values of a cache tensor (codes decoded exactly, no scale)."""
    if kv_code == KV_FP16:
        return cache.to(torch.float64)
    return decode_e4m3(cache) if kv_code == KV_FP8_E4M3 else decode_e5m2(cache)


# ---- paged caches -----------------------------------------------------------------------------------

@dataclass
class GroupedCache:
    q: torch.Tensor            # FP16 [requests * query, 6, 256]
    k_cache: torch.Tensor      # [blocks, page, 1, 256]
    v_cache: torch.Tensor
    block_table: torch.Tensor  # INT32 [requests, max_blocks]
    seq_lens: torch.Tensor     # INT32 [requests]


def cache_pair(num_blocks, page, kv_code, generator, layout="separate"):
    """Key and value caches [num_blocks, page, 1, 256] in one of the layouts the grouped operators
    read:
      separate     two dense tensors;
      padded       block and slot strides larger than the rows (still 16-byte multiples), head
                   stride padded too;
      interleaved  one allocation in which every key block of page x 256 codes is followed by the
                   value block of the same size (block stride page * 512, slot and head stride 256)."""
    shape = (num_blocks, page, 1, HEAD_DIM)
    if layout == "separate":
        return cache_codes(shape, kv_code, generator), cache_codes(shape, kv_code, generator)
    if layout == "padded":
        k_big = cache_codes((num_blocks + 1, page + 1, 2, HEAD_DIM + 16), kv_code, generator)
        v_big = cache_codes((num_blocks, page + 2, 2, HEAD_DIM + 32), kv_code, generator)
        return k_big[1:, 1:, 1:, 16:], v_big[:, 2:, :1, :HEAD_DIM]
    assert layout == "interleaved" and kv_code != KV_FP16
    storage = cache_codes((num_blocks * 2 * page * HEAD_DIM,), kv_code, generator)
    strides = (page * 2 * HEAD_DIM, HEAD_DIM, HEAD_DIM, 1)
    k_cache = torch.as_strided(storage, shape, strides, 0)
    v_cache = torch.as_strided(storage, shape, strides, page * HEAD_DIM)
    return k_cache, v_cache


def build_grouped_cache(seq_lens, query, *, page=16, kv_code=KV_FP8_E5M2, layout="separate", max_blocks=None,
                        spare_blocks=2, seed=0):
    """Requests of the given lengths in shuffled physical blocks; q holds `query` rows per request.
    Table entries past a request's blocks name real blocks (a kernel that reads too far sees data)."""
    generator = torch.Generator().manual_seed(seed)
    needed = [max(0, -(-n // page)) for n in seq_lens]
    max_blocks = max([1] + needed) if max_blocks is None else max_blocks
    num_blocks = sum(min(n, max_blocks) for n in needed) + spare_blocks
    order = torch.randperm(num_blocks, generator=generator).tolist()
    table = torch.empty(len(seq_lens), max_blocks, dtype=torch.int32)
    cursor = 0
    for b, n in enumerate(needed):
        for j in range(max_blocks):
            if j < n:
                table[b, j] = order[cursor]
                cursor += 1
            else:
                table[b, j] = order[(b + j) % num_blocks] if num_blocks else 0
    k_cache, v_cache = cache_pair(num_blocks, page, kv_code, generator, layout)
    q = torch.randn(len(seq_lens) * query, HEADS, HEAD_DIM, generator=generator).to(torch.float16)
    return GroupedCache(q, k_cache, v_cache, table, torch.tensor(seq_lens, dtype=torch.int32))


def request_tokens(values, block_table, b, length):
    """Rows [length, 256] of request b (KV head 0) and which of them lie in the cache."""
    rows, readable = paged_rows(values, block_table, b, length, 0)
    return rows.to(torch.float64), readable


def capacity(cache, block_table):
    return cache.shape[1] * block_table.shape[1]


def clamped(length, limit):
    return max(0, min(int(length), limit))


# ---- attention references ---------------------------------------------------------------------------

def attend(q_rows, keys, values, sees, qk_scale, v_scale):
    """out [R, 6, 256] and lse [R, 6] in float64: row r attends the keys with sees[r] set."""
    R = q_rows.shape[0]
    out = torch.zeros(R, HEADS, HEAD_DIM, dtype=torch.float64)
    lse = torch.full((R, HEADS), MASKED_LSE, dtype=torch.float64)
    for r in range(R):
        if not bool(sees[r].any()):
            continue
        scores = qk_scale * (q_rows[r].to(torch.float64) @ keys[sees[r]].T)  # [6, n]
        lse[r] = torch.logsumexp(scores, dim=-1)
        out[r] = v_scale * (torch.softmax(scores, dim=-1) @ values[sees[r]])
    return out, lse


def verify_visibility(length, query, readable):
    """bool [query, length]: row r is the draft token at max(length - query, 0) + r and sees every
    key up to it that lies in the cache."""
    base = max(length - query, 0)
    keys = torch.arange(length)
    return torch.stack([(keys <= base + r) & readable for r in range(query)])


def grouped_verify_reference(cache, query, scale, kv_code, k_scale=1.0, v_scale=1.0, key_range=None):
    """float64 out [requests * query, 6, 256] of grouped verification. key_range(b) = (begin, end)
    restricts request b to those keys (one split's range), giving also the split's lse."""
    keys = decoded(cache.k_cache, kv_code)
    values = decoded(cache.v_cache, kv_code)
    limit = capacity(cache.k_cache, cache.block_table)
    outs, lses = [], []
    for b in range(cache.block_table.shape[0]):
        length = clamped(cache.seq_lens[b], limit)
        k_rows, readable = request_tokens(keys, cache.block_table, b, length)
        v_rows, _ = request_tokens(values, cache.block_table, b, length)
        sees = verify_visibility(length, query, readable)
        if key_range is not None:
            begin, end = key_range(b)
            in_range = (torch.arange(length) >= begin) & (torch.arange(length) < end)
            sees = sees & in_range
        out, lse = attend(cache.q[b * query:(b + 1) * query], k_rows, v_rows, sees, scale * k_scale, v_scale)
        outs.append(out)
        lses.append(lse)
    return torch.cat(outs), torch.cat(lses)


def row_lengths_reference(q, k_cache, v_cache, block_table, query_lens, scale, k_scale, v_scale):
    """float64 out [R, 6 H_kv, 256] of the E4M3 FP32-partials path: row i (request i // (R / B))
    attends the first query_lens[i] keys of its request (clamped to the table's capacity); query head
    h reads KV head h // 6."""
    R, H, _ = q.shape
    B = block_table.shape[0]
    per_request = R // B
    keys = decode_e4m3(k_cache)
    values = decode_e4m3(v_cache)
    limit = capacity(k_cache, block_table)
    out = torch.zeros(R, H, HEAD_DIM, dtype=torch.float64)
    for kv_head in range(k_cache.shape[2]):
        for b in range(B):
            rows = range(b * per_request, (b + 1) * per_request)
            longest = max(clamped(query_lens[i], limit) for i in rows)
            k_rows, readable = request_tokens(keys[:, :, kv_head:kv_head + 1], block_table, b, longest)
            v_rows, _ = request_tokens(values[:, :, kv_head:kv_head + 1], block_table, b, longest)
            sees = torch.stack([(torch.arange(longest) < clamped(query_lens[i], limit)) & readable for i in rows])
            q_rows = q[b * per_request:(b + 1) * per_request, 6 * kv_head:6 * kv_head + 6]
            o, _ = attend(q_rows, k_rows, v_rows, sees, scale * k_scale, v_scale)
            out[b * per_request:(b + 1) * per_request, 6 * kv_head:6 * kv_head + 6] = o
    return out


# ---- splits -------------------------------------------------------------------------------------------

def split_count(length, cap, single_query=False):
    """Splits of a request of `length` keys (>= 1)."""
    if single_query:
        return min(max(-(-length // 128), 1), cap)
    if length < 129:
        return 1
    return min(max(-(-length // 64), 1), cap)


def split_key_ranges(length, splits):
    """[begin, end) of each split: whole 32-key tiles, the first (tiles mod splits) taking one more."""
    tiles = -(-length // 32)
    base, extra = divmod(tiles, splits)
    ranges = []
    for s in range(splits):
        start = s * base + min(s, extra)
        count = base + (1 if s < extra else 0)
        ranges.append((32 * start, min(length, 32 * (start + count))))
    return ranges


# ---- page4 tables ---------------------------------------------------------------------------------------

PLAN_COLUMNS = 2051


def tile_set(mask):
    return (1 if mask & 0x00000FFF else 0) | (2 if mask & 0x00FFFF00 else 0) | (4 if mask & 0xFFF00000 else 0)


def row_page4_references(indices_row, length, position):
    """The (token, slot bits) references one row of the planner's input makes: (token t, bits) with
    bits over the token slots of t's page4 (t is the page4's first token for full quads and tails)."""
    if position < 0:
        visible = 0
    elif position + 1 < length:
        visible = position + 1
    else:
        visible = max(length, 0)
    quads = min(PLAN_COLUMNS // 4, int(length / 4), visible // 4)
    refs = []
    for k in range(max(quads, 0)):
        c = [int(x) for x in indices_row[4 * k:4 * k + 4]]
        if c[0] < 0:
            continue
        if c[0] % 4 == 0 and c == [c[0], c[0] + 1, c[0] + 2, c[0] + 3] and c[0] + 3 < length:
            refs.append((c[0], 0xF))
            continue
        for t in c:
            if 0 <= t < length:
                refs.append((t, 1 << (t % 4)))
    remainder = visible % 4
    column = 4 * quads
    if remainder > 0 and column < PLAN_COLUMNS:
        t = int(indices_row[column])
        if t == visible - remainder and t < length:
            refs.append((t, (1 << remainder) - 1))
    return refs


def page4_id(block_table, request, token, page_size, pages_per_block, num_blocks):
    logical = token // page_size
    if logical >= block_table.shape[1]:
        return None
    block = int(block_table[request, logical])
    if not 0 <= block < num_blocks:
        return None
    page4 = block * pages_per_block + (token - logical * page_size) // 4
    return page4 if page4 <= 2**31 - 1 else None


def plan_page4_reference(indices, block_table, request_metadata, visibility64, visibility32, table_capacity,
                         page_size, pages_per_block, num_blocks):
    """The Page4Tables of every group by a plain host planner: the set of page4 ids with the union of
    their mask bits and their smallest first-reference key, sorted by (tile set, key), each tile
    set's run padded with (0, 0) to a multiple of 8. Returns per group (ids, masks, seq_len) where
    ids and masks list the entries in use (truncated to the table's capacity)."""
    groups = indices.shape[0] // 8
    result = []
    for g in range(groups):
        entries = {}  # page4 id -> [mask, key]
        for r in range(8):
            x = 8 * g + r
            request = int(request_metadata[x])
            if not 0 <= request < block_table.shape[0]:
                continue
            length = int(visibility32[request])
            for token, bits in row_page4_references(indices[x], length, int(visibility64[x])):
                page4 = page4_id(block_table, request, token, page_size, pages_per_block, num_blocks)
                if page4 is None:
                    continue
                key = ((r << 29) + token // 4) & 0xFFFFFFFF
                entry = entries.setdefault(page4, [0, 0xFFFFFFFF])
                entry[0] |= bits << (4 * r)
                entry[1] = min(entry[1], key)
        ids, masks = [], []
        for c in range(1, 8):
            run = sorted((key, page4, mask) for page4, (mask, key) in entries.items() if tile_set(mask) == c)
            for _, page4, mask in run:
                ids.append(page4)
                masks.append(mask)
            padding = -len(run) % 8
            ids.extend([0] * padding)
            masks.extend([0] * padding)
        used = min(len(ids), table_capacity)
        result.append((ids[:used], masks[:used], 4 * used))
    return result


def row_token_sets(indices, block_table, request_metadata, visibility64, visibility32, page_size,
                   pages_per_block, num_blocks):
    """For every query row, the set of its request's tokens it sees after planning (tokens whose
    page4 resolves), as {row: (request, set of tokens)}."""
    sets = {}
    for x in range(indices.shape[0]):
        request = int(request_metadata[x])
        if not 0 <= request < block_table.shape[0]:
            sets[x] = (request, set())
            continue
        length = int(visibility32[request])
        tokens = set()
        for token, bits in row_page4_references(indices[x], length, int(visibility64[x])):
            if page4_id(block_table, request, token, page_size, pages_per_block, num_blocks) is None:
                continue
            base = token - token % 4
            tokens.update(base + s for s in range(4) if bits >> s & 1)
        sets[x] = (request, tokens)
    return sets


def page4_decode_reference(q, k_cache, v_cache, block_ids, masks, seq_lens, scale, kv_code, k_scale=1.0,
                           v_scale=1.0):
    """float64 out [8N, 6, 256] and lse [8N, 6] of page4 decode: group g's token slot k (below
    seq_lens[g], clamped to 4 * pages) is entry k // 4, slot k % 4; row r sees it when bit 4r + slot
    of the entry's mask is set and the entry's page4 lies in the cache."""
    keys = decoded(k_cache, kv_code)[:, :, 0]
    values = decoded(v_cache, kv_code)[:, :, 0]
    factor = scale * (k_scale if kv_code != KV_FP16 else 1.0)
    v_factor = v_scale if kv_code != KV_FP16 else 1.0
    groups, pages = block_ids.shape
    outs, lses = [], []
    for g in range(groups):
        length = clamped(seq_lens[g], 4 * pages)
        k_rows = torch.zeros(length, HEAD_DIM, dtype=torch.float64)
        v_rows = torch.zeros(length, HEAD_DIM, dtype=torch.float64)
        sees = torch.zeros(8, length, dtype=torch.bool)
        for k in range(length):
            page4 = int(block_ids[g, k // 4])
            if not 0 <= page4 < keys.shape[0]:
                continue
            k_rows[k] = keys[page4, k % 4]
            v_rows[k] = values[page4, k % 4]
            mask = int(masks[g, k // 4])
            for r in range(8):
                sees[r, k] = bool(mask >> (4 * r + k % 4) & 1)
        out, lse = attend(q[8 * g:8 * g + 8], k_rows, v_rows, sees, factor, v_factor)
        outs.append(out)
        lses.append(lse)
    return torch.cat(outs), torch.cat(lses)


def dense_index_row(visible):
    """An index row that lists tokens 0 .. visible - 1 in order, then -1."""
    row = torch.full((PLAN_COLUMNS,), -1, dtype=torch.int32)
    n = min(visible, PLAN_COLUMNS)
    row[:n] = torch.arange(n, dtype=torch.int32)
    return row


def finite_max_error(actual, expected):
    return (actual.to(torch.float64) - expected).abs().max().item()


def log_sum_exp_close(actual, expected, tol=2e-3):
    """lse values agree (the empty -1e30 exactly)."""
    empty = expected == MASKED_LSE
    assert bool((actual[empty].to(torch.float64) == MASKED_LSE).all()), "empty rows must have lse -1e30"
    torch.testing.assert_close(actual[~empty].to(torch.float64), expected[~empty], rtol=0, atol=tol)


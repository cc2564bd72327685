"""Builders and FP64 references of the XQA tensor-core decode tests.

A wide launcher instance is named by its template arguments, in the launcher's order:
(PARTITION_SIZE, Q_PER_KV, PADDED_SMEM, CTA_THREADS, MIN_CTAS_PER_SM, PAGE_SIZE, FIXED_LAYOUT, ALIGNED_SMEM,
SCHEDULE, QK_PIPELINE, PAGE_IDS, PAIR_LOAD, KV_DTYPE, SHARED_LUT, TmpT is float).

The partition kernel serves a sequence when its SCHEDULE admits the stored length (thresholds t0, t1, t2), picks
the partition size (fixed, or per sequence for PARTITION_SIZE 0 and -1), and writes, for every partition that
starts inside the length clamped to the block table's capacity, the partition's softmax-normalised output, its
maximum logit and its exponential sum. A token whose block lies outside the cache weighs nothing; a partition
without any visible token writes zeros, -1e30 and 0.
"""

import math
from dataclasses import dataclass

import torch

from paged_fixtures import build_paged_cache, build_workspace, fp8_codes, TMP_OUT_SENTINEL, MAX_LOGITS_SENTINEL, \
    EXP_SUMS_SENTINEL
from reference import (
    KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, float32_value, gather_tokens, decode_cache, effective_seq_len,
    paged_decode_logits, reduce_schedule_serves,
)

XQA_ORDER = [
    "q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "tmp_out", "max_logits", "exp_sums",
    "active_num_partitions", "scale", "partition_size", "launch_num_partitions", "kv_cache_dtype", "k_scale", "v_scale",
    "window_left", "window_right", "max_seq_len",
]
XQA_EMPTY_PARTITION_MAX = -1e30
INT32_MAX = 2**31 - 1
FIELDS = ("partition_size", "q_per_kv", "padded", "threads", "min_ctas", "page_size", "fixed_layout", "aligned",
          "schedule", "qk_pipeline", "page_ids", "pair_load", "kv_dtype", "shared_lut", "tmp_fp32")


@dataclass(frozen=True)
class Instance:
    partition_size: int
    q_per_kv: int
    padded: bool
    threads: int
    min_ctas: int
    page_size: int
    fixed_layout: bool
    aligned: bool
    schedule: int
    qk_pipeline: bool
    page_ids: bool
    pair_load: bool
    kv_dtype: int
    shared_lut: bool
    tmp_fp32: bool

    def key(self):
        return tuple(getattr(self, f) for f in FIELDS)

    def template_arguments(self, code=None):
        """The launcher's template argument list as the launch record prints the kernel's (KV_DTYPE ninth)."""
        b = lambda v: "true" if v else "false"  # noqa: E731
        kv = self.kv_dtype if code is None else code
        return (f"<{self.partition_size}, {self.q_per_kv}, {b(self.padded)}, {self.threads}, {self.min_ctas}, "
                f"{self.page_size}, {b(self.fixed_layout)}, {b(self.aligned)}, {kv}, {self.schedule}, "
                f"{b(self.qk_pipeline)}, {b(self.page_ids)}, {b(self.pair_load)}, {b(self.shared_lut)}, "
                f"{'float' if self.tmp_fp32 else '__half'}>")

    def kernel_name(self, code):
        return "tavrin::flash_attention_decode_xqa_tc_partition_kernel_256_wide" + self.template_arguments(code)

    def shared_bytes(self):
        return (43264 + 2304 * self.padded + 2048 * self.aligned + 512 * self.shared_lut + 4096 * self.qk_pipeline)

    def codes(self):
        """Cache codes the instance launches a kernel for."""
        if self.kv_dtype == KV_FP8_E4M3:
            return [KV_FP8_E4M3]
        return [KV_FP8_E5M2] if self.pair_load else [KV_FP16, KV_FP8_E5M2]

    def label(self):
        return "-".join(str(v).lower() for v in self.key())


def instance(*values):
    return Instance(*values)


# ---- schedules -----------------------------------------------------------------------------------

def served(schedule, length, t0, t1, t2):
    return reduce_schedule_serves(schedule, length, t0, t1, t2)


def partition_size_of(partition_size, length, t0, t1, t2):
    """Tokens per partition of the partition kernel (0: 64 / 256 at b = t1 or t0; -1: 512 / 896 / 1664)."""
    if partition_size == 0:
        return 64 if length < (t1 if t1 > 0 else t0) else 256
    if partition_size == -1:
        return 512 if length < t1 else (896 if length < t2 else 1664)
    return partition_size


# ---- caches ----------------------------------------------------------------------------------------

def build_xqa_cache(seq_lens, *, q_per_kv, H_kv=1, block_size=16, kv_code=KV_FP16, fixed_layout=False, seed=0,
                    max_blocks=None, spare_blocks=2, batch=None, padded=False):
    """A paged cache of head dimension 256. fixed_layout gives the strides fixed-layout kernels are built for:
    E4M3 caches as the two halves of one fused [blocks, 2, page, 1, 256] tensor, FP16 / E5M2 page-16 caches
    contiguous."""
    cache = build_paged_cache(seq_lens, H=q_per_kv * H_kv, H_kv=H_kv, D=256, block_size=block_size, kv_code=kv_code,
                              seed=seed, max_blocks=max_blocks, spare_blocks=spare_blocks, batch=batch, padded=padded)
    if fixed_layout and kv_code == KV_FP8_E4M3:
        fused = torch.stack([cache.k_cache, cache.v_cache], dim=1)  # [blocks, 2, page, 1, 256]
        cache.k_cache, cache.v_cache = fused[:, 0], fused[:, 1]
    return cache


def build_xqa_workspace(B_cap, H, P, kv_code, padded=False):
    tmp_dtype = torch.float32 if kv_code == KV_FP8_E4M3 else torch.float16
    return build_workspace(B_cap, H, P, 256, tmp_dtype=tmp_dtype, padded=padded)


# ---- references --------------------------------------------------------------------------------------

def xqa_partials(cache, scale, launch_num_partitions, *, kv_code, partition_size, schedule=0, thresholds=(0, 0, 0),
                 k_scale=1.0, v_scale=1.0):
    """{(b, h, p): (row float64 [256], max_logit, exp_sum)} of every partition a wide launch writes."""
    t0, t1, t2 = thresholds
    q, k_cache, v_cache, block_table, seq_lens = cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens
    B, H, D = q.shape
    H_kv = k_cache.shape[2]
    group = H // H_kv
    values = decode_cache(v_cache, kv_code, v_scale if kv_code != KV_FP16 else 1.0)
    logits_of = paged_decode_logits(q, k_cache, block_table, seq_lens, scale, kv_code, k_scale)
    partials = {}
    for b in range(B):
        stored = int(seq_lens[b])
        if not served(schedule, stored, t0, t1, t2):
            continue
        size = partition_size_of(partition_size, stored, t0, t1, t2)
        length = effective_seq_len(seq_lens, block_table, k_cache, b)
        for h in range(H_kv * group):
            if (h // group + 1) * group > H:
                continue
            rows, readable = gather_tokens(values, block_table, k_cache, b, length, h // group)
            for p in range(launch_num_partitions):
                begin = p * size
                if begin >= length:
                    break
                end = min(length, begin + size)
                attend = readable[begin:end]
                if not bool(attend.any()):
                    partials[b, h, p] = (torch.zeros(D, dtype=torch.float64), XQA_EMPTY_PARTITION_MAX, 0.0)
                    continue
                logits = logits_of[b, h][begin:end][attend]
                top = logits.max().item()
                weights = torch.exp(logits - top)
                total = weights.sum().item()
                partials[b, h, p] = ((weights @ rows[begin:end][attend]) / total, top, total)
    return partials


def check_xqa_workspace(ws, partials, value_scale=1.0, rtol=2e-3):
    """Entries in `partials` match the reference; every other entry still holds its sentinel."""
    written = torch.zeros(ws.max_logits.shape, dtype=torch.bool)
    for (b, h, p), (row, top, total) in partials.items():
        written[b, h, p] = True
        where = f"partition (b={b}, h={h}, p={p})"
        torch.testing.assert_close(ws.tmp_out[b, h, p].double(), row, rtol=rtol, atol=rtol * value_scale,
                                   msg=lambda m: f"tmp_out of {where}: {m}")
        if total == 0.0:
            assert ws.max_logits[b, h, p].item() == float32_value(XQA_EMPTY_PARTITION_MAX), where
            assert ws.exp_sums[b, h, p].item() == 0.0, where
        else:
            assert ws.max_logits[b, h, p].item() == pytest_approx(top, 1e-5, 1e-4), where
            assert ws.exp_sums[b, h, p].item() == pytest_approx(total, 1e-5, 1e-6), where
    untouched = ~written
    assert bool((ws.tmp_out[untouched] == TMP_OUT_SENTINEL).all()), "tmp_out written outside the computed range"
    assert bool((ws.max_logits[untouched] == MAX_LOGITS_SENTINEL).all()), "max_logits written outside the range"
    assert bool((ws.exp_sums[untouched] == EXP_SUMS_SENTINEL).all()), "exp_sums written outside the range"


def pytest_approx(value, rel, abs_):
    import pytest
    return pytest.approx(value, rel=rel, abs=abs_)


def merged_rows(partials, B, H, D=256):
    """float64 {(b, h): row} merging each row's partials the standard way (rows without partials absent)."""
    grouped = {}
    for (b, h, p), entry in partials.items():
        grouped.setdefault((b, h), []).append((p, entry))
    merged = {}
    for (b, h), entries in grouped.items():
        entries.sort()
        tops = torch.tensor([e[1] for _, e in entries], dtype=torch.float64)
        sums = torch.tensor([e[2] for _, e in entries], dtype=torch.float64)
        rows = torch.stack([e[0] for _, e in entries])
        top = max(float32_value(-1e20), tops.max().item())
        weights = torch.exp(tops - top) * sums
        total = weights.sum().item()
        merged[b, h] = torch.zeros(D, dtype=torch.float64) if total <= 0 else (weights @ rows) / total
    return merged

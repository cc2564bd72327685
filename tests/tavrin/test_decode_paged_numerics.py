"""Split-K paged decode (decode_paged_fwd) and its QK-score dump (decode_qk_scores_fwd) against the
FP64 reference: outputs, the SplitKWorkspace entries a call writes and those it must leave alone, the
TP2 E4M3 scalar-fast dispatch and its counter, and the guards against lengths and block ids that
point outside the cache.

Kernels run on the CPU execution layer here, so cases are kept to a few hundred thread blocks.
"""

import math
from dataclasses import dataclass

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import (
    MAX_LOGITS_SENTINEL,
    TMP_OUT_SENTINEL,
    PagedCache,
    build_paged_cache,
    build_workspace,
    check_workspace,
)
from reference import (
    KV_CACHE_DTYPE_STRINGS,
    KV_FP16,
    KV_FP8_E4M3,
    KV_FP8_E5M2,
    MASKED_SCORE,
    decode_e4m3,
    decode_e5m2,
    float32_value,
    paged_decode_partials,
    paged_decode_reference,
    paged_qk_scores_reference,
)


def run_decode(cache, ws, *, partition_size, launch_num_partitions, kv_code, softmax_scale=None, k_scale=1.0,
               v_scale=1.0, window_left=-1, window_right=-1, anchor_lens=None, anchored_window=0, out=None):
    D = cache.q.shape[-1]
    scale = 1.0 / math.sqrt(D) if softmax_scale is None else softmax_scale
    return tavrin.decode_paged_fwd(
        cache.q, cache.k_cache, cache.v_cache, out, cache.block_table, cache.seq_lens, ws.tmp_out, ws.max_logits,
        ws.exp_sums, ws.active_num_partitions, scale, partition_size, launch_num_partitions,
        KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale, window_left, window_right, anchor_lens,
        anchored_window)


def run_qk_scores(cache, *, partition_size, kv_code, scale=0.125, k_scale=1.0):
    return tavrin.decode_qk_scores_fwd(cache.q, cache.k_cache, cache.block_table, cache.seq_lens, scale,
                                       partition_size, KV_CACHE_DTYPE_STRINGS[kv_code], k_scale)


# ---- decode against the reference -----------------------------------------------------------------------

@dataclass
class DecodeCase:
    id: str
    D: int
    partition_size: int
    kv_code: int
    seq_lens: list
    H: int = 2
    H_kv: int = 1
    block_size: int = 16
    launch_num_partitions: int = 1
    P_cap: int = None            # tmp_out.size(2); default launch_num_partitions
    B_cap_extra: int = 0         # workspace rows beyond the batch
    tmp_fp32: bool = False
    k_scale: float = 1.0
    v_scale: float = 1.0
    window_left: int = -1
    window_right: int = -1
    anchor_lens: list = None
    anchored_window: int = 0
    padded: bool = False
    table_rows_extra: int = 0    # block_table / seq_lens rows beyond the batch


DECODE_CASES = [
    DecodeCase("d64-p256-fp16-len-0-1-and-partition-edges", 64, 256, KV_FP16, [0, 1, 255, 256, 257],
               H=2, H_kv=2, launch_num_partitions=2, P_cap=3, B_cap_extra=2),
    DecodeCase("d80-p256-fp16-gqa4-several-partitions", 80, 256, KV_FP16, [300, 700], H=4, H_kv=1,
               launch_num_partitions=3, block_size=32),
    DecodeCase("d96-p512-e4m3-fp16-partials-scaled-gqa2-two-kv-heads", 96, 512, KV_FP8_E4M3,
               [511, 512, 513, 1030], H=4, H_kv=2, launch_num_partitions=3, k_scale=0.5, v_scale=2.0),
    DecodeCase("d112-p256-e5m2-gqa3", 112, 256, KV_FP8_E5M2, [1, 600], H=3, H_kv=1, launch_num_partitions=3,
               k_scale=0.75, v_scale=0.5, block_size=8),
    DecodeCase("d128-p1024-e4m3-fp32-partials-partition-edges", 128, 1024, KV_FP8_E4M3, [1023, 1024, 1025],
               H=1, launch_num_partitions=2, tmp_fp32=True, v_scale=1.5, block_size=64),
    DecodeCase("d256-p256-fp16-window-0-last-token-only", 256, 256, KV_FP16, [1000], H=1,
               launch_num_partitions=4, window_left=0, block_size=32),
    DecodeCase("d64-p256-fp16-window-10-and-wide-window", 64, 256, KV_FP16, [1000, 200, 40], H=2, H_kv=2,
               launch_num_partitions=4, window_left=10, window_right=7, block_size=32),
    DecodeCase("d64-p512-e5m2-window-beyond-length-is-unlimited", 64, 512, KV_FP8_E5M2, [600, 30],
               launch_num_partitions=2, window_left=5000),
    DecodeCase("d128-p256-fp16-anchored-4-plus-16", 128, 256, KV_FP16, [1000, 300, 20], H=1,
               launch_num_partitions=4, anchor_lens=[4, 0, 15], anchored_window=16, block_size=32),
    DecodeCase("d256-p512-fp16-too-few-partitions-truncates", 256, 512, KV_FP16, [1300, 100], H=1,
               launch_num_partitions=2, P_cap=4),
    DecodeCase("d80-p1024-e4m3-fp32-padded-strides", 80, 1024, KV_FP8_E4M3, [40, 1100], H=2, H_kv=1,
               launch_num_partitions=2, P_cap=3, tmp_fp32=True, padded=True, B_cap_extra=1),
    DecodeCase("d96-p256-fp16-padded-strides-table-longer-than-batch", 96, 256, KV_FP16, [257, 3], H=2,
               H_kv=2, launch_num_partitions=2, padded=True, table_rows_extra=2),
    DecodeCase("d256-p1024-e4m3-fp32-tp2-shape-with-window", 256, 1024, KV_FP8_E4M3, [1500], H=2, H_kv=1,
               launch_num_partitions=2, tmp_fp32=True, window_left=1200, block_size=64, v_scale=0.25),
    DecodeCase("d128-p512-e5m2-fp16-partials", 128, 512, KV_FP8_E5M2, [1, 513], H=2, H_kv=2,
               launch_num_partitions=2, k_scale=2.0, block_size=16),
]


@pytest.mark.parametrize("case", DECODE_CASES, ids=lambda c: c.id)
def test_decode_matches_reference(case):
    B = len(case.seq_lens)
    cache = build_paged_cache(case.seq_lens + [5] * case.table_rows_extra, H=case.H, H_kv=case.H_kv, D=case.D,
                              block_size=case.block_size, kv_code=case.kv_code, padded=case.padded, batch=B)
    P_cap = case.P_cap or case.launch_num_partitions
    tmp_dtype = torch.float32 if case.tmp_fp32 else torch.float16
    ws = build_workspace(B + case.B_cap_extra, case.H, P_cap, case.D, tmp_dtype, padded=case.padded)
    anchor_lens = None if case.anchor_lens is None else torch.tensor(case.anchor_lens, dtype=torch.int32)
    scale = 1.0 / math.sqrt(case.D)

    out = run_decode(cache, ws, partition_size=case.partition_size,
                     launch_num_partitions=case.launch_num_partitions, kv_code=case.kv_code, k_scale=case.k_scale,
                     v_scale=case.v_scale, window_left=case.window_left, window_right=case.window_right,
                     anchor_lens=anchor_lens, anchored_window=case.anchored_window)

    common = dict(kv_code=case.kv_code, k_scale=case.k_scale, v_scale=case.v_scale, window_left=case.window_left,
                  anchor_lens=case.anchor_lens, anchored_window=case.anchored_window)
    q = cache.q
    expected = paged_decode_reference(q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, scale,
                                      token_limit=case.launch_num_partitions * case.partition_size, **common)
    value_scale = case.v_scale if case.kv_code != KV_FP16 else 1.0
    assert out.dtype == torch.float16 and out.shape == q.shape
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3 * value_scale)

    partials = paged_decode_partials(q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, scale,
                                     case.partition_size, case.launch_num_partitions, **common)
    check_workspace(ws, partials, value_scale)


def test_decode_writes_into_given_out_and_returns_it():
    cache = build_paged_cache([70, 5], H=2, H_kv=1, D=64, block_size=16)
    ws = build_workspace(2, 2, 1, 64)
    padded_out = torch.full((2, 2, 72), 9.0, dtype=torch.float16)
    out = padded_out[:, :, :64]
    result = run_decode(cache, ws, partition_size=256, launch_num_partitions=1, kv_code=KV_FP16, out=out)
    assert result.data_ptr() == out.data_ptr()
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      1.0 / 8.0)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    assert bool((padded_out[:, :, 64:] == 9.0).all()), "padding of out was written"


def test_decode_of_empty_sequence_writes_zero_row_and_no_partition():
    cache = build_paged_cache([0, 33], H=1, H_kv=1, D=64, block_size=16)
    ws = build_workspace(2, 1, 2, 64)
    out = torch.full((2, 1, 64), 5.0, dtype=torch.float16)
    run_decode(cache, ws, partition_size=256, launch_num_partitions=2, kv_code=KV_FP16, out=out)
    assert bool((out[0] == 0).all())
    assert bool((ws.tmp_out[0] == TMP_OUT_SENTINEL).all())
    assert bool((ws.max_logits[0] == MAX_LOGITS_SENTINEL).all())


def test_fp8_value_scale_scales_partials_but_not_statistics():
    cache = build_paged_cache([90], H=1, H_kv=1, D=64, block_size=16, kv_code=KV_FP8_E4M3)
    runs = []
    for v_scale in (1.0, 2.0):
        ws = build_workspace(1, 1, 1, 64, torch.float32)
        out = run_decode(cache, ws, partition_size=256, launch_num_partitions=1, kv_code=KV_FP8_E4M3,
                         v_scale=v_scale)
        runs.append((ws, out))
    (ws1, out1), (ws2, out2) = runs
    assert torch.equal(ws2.max_logits, ws1.max_logits)
    assert torch.equal(ws2.exp_sums, ws1.exp_sums)
    torch.testing.assert_close(ws2.tmp_out, 2.0 * ws1.tmp_out, rtol=1e-6, atol=0)
    torch.testing.assert_close(out2.double(), 2.0 * out1.double(), rtol=2e-3, atol=1e-3)


# ---- TP2 E4M3 scalar-fast dispatch ----------------------------------------------------------------------

FAST_INSTANCE = "flash_attention_decode_partition_kernel<256, 1024, 1, 0, false, float, true>"
ORDINARY_INSTANCE = "flash_attention_decode_partition_kernel<256, 1024, 1, 0, false, float, false>"


def partition_kernels_launched():
    return [r["kernel"] for r in gpu_host_layer.launches() if "decode_partition_kernel" in r["kernel"]]


def run_tp2_shape(*, tmp_fp32=True, D=256, partition_size=1024, window_left=-1, window_right=-1, seq_len=40,
                  H=2, H_kv=1, kv_code=KV_FP8_E4M3):
    cache = build_paged_cache([seq_len], H=H, H_kv=H_kv, D=D, block_size=16, kv_code=kv_code, seed=3)
    n = -(-seq_len // partition_size)
    ws = build_workspace(1, H, n, D, torch.float32 if tmp_fp32 else torch.float16)
    out = run_decode(cache, ws, partition_size=partition_size, launch_num_partitions=n, kv_code=kv_code,
                     window_left=window_left, window_right=window_right)
    return ws, out


@pytest.fixture
def clean_scalar_fast_env(monkeypatch):
    monkeypatch.delenv("TAVRIN_E4M3_SCALAR_FAST", raising=False)
    monkeypatch.delenv("TAVRIN_TP2_E4M3_SCALAR_FAST", raising=False)
    return monkeypatch


# (id, TAVRIN_E4M3_SCALAR_FAST, TAVRIN_TP2_E4M3_SCALAR_FAST, window_left, window_right, fast)
SCALAR_FAST_RULES = [
    ("both-unset", None, None, -1, -1, True),
    ("tp2-switch-1", None, "1", -1, -1, True),
    ("tp2-switch-0", None, "0", -1, -1, False),
    ("tp2-switch-empty", None, "", -1, -1, False),
    ("e4m3-switch-1-wins-over-tp2-0", "1", "0", -1, -1, True),
    ("e4m3-switch-0-wins-over-tp2-1", "0", "1", -1, -1, False),
    ("e4m3-switch-1-with-blank", "1 ", None, -1, -1, False),
    ("e4m3-switch-true", "true", None, -1, -1, False),
    ("e4m3-switch-11", "11", None, -1, -1, False),
    ("e4m3-switch-empty", "", "1", -1, -1, False),
    ("window-left-set", None, None, 2000, -1, False),
    ("window-right-0", None, None, -1, 0, False),
]


@pytest.mark.parametrize("rule", SCALAR_FAST_RULES, ids=lambda r: r[0])
def test_scalar_fast_choice_and_counter(rule, clean_scalar_fast_env):
    _, e4m3_switch, tp2_switch, window_left, window_right, fast = rule
    if e4m3_switch is not None:
        clean_scalar_fast_env.setenv("TAVRIN_E4M3_SCALAR_FAST", e4m3_switch)
    if tp2_switch is not None:
        clean_scalar_fast_env.setenv("TAVRIN_TP2_E4M3_SCALAR_FAST", tp2_switch)
    before = tavrin.tp2_e4m3_scalar_fast_launch_count()
    gpu_host_layer.clear_launches()
    for _ in range(2):
        run_tp2_shape(window_left=window_left, window_right=window_right)
    assert tavrin.tp2_e4m3_scalar_fast_launch_count() - before == (2 if fast else 0)
    expected = FAST_INSTANCE if fast else ORDINARY_INSTANCE
    launched = partition_kernels_launched()
    assert len(launched) == 2 and all(expected in k for k in launched), launched


# Same cache code or shape as the TP2 configuration, but another launcher instance.
OTHER_INSTANCES = [
    ("e4m3-fp16-partials", dict(tmp_fp32=False)),
    ("e4m3-fp32-partials-p512", dict(partition_size=512)),
    ("e4m3-fp32-partials-d128", dict(D=128)),
    ("fp16-cache-d256-p1024", dict(tmp_fp32=False, kv_code=KV_FP16)),
]


@pytest.mark.parametrize("kwargs", [k for _, k in OTHER_INSTANCES], ids=[i for i, _ in OTHER_INSTANCES])
def test_other_instances_leave_counter_unchanged(kwargs, clean_scalar_fast_env):
    before = tavrin.tp2_e4m3_scalar_fast_launch_count()
    gpu_host_layer.clear_launches()
    run_tp2_shape(**kwargs)
    assert tavrin.tp2_e4m3_scalar_fast_launch_count() == before
    assert not any(k.endswith("true>") for k in partition_kernels_launched())


def every_code_cache(num_tokens, D, block_size, seed):
    """E4M3 cache of one KV head whose key and value rows run through every finite code; the two NaN
    codes appear only in value column 5 of token 3."""
    generator = torch.Generator().manual_seed(seed)
    finite = torch.tensor([c for c in range(256) if c & 0x7F != 0x7F], dtype=torch.uint8)
    num_blocks = -(-num_tokens // block_size)
    rows = num_blocks * block_size

    def rows_of_codes():
        # Each row: every finite code once, in random order, then random finite codes up to D.
        picks = []
        for _ in range(rows):
            order = torch.randperm(finite.numel(), generator=generator)
            fill = torch.randint(0, finite.numel(), (max(0, D - finite.numel()),), generator=generator)
            picks.append(finite[torch.cat([order, fill])[:D]])
        return torch.stack(picks).view(num_blocks, block_size, 1, D)

    k_cache, v_cache = rows_of_codes(), rows_of_codes()
    v_cache[0, 3, 0, 5] = 0x7F
    v_cache[0, 3, 0, 6] = 0xFF
    block_table = torch.randperm(num_blocks, generator=generator).to(torch.int32).view(1, -1)
    q = torch.randn(1, 2, D, generator=generator).to(torch.float16)
    return PagedCache(q, k_cache, v_cache, block_table, torch.tensor([num_tokens], dtype=torch.int32))


def test_scalar_fast_kernel_gives_the_ordinary_kernels_values(clean_scalar_fast_env):
    # A tiny softmax scale keeps every token's weight near 1, so every decoded value counts.
    cache = every_code_cache(1500, 256, 16, seed=11)
    results = []
    for switch in (None, "0"):
        if switch is not None:
            clean_scalar_fast_env.setenv("TAVRIN_E4M3_SCALAR_FAST", switch)
        gpu_host_layer.clear_launches()
        ws = build_workspace(1, 2, 2, 256, torch.float32)
        out = run_decode(cache, ws, partition_size=1024, launch_num_partitions=2, kv_code=KV_FP8_E4M3,
                         softmax_scale=1e-4, k_scale=0.5, v_scale=0.25)
        results.append((partition_kernels_launched(), ws, out))
    (fast_kernels, fast_ws, fast_out), (plain_kernels, plain_ws, plain_out) = results
    assert FAST_INSTANCE in fast_kernels[0] and ORDINARY_INSTANCE in plain_kernels[0]
    for fast, plain in ((fast_out, plain_out), (fast_ws.tmp_out, plain_ws.tmp_out),
                        (fast_ws.max_logits, plain_ws.max_logits), (fast_ws.exp_sums, plain_ws.exp_sums)):
        torch.testing.assert_close(fast, plain, rtol=0, atol=0, equal_nan=True)
    # The NaN codes poison exactly their own columns.
    nan_columns = torch.isnan(fast_ws.tmp_out[0, 0, 0]).nonzero().flatten().tolist()
    assert nan_columns == [5, 6]


def test_scalar_fast_version_is_3():
    assert tavrin.tp2_e4m3_scalar_fast_version() == 3


# ---- QK-score dump ----------------------------------------------------------------------------------------

QK_CASES = [
    # (id, D, partition_size, kv_code, seq_lens, H, H_kv, block_size, max_blocks, padded, k_scale)
    ("d64-p256-fp16-len-0-1-300", 64, 256, KV_FP16, [0, 1, 300], 2, 1, 16, 32, False, 1.0),
    ("d80-p512-e4m3-gqa4", 80, 512, KV_FP8_E4M3, [513, 7], 4, 1, 16, 40, False, 2.0),
    ("d112-p256-e5m2-exact-multiple", 112, 256, KV_FP8_E5M2, [256, 100], 2, 2, 16, 17, False, 0.5),
    ("d256-p1024-fp16-padded-strides", 256, 1024, KV_FP16, [1030], 2, 1, 32, 40, True, 1.0),
    ("d96-p256-e4m3-padded-strides", 96, 256, KV_FP8_E4M3, [260, 17], 2, 2, 8, 40, True, 1.5),
    ("d64-p256-fp16-gqa-4-over-2", 64, 256, KV_FP16, [300, 40], 4, 2, 16, 32, False, 1.0),
]


@pytest.mark.parametrize("case", QK_CASES, ids=lambda c: c[0])
def test_qk_scores_match_reference(case):
    _, D, P, kv_code, seq_lens, H, H_kv, block_size, max_blocks, padded, k_scale = case
    cache = build_paged_cache(seq_lens, H=H, H_kv=H_kv, D=D, block_size=block_size, kv_code=kv_code,
                              max_blocks=max_blocks, padded=padded)
    scores = run_qk_scores(cache, partition_size=P, kv_code=kv_code, scale=0.125, k_scale=k_scale)
    expected = paged_qk_scores_reference(cache.q, cache.k_cache, cache.block_table, cache.seq_lens, 0.125, P,
                                         kv_code, k_scale)
    assert scores.dtype == torch.float32 and scores.shape == expected.shape
    masked = expected == float32_value(MASKED_SCORE)
    assert bool((scores[masked] == float32_value(MASKED_SCORE)).all()), "an entry without a token was written"
    torch.testing.assert_close(scores[~masked].double(), expected[~masked], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2], ids=["fp16", "e4m3", "e5m2"])
@pytest.mark.parametrize("D", [64, 80, 112, 256])
def test_qk_scores_equal_partition_kernel_logits_bit_for_bit(D, kv_code):
    # Sequence b of length b + 1 with window_left 0 attends only its last token b, so the partition
    # kernel's max_logits of that sequence is exactly the logit of token b. All sequences share one
    # block-table row and one query, so they are the prefixes of one sequence.
    n, H = 24, 2
    single = build_paged_cache([n], H=H, H_kv=1, D=D, block_size=8, kv_code=kv_code, seed=D)
    k_scale = 0.75
    scores = run_qk_scores(single, partition_size=256, kv_code=kv_code, scale=0.1, k_scale=k_scale)

    prefixes = build_paged_cache([n], H=H, H_kv=1, D=D, block_size=8, kv_code=kv_code, seed=D)
    prefixes.q = single.q.expand(n, H, D).contiguous()
    prefixes.block_table = single.block_table.expand(n, -1).contiguous()
    prefixes.seq_lens = torch.arange(1, n + 1, dtype=torch.int32)
    ws = build_workspace(n, H, 1, D)
    run_decode(prefixes, ws, partition_size=256, launch_num_partitions=1, kv_code=kv_code, softmax_scale=0.1,
               k_scale=k_scale, window_left=0)
    logits = ws.max_logits[:, :, 0].transpose(0, 1)  # [H, n]: token b's logit at [h, b]
    assert torch.equal(logits, scores[0, :, 0, :n])


# ---- FP8 decoding -------------------------------------------------------------------------------------------

def test_reference_fp8_decoders_follow_the_formats():
    codes = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    e4m3, e5m2 = decode_e4m3(codes), decode_e5m2(codes)
    listed_e4m3 = {0x38: 1.0, 0xB8: -1.0, 0x3C: 1.5, 0x01: 2.0 ** -9, 0x7E: 448.0, 0x78: 256.0, 0x00: 0.0}
    for code, value in listed_e4m3.items():
        assert e4m3[code].item() == value
    assert math.copysign(1.0, e4m3[0x80].item()) == -1.0 and e4m3[0x80].item() == 0.0
    assert math.isnan(e4m3[0x7F].item()) and math.isnan(e4m3[0xFF].item())
    assert e5m2[0x3C].item() == 1.0 and e5m2[0xBC].item() == -1.0 and e5m2[0x7C].item() == math.inf
    # The formats are the standard ones: agree with the framework's own float8 types off the NaNs.
    finite4 = (codes & 0x7F) != 0x7F
    assert torch.equal(e4m3[finite4], codes[finite4].view(torch.float8_e4m3fn).to(torch.float64))
    finite5 = ~torch.isnan(e5m2)
    assert torch.equal(e5m2[finite5], codes[finite5].view(torch.float8_e5m2).to(torch.float64))


@pytest.mark.parametrize("kv_code", [KV_FP8_E4M3, KV_FP8_E5M2], ids=["e4m3", "e5m2"])
def test_every_fp8_key_code_scores_its_exact_value(kv_code):
    # Token c has key code c in element 0 and zero codes elsewhere; q = (1, 0, ...), scale 1.
    D, block_size = 64, 16
    k_cache = torch.zeros(256 // block_size, block_size, 1, D, dtype=torch.uint8)
    k_cache.view(256, D)[:, 0] = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    q = torch.zeros(1, 1, D, dtype=torch.float16)
    q[0, 0, 0] = 1.0
    cache = PagedCache(q, k_cache, k_cache, torch.arange(16, dtype=torch.int32).view(1, 16),
                       torch.tensor([256], dtype=torch.int32))
    scores = run_qk_scores(cache, partition_size=256, kv_code=kv_code, scale=1.0, k_scale=1.0)
    decode = decode_e4m3 if kv_code == KV_FP8_E4M3 else decode_e5m2
    expected = decode(torch.arange(256, dtype=torch.int32).to(torch.uint8)).to(torch.float32)
    torch.testing.assert_close(scores[0, 0, 0], expected, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("kv_code", [KV_FP8_E4M3, KV_FP8_E5M2], ids=["e4m3", "e5m2"])
def test_every_fp8_value_code_decodes_exactly(kv_code):
    # Sequence b (length b + 1, window 0) attends token b alone, whose value element 0 holds code b:
    # its partial output is exactly decode(b) * v_scale.
    D, block_size = 64, 16
    v_cache = torch.zeros(16, block_size, 1, D, dtype=torch.uint8)
    v_cache.view(256, D)[:, 0] = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    k_cache = torch.zeros_like(v_cache)
    cache = PagedCache(torch.zeros(256, 1, D, dtype=torch.float16), k_cache, v_cache,
                       torch.arange(16, dtype=torch.int32).repeat(256, 1), torch.arange(1, 257, dtype=torch.int32))
    tmp_dtype = torch.float32 if kv_code == KV_FP8_E4M3 else torch.float16
    ws = build_workspace(256, 1, 1, D, tmp_dtype)
    run_decode(cache, ws, partition_size=256, launch_num_partitions=1, kv_code=kv_code, v_scale=2.0,
               window_left=0)
    decode = decode_e4m3 if kv_code == KV_FP8_E4M3 else decode_e5m2
    expected = (2.0 * decode(torch.arange(256, dtype=torch.int32).to(torch.uint8))).to(tmp_dtype)
    torch.testing.assert_close(ws.tmp_out[:, 0, 0, 0], expected, rtol=0, atol=0, equal_nan=True)


def test_nan_key_poisons_its_partition_but_not_the_maximum():
    cache = build_paged_cache([50], H=1, H_kv=1, D=64, block_size=16, kv_code=KV_FP8_E4M3)
    physical = int(cache.block_table[0, 1])
    cache.k_cache[physical, 3, 0, 10] = 0x7F  # token 19
    ws = build_workspace(1, 1, 1, 64, torch.float32)
    out = run_decode(cache, ws, partition_size=256, launch_num_partitions=1, kv_code=KV_FP8_E4M3)
    logits = paged_qk_scores_reference(cache.q, cache.k_cache, cache.block_table, cache.seq_lens, 0.125, 256,
                                       KV_FP8_E4M3)[0, 0, 0, :50]
    assert math.isnan(logits[19].item())
    finite_max = logits[~torch.isnan(logits)].max().item()
    assert ws.max_logits[0, 0, 0].item() == pytest.approx(finite_max, rel=1e-5)
    assert math.isnan(ws.exp_sums[0, 0, 0].item())
    assert bool(torch.isnan(ws.tmp_out[0, 0, 0]).all()) and bool(torch.isnan(out).all())


# ---- launches ---------------------------------------------------------------------------------------------

def launched(kind):
    return [r for r in gpu_host_layer.launches() if kind in r["kernel"]]


@pytest.mark.parametrize("anchored", [False, True], ids=["plain", "anchored"])
def test_decode_launch_geometry_and_instances(anchored):
    cache = build_paged_cache([300, 20, 9], H=4, H_kv=2, D=80, block_size=16)
    ws = build_workspace(5, 4, 6, 80)
    anchor_lens = torch.tensor([4, 0, 2], dtype=torch.int32) if anchored else None
    gpu_host_layer.clear_launches()
    run_decode(cache, ws, partition_size=512, launch_num_partitions=5, kv_code=KV_FP16, anchor_lens=anchor_lens,
               anchored_window=16 if anchored else 0)
    (partition,) = launched("decode_partition_kernel")
    (reduce,) = launched("decode_reduce_kernel")
    flag = "true" if anchored else "false"
    assert f"flash_attention_decode_partition_kernel<80, 512, 0, 0, {flag}, __half, false>" in partition["kernel"]
    assert (partition["grid"], partition["block"], partition["smem"]) == ((3, 4, 5), (256, 1, 1), 0)
    assert "flash_attention_decode_reduce_kernel<80, 512, 0, __half>" in reduce["kernel"]
    assert (reduce["grid"], reduce["block"], reduce["smem"]) == ((3, 4, 1), (256, 1, 1), 8 * 5)
    assert gpu_host_layer.launches().index(partition) < gpu_host_layer.launches().index(reduce)


def test_qk_scores_launch_geometry():
    cache = build_paged_cache([5, 6], H=3, H_kv=1, D=112, block_size=16, max_blocks=17, kv_code=KV_FP8_E5M2)
    gpu_host_layer.clear_launches()
    scores = run_qk_scores(cache, partition_size=256, kv_code=KV_FP8_E5M2)
    assert scores.shape == (2, 3, 2, 256)  # 16 * 17 = 272 tokens need two partitions of 256
    (record,) = launched("decode_qk_scores_kernel")
    assert "flash_attention_decode_qk_scores_kernel<112, 256, 2>" in record["kernel"]
    assert (record["grid"], record["block"], record["smem"]) == ((2, 3, 2), (256, 1, 1), 0)


# ---- lengths and block ids that point outside the cache ---------------------------------------------------

def test_seq_len_beyond_block_table_capacity_is_clamped():
    # 20 blocks of 16 tokens: a row addresses 320 tokens, whatever seq_lens says.
    lens = [320 + 1, 5000, 2**31 - 1]
    cache = build_paged_cache([320, 320, 320], H=2, H_kv=1, D=64, block_size=16, max_blocks=20)
    cache.seq_lens = torch.tensor(lens, dtype=torch.int32)
    ws = build_workspace(3, 2, 4, 64)
    out = run_decode(cache, ws, partition_size=256, launch_num_partitions=4, kv_code=KV_FP16)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      1.0 / 8.0)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    # Partitions 0 and 1 cover the 320 addressable tokens; 2 and 3 are never written.
    partials = paged_decode_partials(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                     1.0 / 8.0, 256, 4)
    assert sorted({p for (_, _, p) in partials}) == [0, 1]
    check_workspace(ws, partials, 1.0)

    scores = run_qk_scores(cache, partition_size=256, kv_code=KV_FP16)
    expected_scores = paged_qk_scores_reference(cache.q, cache.k_cache, cache.block_table, cache.seq_lens, 0.125,
                                                256)
    torch.testing.assert_close(scores.double(), expected_scores, rtol=1e-5, atol=1e-4)


BAD_BLOCK_IDS = [-1, "num_blocks", 2**31 - 1, -(2**31)]


@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E4M3], ids=["fp16", "e4m3"])
def test_block_ids_outside_cache_are_masked_not_read(kv_code):
    cache = build_paged_cache([100, 40, 33], H=2, H_kv=1, D=64, block_size=16, kv_code=kv_code, spare_blocks=0)
    num_blocks = cache.k_cache.shape[0]
    bad = [num_blocks if x == "num_blocks" else x for x in BAD_BLOCK_IDS]
    # Sequence 0: two bad blocks among good ones; sequence 1: every block bad; sequence 2: its last
    # (partly filled) block bad.
    cache.block_table[0, 1] = bad[0]
    cache.block_table[0, 4] = bad[1]
    cache.block_table[1, :3] = torch.tensor([bad[2], bad[3], bad[0]], dtype=torch.int32)
    cache.block_table[2, 2] = bad[1]
    ws = build_workspace(3, 2, 1, 64, torch.float32 if kv_code else torch.float16)
    out = run_decode(cache, ws, partition_size=256, launch_num_partitions=1, kv_code=kv_code)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      1.0 / 8.0, kv_code)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    assert bool((out[1] == 0).all()), "a sequence without readable tokens must give a zero row"
    partials = paged_decode_partials(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                     1.0 / 8.0, 256, 1, kv_code)
    check_workspace(ws, partials, 1.0)

    scores = run_qk_scores(cache, partition_size=256, kv_code=kv_code)
    expected_scores = paged_qk_scores_reference(cache.q, cache.k_cache, cache.block_table, cache.seq_lens, 0.125,
                                                256, kv_code)
    assert torch.equal(scores[1, :, 0, :40], torch.full((2, 40), float32_value(MASKED_SCORE)))
    torch.testing.assert_close(scores.double(), expected_scores, rtol=1e-5, atol=1e-4)


POISON = {KV_FP16: (float("nan"), float("inf")), KV_FP8_E4M3: (0x7F, 0xFF), KV_FP8_E5M2: (0x7F, 0x7C)}


@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2], ids=["fp16", "e4m3", "e5m2"])
def test_the_row_read_in_place_of_a_block_outside_the_cache_never_reaches_a_result(kv_code):
    # Tokens of a block outside the cache are read from block 0 instead (no load waits behind a
    # branch) and discarded: block 0 here holds no sequence's tokens but NaN keys and infinite
    # (or NaN) values, which must not show anywhere.
    cache = build_paged_cache([300, 100, 37], H=4, H_kv=2, D=128, block_size=16, kv_code=kv_code, spare_blocks=1)
    used = set(cache.block_table.flatten().tolist())
    spare = next(b for b in range(cache.k_cache.shape[0]) if b not in used)
    for tensor in (cache.k_cache, cache.v_cache):
        tensor[[0, spare]] = tensor[[spare, 0]].clone()
    cache.block_table[cache.block_table == 0] = spare
    key_poison, value_poison = POISON[kv_code]
    cache.k_cache[0] = key_poison
    cache.v_cache[0] = value_poison
    num_blocks = cache.k_cache.shape[0]
    cache.block_table[0, 3] = -1
    cache.block_table[0, 17] = num_blocks
    cache.block_table[1, :] = 2**31 - 1
    cache.block_table[2, 1] = -(2**31)
    ws = build_workspace(3, 4, 2, 128, torch.float32 if kv_code == KV_FP8_E4M3 else torch.float16)
    out = run_decode(cache, ws, partition_size=256, launch_num_partitions=2, kv_code=kv_code)
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      1.0 / math.sqrt(128), kv_code)
    assert bool(torch.isfinite(out).all())
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    partials = paged_decode_partials(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                     1.0 / math.sqrt(128), 256, 2, kv_code)
    check_workspace(ws, partials, 1.0)


def test_block_table_without_columns_treats_every_sequence_as_empty():
    cache = build_paged_cache([10, 0], H=1, H_kv=1, D=64, block_size=16)
    cache.block_table = torch.zeros(2, 0, dtype=torch.int32)
    ws = build_workspace(2, 1, 1, 64)
    out = torch.full((2, 1, 64), 3.0, dtype=torch.float16)
    run_decode(cache, ws, partition_size=256, launch_num_partitions=1, kv_code=KV_FP16, out=out)
    assert bool((out == 0).all())
    check_workspace(ws, {}, 1.0)

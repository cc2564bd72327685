"""A short run of the operators of every deliverable, on the host build, each against its reference.

    .venv/bin/python examples/demo.py          (after scripts/build.sh host; scripts/demo.sh does all)
"""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / os.environ.get("GPU_DEMO_BUILD", "host")
sys.path.insert(0, str(BUILD))
sys.path.insert(0, str(ROOT / "tests" / "tavrin"))
sys.path.insert(0, str(ROOT / "tests" / "calvor"))
sys.path.append(str(ROOT / "tests" / "fennix"))
sys.path.insert(0, str(ROOT / "tests" / "ostrane"))
sys.path.insert(0, str(ROOT / "tests" / "quessel"))
sys.path.insert(0, str(ROOT / "tests" / "brannock"))

import torch  # noqa: E402

import fennix  # noqa: E402
import gdn_fixtures as gdn  # noqa: E402
import gdn_reference as gdn_ref  # noqa: E402
import ostrane  # noqa: E402
import quessel  # noqa: E402
import tavrin  # noqa: E402
from gather_reference import gather_reference  # noqa: E402
from ostrane_reference import attention_reference, random_inputs  # noqa: E402
from reference import (KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, MASKED_SCORE, dense_attention_reference,  # noqa: E402
                       dense_scores, dense_visible_keys, float32_value, fp8_expansion_reference,
                       paged_decode_reference, paged_prefill_reference, paged_qk_scores_reference)

KV_NAMES = {KV_FP16: "auto", KV_FP8_E4M3: "fp8_e4m3", KV_FP8_E5M2: "fp8_e5m2"}


def report(name, got, expected):
    err = (got.double() - expected).abs().max().item() if got.numel() else 0.0
    print(f"  {name:<44s} shape {tuple(got.shape)!s:<18s} max |error| vs FP64 reference = {err:.2e}")


def paged_cache(seq_lens, H, H_kv, D, block_size, kv_code, generator):
    blocks_per_seq = max(-(-n // block_size) for n in seq_lens)
    num_blocks = blocks_per_seq * len(seq_lens) + 1
    shape = (num_blocks, block_size, H_kv, D)
    k = torch.randn(shape, generator=generator)
    v = torch.randn(shape, generator=generator)
    if kv_code == KV_FP16:
        k, v = k.half(), v.half()
    else:
        fp8 = torch.float8_e4m3fn if kv_code == KV_FP8_E4M3 else torch.float8_e5m2
        k, v = k.to(fp8).view(torch.uint8), v.to(fp8).view(torch.uint8)
    table = torch.randperm(num_blocks, generator=generator)[: len(seq_lens) * blocks_per_seq]
    block_table = table.view(len(seq_lens), blocks_per_seq).to(torch.int32).contiguous()
    return k, v, block_table, torch.tensor(seq_lens, dtype=torch.int32)


def demo_decode():
    print("tavrin.decode_paged_fwd: single-token decode over a paged cache (split-K partitions + reduce)")
    g = torch.Generator().manual_seed(0)
    B, H, H_kv, D, block_size, partition = 3, 8, 2, 128, 16, 256
    seq_lens = [1, 300, 700]
    for kv_code in (KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2):
        k, v, block_table, lens = paged_cache(seq_lens, H, H_kv, D, block_size, kv_code, g)
        q = torch.randn(B, H, D, generator=g).half()
        P = -(-max(seq_lens) // partition)
        tmp_out = torch.empty(B, H, P, D, dtype=torch.float16)
        max_logits = torch.empty(B, H, P)
        exp_sums = torch.empty(B, H, P)
        active = torch.tensor([P], dtype=torch.int32)
        scale, k_scale, v_scale = D ** -0.5, 0.5, 2.0
        if kv_code == KV_FP16:
            k_scale = v_scale = 1.0
        out = tavrin.decode_paged_fwd(q, k, v, None, block_table, lens, tmp_out, max_logits, exp_sums, active,
                                      scale, partition, P, KV_NAMES[kv_code], k_scale, v_scale, -1, -1, None, 0)
        expected = paged_decode_reference(q, k, v, block_table, lens, scale, kv_code, k_scale, v_scale)
        report(f"{KV_NAMES[kv_code]} cache, lengths {seq_lens}", out, expected)


def xqa_case(seq_lens, H_kv, block_size, kv_code, partition, generator, tmp_dtype=torch.float16):
    k, v, block_table, lens = paged_cache(seq_lens, 6 * H_kv, H_kv, 256, block_size, kv_code, generator)
    q = torch.randn(len(seq_lens), 6 * H_kv, 256, generator=generator).half()
    P = -(-max(seq_lens) // partition)
    B, H = q.shape[:2]
    workspace = (torch.empty(B, H, P, 256, dtype=tmp_dtype), torch.empty(B, H, P), torch.empty(B, H, P),
                 torch.tensor([P], dtype=torch.int32))
    return q, k, v, block_table, lens, P, workspace


def demo_xqa():
    print("tavrin.decode_paged_xqa_fwd: grouped-query decode on tensor cores (6 query heads per KV head, D 256)")
    g = torch.Generator().manual_seed(3)
    # Thresholds lowered so that short sequences reach every range of the multi-kernel schedules.
    os.environ.update({"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN": "300",
                       "TAVRIN_XQA_G6_P1024_SAWTOOTH_P256_LONG_SEQ_LEN": "500",
                       "TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN": "700",
                       "TAVRIN_XQA_E5M2_P1024_BEGIN": "600", "TAVRIN_DECODE_FP8_XQA_MIN_SEQ_LEN": "300",
                       "TAVRIN_XQA_E4M3_G6_P256_BEGIN": "100", "TAVRIN_XQA_E4M3_G6_P512_BEGIN": "200",
                       "TAVRIN_XQA_E4M3_G6_P896_BEGIN": "300", "TAVRIN_XQA_E4M3_G6_P1664_BEGIN": "500"})
    cases = [
        ("fp16, 3 sequences, generic", [1, 300, 700], 2, 16, KV_FP16, 256, 700),
        ("fp16, 1 sequence, page 784, sawtooth", [420], 1, 784, KV_FP16, 256, 420),
        ("e5m2, 8 sequences, dual-CTA + split-reduce", [5, 300, 40, 90, 257, 600, 1, 33], 1, 16, KV_FP8_E5M2, 256,
         20000),
        ("e4m3, 1 sequence, wave partitions", [450], 1, 256, KV_FP8_E4M3, 64, 450),
        ("e4m3, 4 sequences, page 800, partition 128", [700, 10, 300, 801], 1, 800, KV_FP8_E4M3, 128, 700),
    ]
    for name, seq_lens, H_kv, block_size, kv_code, partition, max_seq_len in cases:
        tmp_dtype = torch.float32 if kv_code == KV_FP8_E4M3 else torch.float16
        q, k, v, block_table, lens, P, (tmp, ml, es, active) = xqa_case(seq_lens, H_kv, block_size, kv_code,
                                                                          partition, g, tmp_dtype)
        k_scale, v_scale = (1.0, 1.0) if kv_code == KV_FP16 else (0.5, 2.0)
        out = tavrin.decode_paged_xqa_fwd(q, k, v, None, block_table, lens, tmp, ml, es, active, 0.0625, partition,
                                          P, KV_NAMES[kv_code], k_scale, v_scale, -1, -1, max_seq_len)
        expected = paged_decode_reference(q, k, v, block_table, lens, 0.0625, kv_code, k_scale, v_scale)
        report(name, out, expected)

    print("tavrin.decode_paged_xqa_staged_fwd: the same decode as a QK pass and a PV pass (fp16, partition 256)")
    q, k, v, block_table, lens, P, (tmp, ml, es, active) = xqa_case([1, 129, 300, 700], 2, 16, KV_FP16, 256, g)
    rescales = torch.empty(ml.shape)
    out = tavrin.decode_paged_xqa_staged_fwd(q, k, v, None, block_table, lens, tmp, ml, es, rescales, active, 0.0625,
                                             256, P, "auto", 1.0, 1.0, -1, -1)
    report("fp16, 4 sequences, 2 KV heads", out, paged_decode_reference(q, k, v, block_table, lens, 0.0625))


def demo_qk_scores():
    print("tavrin.decode_qk_scores_fwd: pre-softmax scores of a decode step, by partition")
    g = torch.Generator().manual_seed(1)
    B, H, H_kv, D, block_size, partition = 2, 4, 4, 64, 16, 256
    seq_lens = [5, 400]
    for kv_code in (KV_FP16, KV_FP8_E5M2):
        k, _, block_table, lens = paged_cache(seq_lens, H, H_kv, D, block_size, kv_code, g)
        q = torch.randn(B, H, D, generator=g).half()
        k_scale = 1.0 if kv_code == KV_FP16 else 0.25
        scores = tavrin.decode_qk_scores_fwd(q, k, block_table, lens, 0.125, partition, KV_NAMES[kv_code], k_scale)
        expected = paged_qk_scores_reference(q, k, block_table, lens, 0.125, partition, kv_code, k_scale)
        report(f"{KV_NAMES[kv_code]} cache, lengths {seq_lens}", scores, expected)


def demo_dense():
    print("tavrin.fwd / bwd / qk_scores_fwd: dense attention [batch, heads, sequence, head_dim], one training step")
    g = torch.Generator().manual_seed(2)
    # The backward pass aligns query row i with key i; with the causal mask that is the forward pass's mask
    # when Sq >= Sk, so the causal steps use as many keys as queries.
    for D, causal, Sq, Sk in ((64, True, 96, 96), (128, False, 96, 160), (256, True, 80, 80)):
        q, dout = (torch.randn(1, 4, Sq, D, generator=g).half() for _ in range(2))
        k, v = (torch.randn(1, 4, Sk, D, generator=g).half() for _ in range(2))
        scale = D ** -0.5
        out, lse, _, _ = tavrin.fwd(q, k, v, None, None, 0.0, scale, causal, -1, -1, 0.0, False, None)
        dq, dk, dv, _ = tavrin.bwd(dout, q, k, v, out, lse, None, None, None, None, 0.0, scale, causal, -1, -1, 0.0,
                                   False, None, None)
        scores = tavrin.qk_scores_fwd(q, k, scale, causal)

        q64, k64, v64 = (t.double().requires_grad_() for t in (q, k, v))
        expected_out, expected_lse = dense_attention_reference(q64, k64, v64, scale, causal)
        expected_out.backward(dout.double())
        visible = dense_visible_keys(Sq, Sk, causal)
        expected_scores = torch.where(visible, dense_scores(q, k, scale), float32_value(MASKED_SCORE))
        label = f"D={D} {'causal' if causal else 'full'} Sq={Sq} Sk={Sk}"
        report(f"fwd out, {label}", out, expected_out.detach())
        report(f"fwd softmax_lse, {label}", lse, expected_lse.detach())
        for name, got, want in (("dq", dq, q64.grad), ("dk", dk, k64.grad), ("dv", dv, v64.grad)):
            report(f"bwd {name}, {label}", got, want)
        report(f"qk_scores_fwd, {label}", scores, expected_scores)


def demo_prefill():
    print("tavrin.prefill_paged_fwd: prefill of the last M tokens of each sequence over a paged cache")
    g = torch.Generator().manual_seed(2)
    seq_lens = [20, 150]
    for D, block_size, M, kv_code in ((128, 16, 20, KV_FP16), (64, 16, 24, KV_FP8_E4M3), (32, 8, 16, KV_FP8_E5M2),
                                      (256, 32, 40, KV_FP16), (256, 784, 40, KV_FP16)):
        H, H_kv = 4, 2
        k, v, block_table, lens = paged_cache(seq_lens, H, H_kv, D, block_size, kv_code, g)
        q = torch.randn(len(seq_lens), H, M, D, generator=g).half()
        scale, k_scale, v_scale = D ** -0.5, 0.5, 2.0
        if kv_code == KV_FP16:
            k_scale = v_scale = 1.0
        out = tavrin.prefill_paged_fwd(q, k, v, None, block_table, lens, scale, KV_NAMES[kv_code], k_scale, v_scale,
                                       True, -1, -1, None, 0)
        expected, _ = paged_prefill_reference(q, k, v, block_table, lens, scale, kv_code, k_scale, v_scale)
        report(f"{KV_NAMES[kv_code]} cache, D {D}, page {block_size}, M {M}", out, expected)
    print("tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd: fixed page-784 D256 causal prefill")
    k, v, block_table, lens = paged_cache([900, 40], 2, 1, 256, 784, KV_FP16, g)
    q = torch.randn(2, 2, 40, 256, generator=g).half()
    out, lse = tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(q, k, v, None, None, block_table, lens, 0.0625)
    expected, expected_lse = paged_prefill_reference(q, k, v, block_table, lens, 0.0625)
    report("fp16 cache, lengths [900, 40], output", out, expected)
    report("fp16 cache, lengths [900, 40], log-sum-exp", lse, expected_lse)


def demo_prefill_variants():
    g = torch.Generator().manual_seed(3)
    print("tavrin.prefill_paged_splitkv_fwd: D256 prefill with the keys split into ranges, merged per row")
    seq_lens, M = [700, 260], 24
    for kv_code, split_tokens in ((KV_FP16, 256), (KV_FP8_E5M2, 128)):
        k, v, block_table, lens = paged_cache(seq_lens, 4, 2, 256, 16, kv_code, g)
        q = torch.randn(len(seq_lens), 4, M, 256, generator=g).half()
        k_scale, v_scale = (1.0, 1.0) if kv_code == KV_FP16 else (0.5, 2.0)
        out = tavrin.prefill_paged_splitkv_fwd(q, k, v, None, block_table, lens, 0.0625, KV_NAMES[kv_code], k_scale,
                                               v_scale, True, -1, -1, split_tokens, max(seq_lens))
        expected, _ = paged_prefill_reference(q, k, v, block_table, lens, 0.0625, kv_code, k_scale, v_scale)
        report(f"{KV_NAMES[kv_code]} cache, {split_tokens} keys per split", out, expected)

    print("tavrin.prefill_paged_bfla_fwd: D256 causal prefill skipping the key tiles a block mask switches off")
    n, M = 64, 64
    k, v, block_table, lens = paged_cache([320], 2, 1, 256, 32, KV_FP16, g)
    q = torch.randn(1, 2, M, 256, generator=g).half()
    mask = torch.ones(1, 1, M // n, 5, dtype=torch.int32)
    mask[0, 0, 0, 1:3] = 0
    out = tavrin.prefill_paged_bfla_fwd(q, k, v, None, block_table, lens, mask, n, 0.0625, "auto", 1.0, 1.0, True,
                                        -1, -1)
    expected, _ = paged_prefill_reference(q, k, v, block_table, lens, 0.0625, tiles=(16, 128),
                                          keep_tile=lambda b, h, q_row0, k0: bool(mask[b, h, q_row0 // n, k0 // n]))
    report("fp16 cache, keys 64-191 switched off", out, expected)

    print("tavrin.decode_paged_wmma_fwd: one decode step through the prefill kernels")
    for D, kv_code in ((128, KV_FP16), (256, KV_FP8_E4M3)):
        k, v, block_table, lens = paged_cache([1, 300, 77], 4, 2, D, 16, kv_code, g)
        q = torch.randn(3, 4, D, generator=g).half()
        k_scale, v_scale = (1.0, 1.0) if kv_code == KV_FP16 else (0.5, 2.0)
        out = tavrin.decode_paged_wmma_fwd(q, k, v, None, block_table, lens, D ** -0.5, KV_NAMES[kv_code], k_scale,
                                           v_scale)
        expected = paged_decode_reference(q, k, v, block_table, lens, D ** -0.5, kv_code, k_scale, v_scale)
        report(f"{KV_NAMES[kv_code]} cache, D {D}, lengths [1, 300, 77]", out, expected)

    print("tavrin.prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd: the fixed page-784 path split three ways")
    actual_n, M = 1000, 40
    k, v, block_table, lens = paged_cache([actual_n], 2, 1, 256, 784, KV_FP16, g)
    q = torch.randn(1, 2, M, 256, generator=g).half()
    workspaces = (torch.empty(1, 2, 3, M, 256), torch.empty(1, 2, 3, M), torch.empty(1, 2, 3, M))
    out, lse = tavrin.prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd(q, k, v, None, None, *workspaces,
                                                                             block_table, actual_n, 0.0625)
    expected, expected_lse = paged_prefill_reference(q, k, v, block_table, lens, 0.0625)
    report(f"fp16 cache, actual_n {actual_n}, output", out, expected)
    report(f"fp16 cache, actual_n {actual_n}, log-sum-exp", lse, expected_lse)

    print("tavrin.fp8_e4m3_paged_kv_to_fp16 / fp8_e5m2_paged_kv_to_fp16: FP8 pages of 16 into FP16 pages of 64")
    for kv_code, operator in ((KV_FP8_E4M3, tavrin.fp8_e4m3_paged_kv_to_fp16),
                              (KV_FP8_E5M2, tavrin.fp8_e5m2_paged_kv_to_fp16)):
        k, v, block_table, lens = paged_cache([100, 37], 2, 2, 64, 16, kv_code, g)
        k_out = torch.zeros(2 * 2, 64, 2, 64, dtype=torch.float16)
        v_out = torch.zeros_like(k_out)
        expected_k, expected_v = fp8_expansion_reference(k, v, block_table, lens, k_out, v_out, kv_code, 0.5, 2.0)
        operator(k, v, block_table, lens, k_out, v_out, 0.5, 2.0)
        report(f"{KV_NAMES[kv_code]} cache, lengths [100, 37], keys", k_out, expected_k.double())
        report(f"{KV_NAMES[kv_code]} cache, lengths [100, 37], values", v_out, expected_v.double())


def demo_turboquant():
    from turboquant_fixtures import build_turboquant_cache, build_workspace, run_turboquant
    from turboquant_reference import turboquant_attention

    print("tavrin.decode_turboquant_paged_fwd: decode over a cache of TurboQuant codes (split-K partitions + reduce)")
    seq_lens = [1, 300, 700]
    for D, mse_bits, value_bits, renormalize in ((128, 3, 3, False), (128, 4, 3, True), (256, 3, 4, True)):
        cache = build_turboquant_cache(seq_lens, H=8, H_kv=2, D=D, block_size=16, mse_bits=mse_bits,
                                       value_bits=value_bits, seed=D + mse_bits)
        ws = build_workspace(len(seq_lens), 8, 4, D)
        out = run_turboquant(tavrin, cache, ws, D ** -0.5, 256, renormalize)
        expected = turboquant_attention(cache, D ** -0.5, 4, 256, renormalize)
        label = f"D {D}, {mse_bits}/{value_bits}-bit key/value codes{', renormalised' if renormalize else ''}"
        report(label, out, expected)


def demo_grouped():
    """Grouped verification of draft tokens, the E4M3 FP32-partials path and page4 sparse decode."""
    import grouped_fixtures as gf

    print("tavrin.grouped_verify_paged_fwd: exact verification of draft tokens (partial splits + combine)")
    for query, seq_lens, kv_code in [(12, [900], KV_FP8_E5M2), (8, [300, 64], KV_FP8_E5M2), (8, [500], KV_FP8_E4M3)]:
        cache = gf.build_grouped_cache(seq_lens, query, page=16, kv_code=kv_code, seed=query)
        batch, qtile = len(seq_lens), 8 if query <= 8 else 16
        lead = () if batch == 1 else (batch,)
        partial_out = torch.empty(*lead, 640 // qtile, qtile, 6, 256, dtype=torch.float16)
        partial_lse = torch.empty(*lead, 640 // qtile, qtile, 6)
        out = tavrin.grouped_verify_paged_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table,
                                              cache.seq_lens, partial_out, partial_lse, 0.0625, KV_NAMES[kv_code],
                                              0.5, 2.0, True)
        expected, _ = gf.grouped_verify_reference(cache, query, 0.0625, kv_code, 0.5, 2.0)
        report(f"{KV_NAMES[kv_code]}, {query} drafts, lengths {seq_lens}", out, expected)

    print("tavrin.grouped_e4m3_fp32_paged_fwd: E4M3 rows with their own key counts, FP32 partials")
    g = torch.Generator().manual_seed(5)
    lens = [700, 1, 0, 350, 512, 64]
    k = gf.cache_codes((48, 16, 2, 256), KV_FP8_E4M3, g)
    v = gf.cache_codes((48, 16, 2, 256), KV_FP8_E4M3, g)
    block_table = torch.randperm(48, generator=g)[:44].to(torch.int32).view(1, 44)
    q = torch.randn(6, 12, 256, generator=g).half()
    query_lens = torch.tensor(lens, dtype=torch.int32)
    out = torch.empty_like(q)
    tavrin.grouped_e4m3_fp32_paged_fwd(q, k, v, out, block_table, query_lens, torch.empty(80, 8, 6, 256),
                                       torch.empty(80, 8, 6, 2), 0.0625, 0.5, 2.0)
    expected = gf.row_lengths_reference(q, k, v, block_table, query_lens, 0.0625, 0.5, 2.0)
    report("2 KV heads, 6 rows of 0 to 700 keys", out, expected)

    print("tavrin.grouped_sparse_page4_plan_fwd + grouped_sparse_page4_fwd: planned QSA page4 decode")
    num_blocks, page_size = 40, 16
    k = gf.cache_codes((num_blocks, page_size, 1, 256), KV_FP8_E4M3, g)
    v = gf.cache_codes((num_blocks, page_size, 1, 256), KV_FP8_E4M3, g)
    block_table = torch.randperm(num_blocks, generator=g)[:36].to(torch.int32).view(2, 18)
    lengths = torch.tensor([280, 200], dtype=torch.int32)
    indices = torch.full((8, gf.PLAN_COLUMNS), -1, dtype=torch.int32)
    request = torch.tensor([0, 1] * 4, dtype=torch.int32)
    position = torch.tensor([279, 199, 150, 120, 90, 60, 30, 0], dtype=torch.int64)
    for x in range(8):
        chosen = torch.randperm(int(lengths[request[x]]), generator=g)[:120].sort().values
        indices[x, :120] = chosen.to(torch.int32)
    block_ids = torch.empty(1, 4160, dtype=torch.int32)
    masks = torch.empty(1, 4160, dtype=torch.uint32)
    group_lens = torch.empty(1, dtype=torch.int32)
    tavrin.grouped_sparse_page4_plan_fwd(indices, block_table, request, position, lengths, block_ids, masks,
                                         group_lens, page_size, page_size // 4, num_blocks)
    k4, v4 = k.view(-1, 4, 1, 256), v.view(-1, 4, 1, 256)
    q = torch.randn(8, 6, 256, generator=g).half()
    lse = torch.empty(8, 6)
    out = tavrin.grouped_sparse_page4_fwd(q, k4, v4, None, block_ids, masks, group_lens, lse, 0.0625, "fp8", 0.5, 2.0)
    expected, expected_lse = gf.page4_decode_reference(q, k4, v4, block_ids, masks.to(torch.int64), group_lens,
                                                       0.0625, KV_FP8_E4M3, 0.5, 2.0)
    report(f"8 rows, {int(group_lens[0]) // 4} page4 entries, output", out, expected)
    report("8 rows, log-sum-exp", lse, expected_lse)


def demo_pomrel():
    print("pomrel: exact reduce-scatter across four rank processes (IPC buffers exchanged as bytes)")
    sys.path.insert(0, str(ROOT / "tests" / "pomrel"))
    from pomrel_peers import PeerGroup
    from pomrel_reference import expected_output, random_codes, random_inputs, same_bits

    n, epoch = 5000, 1
    g = torch.Generator().manual_seed(0)
    inputs = random_inputs(g, n)
    codes = [random_codes(g, n) for _ in range(4)]
    group = PeerGroup(16 * n)
    try:
        replies = group.ask_all([("run", inputs[r].numpy().tobytes(), codes[r].numpy().tobytes(), n, epoch)
                                 for r in range(4)])
    finally:
        group.close()
    for rank, (output_bytes, flag_words, _) in enumerate(replies):
        out = torch.frombuffer(bytearray(output_bytes), dtype=torch.float32)
        exact = int(same_bits(out, expected_output(inputs, codes[rank], rank)).sum())
        print(f"  rank {rank}: {exact} of {n} elements bit-identical to the summation-tree table, "
              f"{sum(w == epoch for w in flag_words)} of 640 flag words at the epoch")


def demo_sampling():
    """calvor's three _C operators against full-vocabulary sampling from the same generator state."""
    import gpu_host_layer
    from sampling_reference import full_vocabulary_draw, virtual_launch

    torch.ops.load_library(str(BUILD / "calvor.so"))
    ops = torch.ops._C
    print("calvor (_C operators): top-20 sampling with top-p and Philox noise, 5 calls each, against "
          "full-vocabulary sampling")
    g = torch.Generator().manual_seed(7)
    vocab, chunk, top_p = 32000, 8000, 0.9
    logits = torch.rand(vocab, generator=g) * -10 - 30  # the tail outside the candidates
    ids = torch.randperm(vocab, generator=g)[:20]
    logits[ids] = torch.randn(20, generator=g) * 1.5
    values = logits[ids].contiguous()
    local = torch.randint(0, chunk, (vocab // chunk, 20), generator=g)
    positions = torch.empty(20, dtype=torch.int64)
    for n, token in enumerate(ids.tolist()):  # candidate n at slot n of its chunk's row
        local[token // chunk, n] = token % chunk
        positions[n] = token // chunk * 20 + n
    total_threads = virtual_launch(vocab)[1]
    generator = torch.Generator().manual_seed(2024)
    for name in ("sm70_sample_sorted_top20_philox_out", "sm70_sample_sorted_top20_philox_token_out",
                 "sm70_sample_chunked_top20_philox_token_out"):
        got, expected, prob_error = [], [], 0.0
        for _ in range(5):
            state = (generator.initial_seed(), gpu_host_layer.philox_offset(generator))
            token_ref, order, probs_ref, _ = full_vocabulary_draw(logits.numpy(), top_p, *state, total_threads)
            token = torch.empty(1, dtype=torch.int64)
            sparse_ids, sparse_probs = torch.empty(20, dtype=torch.int64), torch.empty(20)
            if name.endswith("philox_out"):
                ops.sm70_sample_sorted_top20_philox_out(token, sparse_ids, sparse_probs, values, ids, generator, vocab,
                                                        top_p)
                assert sparse_ids.tolist() == order[:20].tolist()
                error = (sparse_probs.double() - torch.from_numpy(probs_ref[:20])).abs().max()
                prob_error = max(prob_error, float(error))
            elif "sorted" in name:
                ops.sm70_sample_sorted_top20_philox_token_out(token, values, ids, generator, vocab, top_p)
            else:
                ops.sm70_sample_chunked_top20_philox_token_out(token, values, local, positions, generator, vocab, top_p,
                                                               chunk)
            got.append(token.item())
            expected.append(token_ref)
        verdict = "equal" if got == expected else "DIFFERENT"
        extra = f"; max |prob error| {prob_error:.1e}" if name.endswith("philox_out") else ""
        print(f"  {name:<44s} tokens {got} vs reference {expected}: {verdict}{extra}")


def demo_gather():
    print("fennix.paged_to_contiguous, paged_kv_to_contiguous: a paged FP16 cache gathered into packed rows")
    g = torch.Generator().manual_seed(8)
    seq_lens = [5, 0, 37, 16]
    k, v, block_table, lens = paged_cache(seq_lens, 8, 2, 128, 16, KV_FP16, g)
    out = fennix.paged_to_contiguous(k, block_table, lens)
    report(f"one cache, lengths {seq_lens}", out, gather_reference(k, block_table, lens).double())
    # The values as a view with heads and slots swapped in memory: read through its strides.
    v_strided = v.transpose(1, 2).contiguous().transpose(1, 2)
    keys, values = fennix.paged_kv_to_contiguous(k, v_strided, block_table, lens)
    report("K/V pair (V strided), keys", keys, gather_reference(k, block_table, lens).double())
    report("K/V pair (V strided), values", values, gather_reference(v, block_table, lens).double())


def demo_ostrane():
    print("ostrane.forward: non-causal D128 attention over [B, S, H, 128] on the WMMA kernel")
    for batch, seq_len, heads in ((1, 1, 2), (2, 193, 3)):
        q, k, v = random_inputs(batch, seq_len, heads, seed=seq_len)
        out = ostrane.forward(q, k, v, 0.25)
        report(f"B {batch}, S {seq_len}, H {heads}, scale 0.25", out, attention_reference(q, k, v, 0.25)[0])


def demo_gated_delta_rule():
    print("quessel: gated-delta-rule linear attention (forward, packed forward, pooled-state and draft-tree decode)")
    arguments = gdn.forward_arguments(B=2, T=16, Hq=2, Hv=4, act=torch.bfloat16, state_dtype=torch.float32)
    out, final = quessel.gdn_forward(*gdn.positional(arguments, gdn.FORWARD_ORDER))
    expected, expected_final = gdn_ref.gdn_forward_reference(*(arguments[n] for n in gdn.FORWARD_ORDER[:7]),
                                                             arguments["gate_is_linear"])
    report("gdn_forward bf16, 2 x 16 tokens, output", out, expected)
    report("gdn_forward final state", final, expected_final)
    arguments = gdn.varlen_arguments(lengths=(5, 0, 11), Hq=2, Hv=4, act=torch.float16, state_dtype=torch.float16)
    out, final = quessel.gdn_forward_vlk_varlen(*gdn.positional(arguments, gdn.VARLEN_ORDER))
    expected, expected_final = gdn_ref.varlen_reference(*(arguments[n] for n in gdn.VARLEN_ORDER[:8]),
                                                        arguments["gate_is_linear"])
    report("gdn_forward_vlk_varlen fp16, lengths 5,0,11", out, expected)
    report("gdn_forward_vlk_varlen final states", final, expected_final)
    arguments = gdn.decode_arguments(tokens=4, H=2, HV=4, slots=6, indices=[5, 0, -1, 2], act=torch.float16)
    expected, expected_pool = gdn_ref.global_state_reference(
        *(arguments[n] for n in gdn.DECODE_ORDER if n != "output"), 2)
    quessel.gdn_decode_mixed_qkv_global_state(*gdn.positional(arguments, gdn.DECODE_ORDER))
    report("gdn_decode_mixed_qkv_global_state, 4 tokens", arguments["output"], expected)
    report("  pool after the step", arguments["state"], expected_pool.double())
    arguments = gdn.ddtree_arguments(lengths=(4, 3), C=4, H=2, HV=4, slots=8, state_dtype=torch.bfloat16)
    arguments["parent_ids"] = torch.tensor([[-1, 0, 0, 1], [-1, 0, 1, 1]], dtype=torch.int32)
    expected, expected_pool = gdn_ref.ddtree_reference(*(arguments[n] for n in gdn.DDTREE_ORDER), 2)
    quessel.gdn_decode_mixed_qkv_ddtree_state(*gdn.positional(arguments, gdn.DDTREE_ORDER))
    report("gdn_decode_mixed_qkv_ddtree_state, two trees", arguments["output"], expected)
    report("  bf16 pool after the walk", arguments["state"], expected_pool.double())
    print(f"quessel.resolve_column_groups_per_block(1024, 16, 32) = {quessel.resolve_column_groups_per_block(1024, 16, 32)}")


def demo_brannock():
    import brannock
    import brannock_reference as br
    print("brannock: FP16 preparation, INT8 dequantisation, rotation, the two FP16 GEMMs, scaled row addition")
    g = torch.Generator().manual_seed(10)
    x = torch.randn(6, 300, generator=g) * torch.tensor([[1e-3], [1.0], [100.0], [2047.0], [3000.0], [1e6]])
    values, scales = brannock.prepare_fp16(x)
    expected, expected_scales = br.prepare_fp16_reference(x)
    print(f"  prepare_fp16 row scales {scales.flatten().tolist()} (rows of largest magnitude 1e-3 to 1e6)")
    report("prepare_fp16 values (reference: FP32 division)", values, expected.double())
    relative = ((values.double() * scales - x).abs().amax(dim=1) / x.abs().amax(dim=1)).max().item()
    print(f"  {'prepare_fp16 values x scales vs the input':<44s} largest error relative to the row maximum = "
          f"{relative:.2e}")
    weight = torch.randint(-128, 128, (64, 96), dtype=torch.int8, generator=g)
    scale = torch.rand(64, generator=g) / 64
    for name, w in (("row-major", weight), ("column-major", weight.t().contiguous().t())):
        report(f"dequantize, {name} [64, 96]", brannock.dequantize(w, scale), br.dequantize_reference(w, scale).double())
    r = torch.randn(4, 512, generator=g).half()
    report("rotate [4, 512] (reference: FP32 stages)", brannock.rotate(r), br.rotate_reference(r).double())
    report("rotate twice vs the input", brannock.rotate(brannock.rotate(r)), r.double())
    a, w = torch.randn(24, 80, generator=g).half(), torch.randn(40, 80, generator=g).half()
    report("gemm [24, 80] x [40, 80]^T, FP32 out", brannock.gemm(a, w, output_fp32=True), br.gemm_reference(a, w))
    report("gemm, FP16 out", brannock.gemm(a, w), br.gemm_reference(a, w))
    plan = brannock.ColumnMajorGemmPlan(0, 24, 40, 80, True)
    report(f"ColumnMajorGemmPlan (supported={plan.supported}).run", plan.run(a, br.column_major(w)),
           br.gemm_reference(a, w))
    out = torch.randn(24, 100, generator=g).half()
    delta = torch.randn(24, 40, generator=g)
    row_scales = torch.pow(2.0, torch.randint(0, 4, (24, 1), generator=g).float())
    expected = br.scaled_add_reference(out, delta, row_scales, 0.5, 30)
    brannock.scaled_add_(out, delta, row_scales, 0.5, offset=30)
    report("scaled_add_ into columns 30..69 of [24, 100]", out, expected.double())


def demo_noncausal():
    import dravik
    import skelvin
    sys.path.insert(0, str(ROOT / "tests"))
    from velk_reference import attention, block_sparse_mask, query_slots, random_operands

    print("dravik.forward: dense non-causal D128 attention over [batch, sequence, heads, 128]")
    q, k, v = random_operands(1, 200, 300, 2, seed=0)
    for query_tile, key_tile in ((64, 0), (128, 128)):
        out = dravik.forward(q, k, v, 0.09, key_tile=key_tile, query_tile=query_tile)
        report(f"200 x 300 tokens, 2 heads, tiles {query_tile} x {key_tile or 'auto'}", out, attention(q, k, v, 0.09))

    print("skelvin: tile q, k, v into 64-slot tiles, block-sparse attention, untile with the gated compressed rows")
    g = torch.Generator().manual_seed(1)
    tokens, heads = 150, 2
    q, k, v = random_operands(1, tokens, tokens, heads, seed=1)
    sizes = torch.tensor([60, 50, 40], dtype=torch.int32)  # tokens per tile; the rest is padding
    rows = torch.full((192,), -1, dtype=torch.int32)
    order = torch.randperm(tokens, generator=g).to(torch.int32)
    slot = torch.cat([torch.arange(n) + 64 * t for t, n in enumerate(sizes.tolist())])
    rows[slot] = order
    tiled = skelvin._velk_tile_qkv_prevalidated(q, k, v, rows, torch.empty(3, 1, 192, heads, 128, dtype=torch.float16))
    block_map = torch.rand(1, heads, 3, 3, generator=g) < 0.6
    block_map[..., 0] = True
    sparse = skelvin.forward(tiled[0], tiled[1], tiled[2], block_map, sizes, 0.09)
    expected = attention(tiled[0], tiled[1], tiled[2], 0.09, block_sparse_mask(block_map, sizes))
    expected = torch.where(query_slots(sizes).view(1, -1, 1, 1), expected, torch.zeros(()).double())
    report("3 tiles (60, 50, 40 tokens), 2 heads, sparse attention", sparse, expected)
    compressed = torch.randn(1, 3, heads, 128, generator=g).half()
    gate = torch.rand(1, tokens, heads, 128, generator=g).half()
    untile = torch.empty(tokens, dtype=torch.int32)
    untile[order.long()] = slot.to(torch.int32)
    out = skelvin._velk_gate_untile_prevalidated(sparse, compressed, gate, untile)
    t = untile.long()
    report("untiled, + compressed x gate (FP16)", out, (sparse[:, t] + compressed[:, t // 64] * gate).double())


def main():
    print(f"host build: {BUILD}")
    demo_dense()
    demo_decode()
    demo_xqa()
    demo_qk_scores()
    demo_prefill()
    demo_prefill_variants()
    demo_turboquant()
    demo_grouped()
    demo_pomrel()
    demo_sampling()
    demo_gather()
    demo_ostrane()
    demo_noncausal()
    demo_gated_delta_rule()
    demo_brannock()
    print(f"tavrin.tp2_e4m3_scalar_fast_version() = {tavrin.tp2_e4m3_scalar_fast_version()}, "
          f"launch count so far = {tavrin.tp2_e4m3_scalar_fast_launch_count()}")


if __name__ == "__main__":
    main()

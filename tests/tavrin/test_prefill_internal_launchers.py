"""Paged prefill launchers with arguments that prefill_paged_fwd never passes, reached through the
host-only module _tavrin_prefill_launchers_test, against the FP64 reference and the launch record:

- the variant selection with a block-sparse mask (one mask entry per CTA and key tile), and its
  anchored-window refusals;
- a launcher instance called directly: its own refusals, and anchors that are not anchored;
- the split-partial kernel instances: each split's unnormalised partial result over its tiles.
"""

import math

import _tavrin_prefill_launchers_test as launchers
import gpu_host_layer
import pytest
import torch

from paged_fixtures import build_paged_cache
from reference import KV_FP16, KV_FP8_E5M2, MASKED_SCORE, float32_value, paged_prefill_reference


def empty_outputs(cache):
    B, H, M, _ = cache.q.shape
    return torch.zeros_like(cache.q), torch.zeros(B, H, M)


def run_dispatch(cache, *, kv_code=KV_FP16, causal=True, window_left=-1, window_right=-1, mask=None, mask_block_n=0,
                 anchor_lens=None, anchored_window=0, scale=0.0625):
    out, lse = empty_outputs(cache)
    launchers.forward_paged(cache.q, cache.k_cache, cache.v_cache, out, lse, cache.block_table, cache.seq_lens, scale,
                            causal, 1.0, 1.0, window_left, window_right, kv_code, mask, mask_block_n, anchor_lens,
                            anchored_window)
    return out, lse


# ---- block-sparse mask ----------------------------------------------------------------------------

# (id, D, page size, M, seq_lens, mask tile, switches, (BM, BN) of the instance, instance)
MASK_CASES = [
    ("d64-tile-32", 64, 16, 100, [300, 129], 32, {}, (64, 128), "<64, false,"),
    ("d16-tile-8-smaller-than-bm", 16, 16, 40, [600], 8, {}, (16, 512), "<16, false,"),
    ("d256-low-smem-tile-64", 256, 32, 40, [260, 70], 64, {}, (16, 128), "<256, true, false, false, false,"),
    ("d256-page-784-mask-leaves-the-phase-path", 256, 784, 33, [400], 128, {}, (16, 128),
     "<256, true, false, false, false, false, true, 0, true, true, true, false>"),
]


@pytest.mark.parametrize("case", MASK_CASES, ids=lambda c: c[0])
def test_block_sparse_mask_skips_whole_tiles(case, prefill_env):
    _, D, block_size, M, seq_lens, n, env, tiles, instance = case
    for name, value in env.items():
        prefill_env.setenv(name, value)
    cache = build_paged_cache(seq_lens, H=2, H_kv=1, D=D, block_size=block_size, queries=M, seed=n)
    generator = torch.Generator().manual_seed(D)
    B = len(seq_lens)
    # [B, Hkv, query tiles, key tiles] with about a third of the entries 0; a padded layout so that
    # the kernel must use the strides.
    mask_full = (torch.rand(B, 1, -(-M // n), -(-max(seq_lens) // n) + 1, generator=generator) > 0.35).to(torch.int32)
    mask = mask_full[..., :-1]
    gpu_host_layer.clear_launches()
    out, _ = run_dispatch(cache, mask=mask, mask_block_n=n)
    (launch,) = gpu_host_layer.launches()
    assert instance in launch["kernel"]

    def keep(b, kv_head, q_row0, k0):
        return bool(mask[b, kv_head, q_row0 // n, k0 // n] != 0)

    expected, _ = paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                          0.0625, tiles=tiles, keep_tile=keep)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_mask_tile_size_below_one_means_no_mask():
    cache = build_paged_cache([90], H=1, H_kv=1, D=64, block_size=16, queries=20)
    zeros = torch.zeros(1, 1, 4, 4, dtype=torch.int32)
    masked, _ = run_dispatch(cache, mask=zeros, mask_block_n=0)
    plain, _ = run_dispatch(cache)
    assert torch.equal(masked, plain)


# ---- anchored-window refusals of the variant selection ------------------------------------------------

ANCHORS = torch.zeros(1, dtype=torch.int32)
DISPATCH_REFUSALS = [
    ("fp8-cache", dict(kv_code=KV_FP8_E5M2), "anchored decode window requires an fp16 KV cache"),
    ("non-causal", dict(causal=False), "anchored decode window requires causal attention"),
    ("left-window-0", dict(window_left=0), "anchored decode window cannot be combined with sliding-window attention"),
    ("right-window", dict(window_right=3), "anchored decode window cannot be combined with sliding-window attention"),
    ("mask", dict(mask=torch.ones(1, 1, 1, 1, dtype=torch.int32), mask_block_n=64),
     "anchored decode window cannot be combined with a block sparsity mask"),
    ("non-causal-before-mask", dict(causal=False, mask=torch.ones(1, 1, 1, 1, dtype=torch.int32), mask_block_n=64),
     "anchored decode window requires causal attention"),
]


@pytest.mark.parametrize("D", [64, 256])
@pytest.mark.parametrize("changes, message", [pytest.param(c, m, id=i) for i, c, m in DISPATCH_REFUSALS])
def test_dispatcher_refuses_anchored_combinations(D, changes, message):
    changes = dict(changes)
    kv_code = changes.pop("kv_code", KV_FP16)
    cache = build_paged_cache([40], H=1, H_kv=1, D=D, block_size=32, queries=40, kv_code=kv_code)
    with pytest.raises(RuntimeError) as error:
        run_dispatch(cache, kv_code=kv_code, anchor_lens=ANCHORS, anchored_window=4, **changes)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


# ---- a launcher instance called directly ------------------------------------------------------------

def run_launcher(cache, *, kv_code=KV_FP16, causal=True, anchor_lens=None, anchored_window=0):
    out, lse = empty_outputs(cache)
    launchers.forward_paged_generic_launcher(cache.q, cache.k_cache, cache.v_cache, out, lse, cache.block_table,
                                             cache.seq_lens, 0.0625, causal, 1.0, 1.0, kv_code, anchor_lens,
                                             anchored_window)
    return out, lse


@pytest.mark.parametrize("kv_code, causal, message", [
    (KV_FP16, False, "anchored decode window requires causal attention"),
    (KV_FP8_E5M2, False, "anchored decode window requires causal attention"),
    (KV_FP8_E5M2, True, "anchored decode window requires an fp16 KV cache"),
], ids=["fp16-non-causal", "e5m2-non-causal", "e5m2-causal"])
def test_launcher_refuses_anchors_it_cannot_serve(kv_code, causal, message):
    cache = build_paged_cache([40], H=1, H_kv=1, D=64, block_size=16, queries=8, kv_code=kv_code)
    with pytest.raises(RuntimeError) as error:
        run_launcher(cache, kv_code=kv_code, causal=causal, anchor_lens=ANCHORS, anchored_window=4)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("causal", [True, False], ids=["causal", "non-causal"])
def test_anchors_with_window_0_are_not_anchored(causal):
    cache = build_paged_cache([40], H=1, H_kv=1, D=64, block_size=16, queries=8)
    anchors = torch.tensor([2], dtype=torch.int32)
    out, lse = run_launcher(cache, causal=causal, anchor_lens=anchors, anchored_window=0)
    (launch,) = gpu_host_layer.launches()
    flag = "true" if causal else "false"
    assert launch["kernel"].endswith(f"<64, false, false, false, false, false, {flag}, 0, false, false, false, false>")
    plain_out, plain_lse = run_launcher(cache, causal=causal)
    assert torch.equal(out, plain_out) and torch.equal(lse, plain_lse)


def test_launcher_writes_the_log_sum_exp():
    cache = build_paged_cache([40, 0], H=2, H_kv=1, D=64, block_size=16, queries=8)
    out, lse = run_launcher(cache)
    expected, expected_lse = paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table,
                                                     cache.seq_lens, 0.0625)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    torch.testing.assert_close(lse.double(), expected_lse, rtol=1e-5, atol=1e-3)
    assert bool((lse[1] == float32_value(MASKED_SCORE)).all())


# ---- split-partial instances ---------------------------------------------------------------------------

# (id, cache code, contig_fast, scalar_qk, keys per tile)
SPLIT_INSTANCES = [
    ("e5m2", KV_FP8_E5M2, False, False, 64),
    ("fp16", KV_FP16, False, False, 128),
    ("fp16-contig-fast", KV_FP16, True, False, 128),
    ("fp16-scalar-qk", KV_FP16, False, True, 32),
    ("fp16-contig-fast-scalar-qk", KV_FP16, True, True, 32),
]


@pytest.mark.parametrize("causal", [True, False], ids=["causal", "non-causal"])
@pytest.mark.parametrize("instance", SPLIT_INSTANCES, ids=lambda i: i[0])
def test_split_partials_merge_to_the_reference(instance, causal):
    _, kv_code, contig_fast, scalar_qk, tile = instance
    seq_lens = [5 * tile - 3, tile + 1, 0]
    B, H, M, D = len(seq_lens), 2, 20, 256
    cache = build_paged_cache(seq_lens, H=H, H_kv=1, D=D, block_size=16, queries=M, kv_code=kv_code, seed=tile)
    tiles_per_split = 2
    splits = 4  # covers the 5 tiles of the longest sequence, with splits left empty
    acc = torch.full((B, H, splits, M, D), math.nan)
    row_max = torch.full((B, H, splits, M), math.nan)
    row_sum = torch.full((B, H, splits, M), math.nan)
    launchers.split_partial(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, acc, row_max,
                            row_sum, 0.0625, causal, 0.5, 2.0, -1, -1, tiles_per_split, splits, kv_code, contig_fast,
                            scalar_qk)
    (launch,) = gpu_host_layer.launches()
    rows = 32 if kv_code == KV_FP8_E5M2 else 16
    assert launch["grid"] == (-(-M // rows), splits, B * H)
    flag = lambda v: "true" if v else "false"  # noqa: E731
    if kv_code == KV_FP8_E5M2:
        expected_instance = f"<256, false, false, false, false, true, {flag(causal)}, 2, false, false, false, false>"
    else:
        expected_instance = (f"<256, true, {flag(contig_fast)}, {flag(scalar_qk)}, false, true, {flag(causal)}, 0, "
                             "false, false, false, false>")
    assert launch["kernel"].endswith("flash_attention_forward_kernel_paged" + expected_instance)

    # Merge the splits in FP64: weights exp(m_s - max_s m_s).
    m = row_max.double()
    top = m.max(dim=2, keepdim=True).values
    weight = torch.exp(m - top)
    merged = (acc.double() * weight[..., None]).sum(dim=2) / (row_sum.double() * weight).sum(dim=2)[..., None]
    expected, _ = paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                          0.0625, kv_code, 0.5, 2.0, causal)
    torch.testing.assert_close(merged[:2], expected[:2], rtol=4e-3, atol=6e-3)

    # A split that starts past a sequence's tiles writes an empty partial: 0, -1e30, 0.
    empty = [(0, 3), (1, 1), (1, 2), (1, 3), (2, 0), (2, 1), (2, 2), (2, 3)]
    for b, s in empty:
        assert bool((acc[b, :, s] == 0).all()), (b, s)
        assert bool((row_max[b, :, s] == float32_value(MASKED_SCORE)).all()), (b, s)
        assert bool((row_sum[b, :, s] == 0).all()), (b, s)

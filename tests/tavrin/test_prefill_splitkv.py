"""prefill_paged_splitkv_fwd: D = 256 prefill whose key axis is split into ranges, each written as a
partial softmax and merged per query row.

- against the FP64 reference and the unsplit prefill_paged_fwd, over split counts, lengths, cache
  encodings and the variant switches, with the launches each call makes (partial grid, merge grid);
- a single split runs the ordinary prefill without workspaces or merge;
- keys beyond max_kv_len are attended (the last split takes every remaining tile);
- every check message in order, the capability gate, the stream, refused launches, and the split
  launcher's own partition-mismatch refusals.
"""

import math
from dataclasses import dataclass, field

import _tavrin_prefill_launchers_test as launchers
import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import build_paged_cache
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from prefill_arguments import (
    call_prefill,
    call_splitkv,
    padded_dim,
    splitkv_arguments,
    strided_last_dim,
    use_code,
)
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E5M2, paged_prefill_reference

PARTIAL = "flash_attention_forward_kernel_paged"
MERGE = "flash_attention_forward_paged_splitkv_merge_kernel<256>"


def run_splitkv(cache, *, kv_code=KV_FP16, split_tokens, max_kv_len, causal=True, window_left=-1, window_right=-1,
                k_scale=1.0, v_scale=1.0, out=None):
    return tavrin.prefill_paged_splitkv_fwd(cache.q, cache.k_cache, cache.v_cache, out, cache.block_table,
                                            cache.seq_lens, 0.0625, KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale,
                                            causal, window_left, window_right, split_tokens, max_kv_len)


def run_unsplit(cache, *, kv_code=KV_FP16, causal=True, window_left=-1, window_right=-1, k_scale=1.0, v_scale=1.0):
    return tavrin.prefill_paged_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table, cache.seq_lens,
                                    0.0625, KV_CACHE_DTYPE_STRINGS[kv_code], k_scale, v_scale, causal, window_left,
                                    window_right, None, 0)


def reference(cache, *, kv_code=KV_FP16, causal=True, window_left=-1, window_right=-1, k_scale=1.0, v_scale=1.0):
    return paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, 0.0625,
                                   kv_code, k_scale, v_scale, causal, window_left, window_right)


@dataclass
class SplitCase:
    id: str
    seq_lens: list
    M: int
    split_tokens: int
    max_kv_len: int
    splits: int            # expected S
    instance: str          # template arguments of the partial kernel, up to the causal flag
    rows_per_cta: int
    kv_code: int = KV_FP16
    block_size: int = 16
    H: int = 2
    H_kv: int = 1
    causal: bool = True
    window_left: int = -1
    window_right: int = -1
    k_scale: float = 1.0
    v_scale: float = 1.0
    env: dict = field(default_factory=dict)


LOW_SMEM = "<256, true, false, false, false, true,"
LOW_SMEM_CONTIG = "<256, true, true, false, false, true,"
LOW_SMEM_SCALAR = "<256, true, false, true, false, true,"
LOW_SMEM_CONTIG_SCALAR = "<256, true, true, true, false, true,"
GENERIC_E5M2 = "<256, false, false, false, false, true,"

SPLIT_CASES = [
    # FP16: 128-key tiles.
    SplitCase("fp16-one-tile-per-split-three-splits", [300, 77], M=20, split_tokens=128, max_kv_len=300, splits=3,
              instance=LOW_SMEM_CONTIG, rows_per_cta=16),
    SplitCase("fp16-split-tokens-below-a-tile", [260, 5], M=17, split_tokens=100, max_kv_len=260, splits=3,
              instance=LOW_SMEM, rows_per_cta=16, block_size=32),
    SplitCase("fp16-two-tiles-per-split-gqa2", [700, 129], M=24, split_tokens=256, max_kv_len=700, splits=3,
              instance=LOW_SMEM, rows_per_cta=16, block_size=64, H=4, H_kv=2),
    SplitCase("fp16-uneven-last-split-empty-sequence", [400, 0, 130], M=33, split_tokens=384, max_kv_len=500,
              splits=2, instance=LOW_SMEM_CONTIG, rows_per_cta=16),
    SplitCase("fp16-non-causal", [290, 40], M=30, split_tokens=128, max_kv_len=290, splits=3,
              instance=LOW_SMEM, rows_per_cta=16, block_size=32, causal=False),
    SplitCase("fp16-causal-left-window-64", [350], M=40, split_tokens=128, max_kv_len=350, splits=3,
              instance=LOW_SMEM, rows_per_cta=16, block_size=48, window_left=64),
    SplitCase("fp16-scalar-qk-32-key-tiles", [150, 40], M=18, split_tokens=64, max_kv_len=150, splits=3,
              instance=LOW_SMEM_SCALAR, rows_per_cta=16, block_size=32,
              env={"TAVRIN_PREFILL_D256_SCALAR_QK": "1"}),
    SplitCase("fp16-contig-fast-by-switch-and-scalar-qk", [100], M=20, split_tokens=32, max_kv_len=100, splits=4,
              instance=LOW_SMEM_CONTIG_SCALAR, rows_per_cta=16, block_size=32,
              env={"TAVRIN_PREFILL_D256_SCALAR_QK": "", "TAVRIN_PREFILL_CONTIG_FAST": "00"}),
    SplitCase("fp16-page-16-contig-fast-whatever-the-switch", [200], M=20, split_tokens=128, max_kv_len=200,
              splits=2, instance=LOW_SMEM_CONTIG, rows_per_cta=16, env={"TAVRIN_PREFILL_CONTIG_FAST": "0"}),
    # E5M2: the generic kernel, 64-key tiles and 32 rows per CTA; the switches are not read.
    SplitCase("e5m2-three-splits-of-64-m-40", [130, 70], M=40, split_tokens=64, max_kv_len=130, splits=3,
              instance=GENERIC_E5M2, rows_per_cta=32, kv_code=KV_FP8_E5M2, k_scale=0.5, v_scale=2.0,
              env={"TAVRIN_PREFILL_D256_SCALAR_QK": "1"}),
    SplitCase("e5m2-two-tiles-per-split-page-32", [260], M=35, split_tokens=100, max_kv_len=260, splits=3,
              instance=GENERIC_E5M2, rows_per_cta=32, kv_code=KV_FP8_E5M2, block_size=32, v_scale=0.25),
]


@pytest.mark.parametrize("case", SPLIT_CASES, ids=lambda c: c.id)
def test_split_prefill_equals_the_reference_and_the_unsplit_prefill(case, prefill_env):
    for name, value in case.env.items():
        prefill_env.setenv(name, value)
    cache = build_paged_cache(case.seq_lens, H=case.H, H_kv=case.H_kv, D=256, block_size=case.block_size,
                              kv_code=case.kv_code, queries=case.M, seed=case.M + case.split_tokens)
    options = dict(kv_code=case.kv_code, causal=case.causal, window_left=case.window_left,
                   window_right=case.window_right, k_scale=case.k_scale, v_scale=case.v_scale)
    gpu_host_layer.clear_launches()
    out = run_splitkv(cache, split_tokens=case.split_tokens, max_kv_len=case.max_kv_len, **options)

    partial, merge = gpu_host_layer.launches()
    B = len(case.seq_lens)
    causal = "true" if case.causal else "false"
    assert partial["kernel"].endswith(f"{PARTIAL}{case.instance} {causal}, {case.kv_code}, false, false, false, false>")
    assert partial["grid"] == (-(-case.M // case.rows_per_cta), case.splits, B * case.H)
    assert merge["kernel"].endswith(MERGE)
    assert merge["grid"] == (-(-case.M // 16), 1, B * case.H) and merge["block"] == (512, 1, 1)

    expected, _ = reference(cache, **options)
    value_scale = case.v_scale if case.kv_code != KV_FP16 else 1.0
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3 * value_scale)
    unsplit = run_unsplit(cache, **options)
    torch.testing.assert_close(out, unsplit, rtol=4e-3, atol=3e-3 * value_scale)
    for b, length in enumerate(case.seq_lens):
        if length == 0:
            assert bool((out[b] == 0).all()), "an empty sequence gives zero rows"


@pytest.mark.parametrize("kv_code, split_tokens, max_kv_len, instance", [
    (KV_FP16, 128, 128, "<256, true, true, false, false, false, true, 0,"),
    (KV_FP16, 4096, 300, "<256, true, true, false, false, false, true, 0,"),
    (KV_FP16, 128, 0, "<256, true, true, false, false, false, true, 0,"),
    (KV_FP16, 128, -5, "<256, true, true, false, false, false, true, 0,"),
    (KV_FP8_E5M2, 64, 64, "<256, false, false, false, false, false, true, 2,"),
], ids=["max-kv-len-one-tile", "split-tokens-cover-the-keys", "max-kv-len-0", "max-kv-len-negative", "e5m2-one-tile"])
def test_a_single_split_runs_the_ordinary_prefill(kv_code, split_tokens, max_kv_len, instance):
    cache = build_paged_cache([120, 300], H=2, H_kv=1, D=256, block_size=16, kv_code=kv_code, queries=20, seed=4)
    out = run_splitkv(cache, kv_code=kv_code, split_tokens=split_tokens, max_kv_len=max_kv_len, v_scale=0.5)
    (launch,) = gpu_host_layer.launches()
    assert launch["kernel"].endswith(PARTIAL + instance + " false, false, false, false>")
    assert torch.equal(out, run_unsplit(cache, kv_code=kv_code, v_scale=0.5))


def test_page_784_single_split_takes_the_phase_route():
    cache = build_paged_cache([100], H=1, H_kv=1, D=256, block_size=784, queries=32, seed=5)
    out = run_splitkv(cache, split_tokens=128, max_kv_len=100)
    (launch,) = gpu_host_layer.launches()
    assert "d256_bm32_phase_kernel<true, true, true>" in launch["kernel"]
    assert torch.equal(out, run_unsplit(cache))


def test_keys_beyond_max_kv_len_are_still_attended():
    """max_kv_len = 130 plans two splits of one 128-key tile, but the sequence holds 300 keys: the
    last split takes the third tile too, so no key is dropped."""
    cache = build_paged_cache([300, 60], H=2, H_kv=1, D=256, block_size=16, queries=20, seed=6)
    out = run_splitkv(cache, split_tokens=128, max_kv_len=130)
    partial, _ = gpu_host_layer.launches()
    assert partial["grid"][1] == 2
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_given_out_is_written_in_place_and_returned():
    cache = build_paged_cache([300], H=1, H_kv=1, D=256, block_size=16, queries=18, seed=7)
    out = torch.full(cache.q.shape, 5.0, dtype=torch.float16)
    result = run_splitkv(cache, split_tokens=128, max_kv_len=300, out=out)
    assert result is out
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


@pytest.mark.parametrize("value", [math.nan, math.inf], ids=["nan", "inf"])
@pytest.mark.parametrize("kv_code", [KV_FP16, KV_FP8_E5M2], ids=["fp16", "e5m2"])
def test_slots_past_the_end_never_reach_the_output(kv_code, value):
    cache = build_paged_cache([147, 70], H=1, H_kv=1, D=256, block_size=32, kv_code=kv_code, queries=20, seed=8)
    clean = run_splitkv(cache, kv_code=kv_code, split_tokens=64, max_kv_len=147)
    poison = torch.tensor(value, dtype=torch.float16)
    if kv_code == KV_FP8_E5M2:
        poison = poison.view(torch.int16).bitwise_right_shift(8).to(torch.uint8)
    for b, length in enumerate(cache.seq_lens.tolist()):
        last = int(cache.block_table[b, (length - 1) // 32])
        cache.k_cache[last, length % 32:] = poison
        cache.v_cache[last, length % 32:] = poison
    poisoned = run_splitkv(cache, kv_code=kv_code, split_tokens=64, max_kv_len=147)
    assert torch.equal(poisoned, clean)


def test_q_is_read_through_its_strides():
    cache = build_paged_cache([200], H=2, H_kv=1, D=256, block_size=16, queries=17, seed=9)
    dense = cache.q.clone()
    cache.q = dense.transpose(1, 2).contiguous().transpose(1, 2)
    out = run_splitkv(cache, split_tokens=128, max_kv_len=200)
    cache.q = dense
    assert torch.equal(out, run_splitkv(cache, split_tokens=128, max_kv_len=200))


# ---- launch failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("max_kv_len", [100, 1000], ids=["single-split", "split"])
def test_refused_launch_raises_with_the_cuda_error(max_kv_len):
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    with pytest.raises(RuntimeError) as error:
        call_splitkv(tavrin, splitkv_arguments(max_kv_len=max_kv_len))
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


# ---- checks ------------------------------------------------------------------------------------------

def misaligned(tensor):
    storage = torch.zeros(tensor.numel() + 1, dtype=tensor.dtype)
    return storage[1:].view(tensor.shape)


def odd_slot_stride(tensor):
    nb, bs, hkv, d = tensor.shape
    row = hkv * d + 4
    return torch.zeros(nb * bs * row, dtype=tensor.dtype).as_strided((nb, bs, hkv, d), (bs * row, row, d, 1))


def with_kv_heads(n):
    return seq(reshape("k_cache", 4, 16, n, 256), reshape("v_cache", 4, 16, n, 256))


def with_page(size):
    return seq(reshape("k_cache", 4, size, 2, 256), reshape("v_cache", 4, size, 2, 256))


OUT_SHAPE = (2, 4, 3, 256)
SPLITKV_CHECKS = [
    ("q-fp32", to_dtype("q", torch.float32), "q must be fp16"),
    ("q-fp32-before-unknown-dtype", seq(to_dtype("q", torch.float32), set_(kv_cache_dtype="int8")), "q must be fp16"),
    ("e4m3-refused", use_code("fp8_e4m3"), "split-KV paged prefill supports fp16 and fp8_e5m2 KV cache only"),
    ("fp8-alias-refused", use_code("fp8"), "split-KV paged prefill supports fp16 and fp8_e5m2 KV cache only"),
    ("float16-refused", set_(kv_cache_dtype="float16"), "split-KV paged prefill supports fp16 and fp8_e5m2 KV cache only"),
    ("unknown-before-cache-dtypes", seq(set_(kv_cache_dtype="fp4"), to_dtype("k_cache", torch.float32)),
     "split-KV paged prefill supports fp16 and fp8_e5m2 KV cache only"),
    ("e5m2-fp16-k-cache", seq(use_code("fp8_e5m2"), to_dtype("k_cache", torch.float16)),
     "fp8_e5m2 split-KV requires uint8 k_cache"),
    ("e5m2-fp16-v-cache", seq(use_code("fp8_e5m2"), to_dtype("v_cache", torch.float16)),
     "fp8_e5m2 split-KV requires uint8 v_cache"),
    ("e5m2-zero-k-scale", seq(use_code("fp8_e5m2"), set_(k_scale=0.0)), "fp8_e5m2 split-KV requires positive K/V scales"),
    ("e5m2-nan-v-scale", seq(use_code("fp8_e5m2"), set_(v_scale=math.nan)),
     "fp8_e5m2 split-KV requires positive K/V scales"),
    ("e5m2-scales-before-placement", seq(use_code("fp8_e5m2"), set_(k_scale=-1.0), to_meta("q")),
     "fp8_e5m2 split-KV requires positive K/V scales"),
    ("fp16-uint8-k-cache", to_dtype("k_cache", torch.uint8), "fp16 split-KV requires fp16 k_cache"),
    ("bfloat16-uint8-v-cache", seq(set_(kv_cache_dtype="bfloat16"), to_dtype("v_cache", torch.uint8)),
     "fp16 split-KV requires fp16 v_cache"),
    ("q-not-on-device", to_meta("q"), "Tensors must be on CUDA"),
    ("v-cache-not-on-device", to_meta("v_cache"), "Tensors must be on CUDA"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be CUDA tensors"),
    ("k-cache-last-dim-strided", change("k_cache", strided_last_dim), "Last dim must be contiguous"),
    ("k-cache-slot-stride-not-8", change("k_cache", odd_slot_stride), "Paged KV strides must be divisible by 8 half elements"),
    ("v-cache-head-stride-not-8", change("v_cache", padded_dim(3, 4)),
     "Paged KV strides must be divisible by 8 half elements"),
    ("d-128", seq(reshape("q", 2, 4, 3, 128), reshape("k_cache", 4, 16, 2, 128), reshape("v_cache", 4, 16, 2, 128)),
     "split-KV paged prefill supports D=256 only"),
    ("zero-kv-heads", with_kv_heads(0), "num_kv_heads must be positive"),
    ("heads-not-multiple-of-kv-heads", with_kv_heads(3), "num_heads must be divisible by num_kv_heads"),
    ("m-1", seq(reshape("q", 2, 4, 1, 256)), "split-KV paged prefill requires prefill M > 1"),
    ("page-8", with_page(8), "split-KV paged prefill requires page block size multiple of 16"),
    ("page-24", with_page(24), "split-KV paged prefill requires page block size multiple of 16"),
    ("window-left-minus-2", set_(window_left=-2), "window sizes must be >= -1"),
    ("window-right-minus-3", set_(window_right=-3), "window sizes must be >= -1"),
    # Layouts the kernels rely on, after the operator's own checks.
    ("block-table-int64", to_dtype("block_table", torch.int64), "expected scalar type Int but found Long"),
    ("q-rank-5", change("q", lambda t: t.unsqueeze(-1)), "q must have shape [B, H, M, D]"),
    ("cache-head-dim-128", seq(reshape("k_cache", 4, 16, 2, 128), reshape("v_cache", 4, 16, 2, 128)),
     "K/V cache head dimension must be D=256"),
    ("v-cache-fewer-blocks", reshape("v_cache", 3, 16, 2, 256), "k_cache and v_cache must have the same shape"),
    ("block-table-rank-1", reshape("block_table", 4), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-one-entry-for-two-sequences", reshape("seq_lens", 1), "seq_lens batch size must cover q batch size"),
    ("block-table-column-slice", change("block_table", lambda t: torch.zeros(2, 4, dtype=torch.int32)[:, ::2]),
     "block_table must be contiguous"),
    ("fp16-k-cache-misaligned", change("k_cache", misaligned), "k_cache and v_cache data must be 16-byte aligned"),
    ("out-not-on-device", set_(out=torch.zeros(OUT_SHAPE, dtype=torch.float16, device="meta")),
     "out must be a CUDA tensor on the q device"),
    ("out-fp32", set_(out=torch.zeros(OUT_SHAPE)), "out must be fp16"),
    ("out-other-shape", set_(out=torch.zeros(2, 4, 4, 256, dtype=torch.float16)), "out must have shape [B, H, M, D]"),
    ("out-transposed", set_(out=torch.zeros(2, 4, 256, 3, dtype=torch.float16).transpose(2, 3)),
     "out must be contiguous [B, H, M, D]"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in SPLITKV_CHECKS])
def test_check_messages_in_order(mutation, message):
    args = splitkv_arguments()
    mutation(args)
    given_out = args["out"]
    snapshot = None if given_out is None or given_out.device.type == "meta" else given_out.clone()
    with pytest.raises(RuntimeError) as error:
        call_splitkv(tavrin, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    if snapshot is not None:
        assert torch.equal(given_out, snapshot), "a refused call wrote the caller's out"


def test_q_of_three_dimensions_fails_in_the_size_access():
    args = splitkv_arguments()
    args["q"] = torch.zeros(2, 4, 256, dtype=torch.float16)
    with pytest.raises(IndexError):
        call_splitkv(tavrin, args)


def test_fp16_cache_ignores_the_scales():
    args = splitkv_arguments()
    args.update(k_scale=0.0, v_scale=math.nan)
    call_splitkv(tavrin, args)


@pytest.mark.parametrize("major, minor", [(7, 5), (8, 0)])
def test_other_gpus_are_refused_after_the_argument_checks(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    args = splitkv_arguments()
    with pytest.raises(RuntimeError) as error:
        call_splitkv(tavrin, args)
    assert str(error.value) == "Kernel supports only Volta GPUs."
    with pytest.raises(RuntimeError) as error:
        call_splitkv(tavrin, {**args, "window_right": -2})
    assert str(error.value) == "window sizes must be >= -1"
    assert gpu_host_layer.launches() == []


def test_takes_the_current_stream_without_a_device_guard():
    call_splitkv(tavrin, splitkv_arguments())
    assert gpu_host_layer.stream_requests() == [False]


# ---- the split launcher's own refusals -----------------------------------------------------------------

@pytest.mark.parametrize("wrong, message", [
    ("split_tmp_out", "split_tmp_out partition mismatch"),
    ("split_tmp_row_max", "split_tmp_row_max partition mismatch"),
    ("split_tmp_row_sum", "split_tmp_row_sum partition mismatch"),
    ("all", "split_tmp_out partition mismatch"),
])
def test_launcher_refuses_workspaces_of_another_split_count(wrong, message):
    """split_tokens 128 and max_kv_len 300 give three splits of 128-key tiles."""
    cache = build_paged_cache([300], H=1, H_kv=1, D=256, block_size=16, queries=4)
    extents = {"split_tmp_out": 3, "split_tmp_row_max": 3, "split_tmp_row_sum": 3}
    for name in extents:
        if wrong in (name, "all"):
            extents[name] = 4
    out = torch.zeros_like(cache.q)
    lse = torch.zeros(1, 1, 4)
    workspaces = (torch.zeros(1, 1, extents["split_tmp_out"], 4, 256), torch.zeros(1, 1, extents["split_tmp_row_max"], 4),
                  torch.zeros(1, 1, extents["split_tmp_row_sum"], 4))
    with pytest.raises(RuntimeError) as error:
        launchers.splitkv_launcher(cache.q, cache.k_cache, cache.v_cache, out, lse, *workspaces, cache.block_table,
                                   cache.seq_lens, 0.0625, True, 1.0, 1.0, -1, -1, 128, 300, KV_FP16, False, False)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


def test_launcher_instances_split_by_their_own_tile_length():
    """The scalar-score instance has 32-key tiles: 300 keys in splits of 64 tokens make five splits."""
    cache = build_paged_cache([300], H=1, H_kv=1, D=256, block_size=16, queries=4, seed=10)
    out, lse = torch.zeros_like(cache.q), torch.zeros(1, 1, 4)
    workspaces = (torch.zeros(1, 1, 5, 4, 256), torch.zeros(1, 1, 5, 4), torch.zeros(1, 1, 5, 4))
    launchers.splitkv_launcher(cache.q, cache.k_cache, cache.v_cache, out, lse, *workspaces, cache.block_table,
                               cache.seq_lens, 0.0625, True, 1.0, 1.0, -1, -1, 64, 300, KV_FP16, False, True)
    partial, _ = gpu_host_layer.launches()
    assert partial["grid"] == (1, 5, 1)
    expected, expected_lse = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    torch.testing.assert_close(lse.double(), expected_lse, rtol=1e-5, atol=1e-3)

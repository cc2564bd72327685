"""Faults of paged prefill that the operators guard against:

- a launch the runtime refuses raises with the CUDA error string (instead of returning an unwritten
  output) and leaves no pending error behind for a later operator;
- whatever the cache slots past a sequence's end hold (NaN, infinity) never reaches an output;
- sequence lengths beyond the block table's capacity and block ids outside the cache never make a
  kernel read outside the tensors: lengths are clamped, such blocks are masked;
- a q that is not dense is read through its own strides (a dense copy), not as if it were dense.
(Caller-given out tensors, cache shapes and zero KV heads are refused before any kernel runs: see
test_prefill_paged_checks.py.)
"""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from paged_fixtures import build_paged_cache
from prefill_arguments import call_fixed, call_prefill, fixed_arguments, prefill_arguments
from reference import KV_FP16, paged_prefill_reference


def run_prefill(cache, *, kv_code=KV_FP16, causal=True):
    code = "auto" if kv_code == KV_FP16 else "fp8_e4m3"
    return tavrin.prefill_paged_fwd(cache.q, cache.k_cache, cache.v_cache, None, cache.block_table, cache.seq_lens,
                                    0.0625, code, 0.5, 2.0, causal, -1, -1, None, 0)


def run_fixed(cache):
    return tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(cache.q, cache.k_cache, cache.v_cache, None, None,
                                                                cache.block_table, cache.seq_lens, 0.0625)


def reference(cache, kv_code=KV_FP16, causal=True):
    return paged_prefill_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens, 0.0625,
                                   kv_code, 0.5, 2.0, causal)


# Each D = 256 route with the switches that select it, and the other head dimensions' kernels.
ROUTES = [
    pytest.param(256, 784, {}, id="phase-all-p-pair-scratch"),
    pytest.param(256, 784, {"TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH": "0"}, id="phase-all-p"),
    pytest.param(256, 784, {"TAVRIN_PREFILL_D256_BM32_ALL_P": "0"}, id="phase-single"),
    pytest.param(256, 784, {"TAVRIN_PREFILL_D256_BM32_PHASE": "0"}, id="low-smem-pipelined"),
    pytest.param(256, 32, {}, id="low-smem"),
    pytest.param(256, 16, {"TAVRIN_PREFILL_D256_BM32": "1"}, id="low-smem-contig-bm32"),
    pytest.param(256, 32, {"TAVRIN_PREFILL_D256_SCALAR_QK": "1"}, id="low-smem-scalar-qk"),
    pytest.param(256, 32, {"TAVRIN_PREFILL_D256_LOW_SMEM": "0"}, id="generic"),
    pytest.param(64, 16, {}, id="d64"),
]
# One route per way a kernel addresses the cache: key groups (phase), 16-key chunks read in place
# (with and without the pipelined loops), staged chunks, staged keys of any page.
ADDRESSING_ROUTES = [ROUTES[i] for i in (0, 3, 4, 6, 7, 8)]


# ---- launch failures ----------------------------------------------------------------------------

LAUNCH_FAILURES = [
    pytest.param(dict(D=64), id="d64"),
    pytest.param(dict(D=256, block_size=32, M=20), id="d256-low-smem"),
    pytest.param(dict(D=256, block_size=784, M=32, H_kv=1, num_blocks=1, max_blocks=1), id="d256-phase"),
    pytest.param(dict(D=32, kv_cache_dtype="fp8_e5m2"), id="d32-e5m2"),
]


@pytest.mark.parametrize("shape", LAUNCH_FAILURES)
def test_refused_launch_raises_instead_of_returning_zeros(shape):
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    with pytest.raises(RuntimeError) as error:
        call_prefill(tavrin, prefill_arguments(**shape))
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0, "the failure was left pending for a later operator"


def test_failed_shared_memory_attribute_is_reported():
    """The attribute call's failure leaves the launch above the 48 KB default, which the runtime
    refuses; the operator reports the failure."""
    gpu_host_layer.fail_next_attribute_call()
    with pytest.raises(RuntimeError) as error:
        call_prefill(tavrin, prefill_arguments(D=64))
    assert str(error.value) == "CUDA error: invalid argument"
    assert gpu_host_layer.get_last_error() == 0


def test_fixed_operator_reports_a_refused_launch():
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 256)
    with pytest.raises(RuntimeError) as error:
        call_fixed(tavrin, fixed_arguments())
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


# ---- slots past the end of a sequence ------------------------------------------------------------

def poison_unused_slots(cache, value):
    """Writes `value` into every key and value slot of the sequences' last pages past their ends, and
    into every block no sequence uses."""
    block_size = cache.k_cache.shape[1]
    used = set()
    for b, length in enumerate(cache.seq_lens.tolist()):
        pages = -(-length // block_size)
        used.update(int(x) for x in cache.block_table[b, :pages])
        if length % block_size:
            last = int(cache.block_table[b, pages - 1])
            cache.k_cache[last, length % block_size:] = value
            cache.v_cache[last, length % block_size:] = value
    for block in range(cache.k_cache.shape[0]):
        if block not in used:
            cache.k_cache[block] = value
            cache.v_cache[block] = value


@pytest.mark.parametrize("value", [math.nan, -math.inf], ids=["nan", "inf"])
@pytest.mark.parametrize("D, block_size, env", ROUTES)
def test_slots_past_the_end_never_reach_the_output(D, block_size, env, value, prefill_env):
    for name, setting in env.items():
        prefill_env.setenv(name, setting)
    # Lengths that end inside a 16-key group, inside a 32-key phase and on a tile edge.
    lengths = [43, 801] if block_size == 784 else [43, 81]
    cache = build_paged_cache(lengths, H=2, H_kv=1, D=D, block_size=block_size, queries=33, seed=2)
    clean = run_prefill(cache)
    poison_unused_slots(cache, value)
    poisoned = run_prefill(cache)
    assert bool(torch.isfinite(poisoned).all())
    assert torch.equal(poisoned, clean)


def test_fixed_operator_ignores_slots_past_the_end():
    cache = build_paged_cache([43, 801], H=1, H_kv=1, D=256, block_size=784, queries=40, seed=5)
    clean_out, clean_lse = run_fixed(cache)
    poison_unused_slots(cache, math.nan)
    out, lse = run_fixed(cache)
    assert torch.equal(out, clean_out) and torch.equal(lse, clean_lse)


# ---- lengths and block ids that point outside the cache ------------------------------------------

@pytest.mark.parametrize("D, block_size, env", ADDRESSING_ROUTES)
def test_lengths_beyond_the_block_table_are_clamped(D, block_size, env, prefill_env):
    for name, setting in env.items():
        prefill_env.setenv(name, setting)
    # The table addresses two pages per sequence (one of 784); the lengths claim far more, or less
    # than nothing.
    pages = 1 if block_size == 784 else 2
    capacity = pages * block_size
    cache = build_paged_cache([capacity, capacity, 5], H=1, H_kv=1, D=D, block_size=block_size, queries=33,
                              max_blocks=pages, seed=3)
    cache.seq_lens = torch.tensor([capacity + 1, 2**31 - 1, -7], dtype=torch.int32)
    out = run_prefill(cache)
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)
    assert bool((out[2] == 0).all()), "a negative length is an empty sequence"


@pytest.mark.parametrize("D, block_size, env", ADDRESSING_ROUTES)
def test_block_ids_outside_the_cache_are_masked_not_read(D, block_size, env, prefill_env):
    for name, setting in env.items():
        prefill_env.setenv(name, setting)
    lengths = [3 * block_size, 2 * block_size - 5] if block_size < 784 else [1000, 800]
    cache = build_paged_cache(lengths, H=1, H_kv=1, D=D, block_size=block_size, queries=40, spare_blocks=0, seed=6)
    num_blocks = cache.k_cache.shape[0]
    cache.block_table[0, 1] = num_blocks
    cache.block_table[1, 0] = -1
    cache.block_table[1, 1] = 2**31 - 1
    out = run_prefill(cache)
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


def test_fixed_operator_clamps_lengths_and_masks_bad_blocks():
    cache = build_paged_cache([900, 100], H=1, H_kv=1, D=256, block_size=784, queries=32, max_blocks=2,
                              spare_blocks=0, seed=8)
    cache.seq_lens = torch.tensor([5000, 100], dtype=torch.int32)
    cache.block_table[1, 0] = cache.k_cache.shape[0] + 3
    out, _ = run_fixed(cache)
    expected, _ = reference(cache)
    torch.testing.assert_close(out.double(), expected, rtol=4e-3, atol=3e-3)


# ---- a q that is not dense ----------------------------------------------------------------------------

@pytest.mark.parametrize("layout", ["expanded", "transposed"])
def test_q_is_read_through_its_strides(layout):
    cache = build_paged_cache([50, 30], H=2, H_kv=1, D=64, block_size=16, queries=6, seed=7)
    dense = cache.q.clone()
    if layout == "expanded":
        # Every sequence shares one query block: batch stride 0.
        dense = dense[:1].expand(2, -1, -1, -1).contiguous()
        cache.q = dense[:1].expand(2, -1, -1, -1)
    else:
        cache.q = dense.transpose(1, 2).contiguous().transpose(1, 2)
    assert not cache.q.is_contiguous()
    out = run_prefill(cache)
    cache.q = dense
    torch.testing.assert_close(out, run_prefill(cache), rtol=0, atol=0)

"""Faults a caller can hand decode_paged_xqa_fwd, through its multi-kernel single-sequence routes (the FP16 /
E5M2 p1024/p256 sawtooth and p1024 one/two-CTA routes, the E4M3 p64/p256 and wave routes):

- a stored length beyond the block table's capacity picks the route's kernels by its value but attends the
  table's tokens only; a negative length is an empty sequence;
- a block id outside [0, num_blocks) masks its tokens and is never dereferenced (NaN guard blocks sit just
  before and after the cache in memory; ids near the int32 limits would leave the allocation);
- a launch the runtime refuses in the middle of a route raises with the CUDA error text, launches nothing
  after it and leaves no pending error behind.
Route selection is forced by lowering thresholds and the multiprocessor count, so short sequences reach
every range. (The E5M2 device-side route's masked blocks are covered in test_xqa_routes.py.)
"""

import os
from dataclasses import dataclass, field

import gpu_host_layer
import pytest
import torch

import tavrin
from cache_guards import AFTER, BEFORE, add_guard_blocks, poison, set_bad_blocks
from reference import KV_CACHE_DTYPE_STRINGS, KV_FP16, KV_FP8_E4M3, KV_FP8_E5M2, paged_decode_reference
from xqa_arguments import call_xqa
from xqa_fixtures import Instance, build_xqa_cache, build_xqa_workspace

SCALE = 0.0625
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("TAVRIN_"):
            monkeypatch.delenv(name)


# ---- the kernels each route launches ---------------------------------------------------------------------------

def half(P, padded, threads, min_ctas, page, schedule, qk_pipeline=False):
    return Instance(P, 6, padded, threads, min_ctas, page, False, False, schedule, qk_pipeline, False, False, -1,
                    False, False)


def e4m3(P, threads, min_ctas, schedule, paged=False):
    """The E4M3 instances of the single-sequence routes; `paged` ones read block ids once per partition and
    convert through the shared table."""
    return Instance(P, 6, True, threads, min_ctas, 0, False, False, schedule, False, paged, False, KV_FP8_E4M3,
                    paged, True)


def reduce(P, schedule, tmp):
    return f"tavrin::flash_attention_decode_reduce_kernel<256, {P}, {schedule}, {tmp}>"


def split_reduce(P, schedule):
    return [f"tavrin::flash_attention_decode_xqa_reduce_stats_kernel<{P}, {schedule}>",
            f"tavrin::flash_attention_decode_xqa_reduce_output_kernel<256, {P}, 8, {schedule}, __half>"]


def partitions(kv_code, *instances):
    return [instance.kernel_name(kv_code) for instance in instances]


SAWTOOTH_FP16 = partitions(KV_FP16, half(1024, False, 256, 2, 784, 6, qk_pipeline=True),
                           half(1024, False, 192, 2, 784, 7), half(256, True, 192, 2, 784, 5)) + split_reduce(0, 0)
SAWTOOTH_E5M2 = partitions(KV_FP8_E5M2, half(1024, False, 192, 2, 784, 4),
                           half(256, True, 192, 2, 784, 5)) + split_reduce(0, 0)
P1024_ONE_TWO_CTA = partitions(KV_FP16, half(1024, False, 256, 1, 784, -1),
                               half(1024, False, 192, 2, 784, 1)) + split_reduce(1024, 1)
P64_P256 = partitions(KV_FP8_E4M3, e4m3(0, 256, 1, -1), e4m3(256, 192, 2, 1, paged=True)) + [reduce(0, 0, "float")]
WAVE_MERGED = (partitions(KV_FP8_E4M3, e4m3(0, 256, 1, -1), e4m3(-1, 192, 2, 9, paged=True)) +
               [reduce(0, -1, "float"), reduce(-1, 9, "float")])
WAVE_SEPARATE = (partitions(KV_FP8_E4M3, e4m3(0, 256, 1, -1), e4m3(512, 192, 2, 8, paged=True),
                            e4m3(896, 192, 2, 8, paged=True), e4m3(1664, 192, 2, 1, paged=True)) +
                 [reduce(0, -1, "float"), reduce(512, 8, "float"), reduce(896, 8, "float"),
                  reduce(1664, 1, "float")])

# Sawtooth ranges above the 1568 tokens of a two-page table: p1024 from 1600, p256 from 1700, p1024 from 1800.
SAWTOOTH_ABOVE_THE_TABLE = {"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN": "1600",
                            "TAVRIN_XQA_G6_P1024_SAWTOOTH_P256_LONG_SEQ_LEN": "1700",
                            "TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN": "1800"}
WAVE = {"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "100", "TAVRIN_XQA_E4M3_G6_P512_BEGIN": "200",
        "TAVRIN_XQA_E4M3_G6_P896_BEGIN": "300", "TAVRIN_XQA_E4M3_G6_P1664_BEGIN": "500"}


@dataclass
class Route:
    id: str
    kv_code: int
    block_size: int
    max_blocks: int
    partition_size: int
    stored_length: int          # beyond the table's capacity, in the range of the kernel under test
    bad_blocks: dict            # logical block -> id outside the cache (BEFORE / AFTER: the guard blocks)
    launches: list              # kernel names of the route, in launch order
    env: dict = field(default_factory=dict)
    multiprocessors: int = None
    max_seq_len: int = None     # default: the table's capacity
    k_scale: float = 1.0
    v_scale: float = 1.0


ROUTES = [
    Route("sawtooth-fp16-mid-p1024", KV_FP16, 784, 2, 256, 1650, {1: BEFORE}, SAWTOOTH_FP16,
          env=SAWTOOTH_ABOVE_THE_TABLE),
    Route("sawtooth-fp16-long-p256", KV_FP16, 784, 2, 256, 1750, {0: AFTER}, SAWTOOTH_FP16,
          env=SAWTOOTH_ABOVE_THE_TABLE),
    Route("sawtooth-fp16-final-p1024", KV_FP16, 784, 2, 256, INT32_MAX, {1: INT32_MIN}, SAWTOOTH_FP16,
          env=SAWTOOTH_ABOVE_THE_TABLE),
    Route("sawtooth-e5m2-final-p1024", KV_FP8_E5M2, 784, 2, 256, 1900, {0: 1 << 20}, SAWTOOTH_E5M2,
          env={**SAWTOOTH_ABOVE_THE_TABLE, "TAVRIN_XQA_E5M2_G6_SPLIT_REDUCE": "0"}, k_scale=0.5, v_scale=2.0),
    Route("p1024-one-cta", KV_FP16, 784, 2, 1024, 2000, {0: AFTER}, P1024_ONE_TWO_CTA, multiprocessors=1),
    Route("p1024-two-cta", KV_FP16, 784, 2, 1024, INT32_MAX, {1: BEFORE}, P1024_ONE_TWO_CTA, multiprocessors=1),
    Route("e4m3-p64-p256-p64-range", KV_FP8_E4M3, 256, 3, 64, 900, {2: INT32_MAX}, P64_P256,
          env={"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "1000", "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN": "1100"}, v_scale=0.5),
    Route("e4m3-p64-p256-p256-range", KV_FP8_E4M3, 256, 3, 64, 1000, {0: AFTER}, P64_P256,
          env={"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "128", "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN": "2000"}),
    Route("e4m3-p64-p256-dual-cta", KV_FP8_E4M3, 256, 3, 64, INT32_MAX, {1: BEFORE, 2: AFTER}, P64_P256,
          env={"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "128", "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN": "384"}, k_scale=0.5),
    Route("e4m3-wave-merged-p1664", KV_FP8_E4M3, 256, 3, 64, INT32_MAX, {1: AFTER}, WAVE_MERGED, env=WAVE),
    Route("e4m3-wave-separate-p896", KV_FP8_E4M3, 256, 3, 64, 1000, {0: BEFORE, 2: -7}, WAVE_SEPARATE,
          env={**WAVE, "TAVRIN_XQA_E4M3_G6_P1664_BEGIN": "5000", "TAVRIN_XQA_E4M3_G6_MERGED_WAVE_LAUNCH": "0"},
          v_scale=2.0),
]


def decode(cache, ws, route, launch_num_partitions, max_seq_len):
    arguments = {
        "q": cache.q, "k_cache": cache.k_cache, "v_cache": cache.v_cache, "out": None,
        "block_table": cache.block_table, "seq_lens": cache.seq_lens, "tmp_out": ws.tmp_out,
        "max_logits": ws.max_logits, "exp_sums": ws.exp_sums, "active_num_partitions": ws.active_num_partitions,
        "scale": SCALE, "partition_size": route.partition_size, "launch_num_partitions": launch_num_partitions,
        "kv_cache_dtype": KV_CACHE_DTYPE_STRINGS[route.kv_code], "k_scale": route.k_scale, "v_scale": route.v_scale,
        "window_left": -1, "window_right": -1, "max_seq_len": max_seq_len,
    }
    return call_xqa(tavrin, arguments)


def launched():
    return [launch["kernel"] for launch in gpu_host_layer.launches()]


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.id)
def test_lengths_beyond_the_table_and_blocks_outside_the_cache(route, monkeypatch):
    for name, value in route.env.items():
        monkeypatch.setenv(name, value)
    if route.multiprocessors is not None:
        gpu_host_layer.set_device_property("multiProcessorCount", route.multiprocessors)
    capacity = route.block_size * route.max_blocks
    cache = build_xqa_cache([capacity], q_per_kv=6, block_size=route.block_size, kv_code=route.kv_code,
                            max_blocks=route.max_blocks, seed=route.stored_length % 1000)
    generator = torch.Generator().manual_seed(7)
    guards = add_guard_blocks(cache, route.kv_code, generator)
    poison(guards, route.kv_code)
    set_bad_blocks(cache, {(0, j): block for j, block in route.bad_blocks.items()})
    cache.seq_lens[0] = route.stored_length
    # The caller sizes the launch for the tokens the table holds.
    LP = -(-capacity // route.partition_size)
    max_seq_len = capacity if route.max_seq_len is None else route.max_seq_len

    out = decode(cache, build_xqa_workspace(1, 6, LP, route.kv_code), route, LP, max_seq_len)
    assert launched() == route.launches
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      SCALE, route.kv_code, route.k_scale, route.v_scale)
    torch.testing.assert_close(out.double(), expected, rtol=5e-3, atol=4e-3 * route.v_scale)

    gpu_host_layer.clear_launches()
    cache.seq_lens[0] = -5
    out = decode(cache, build_xqa_workspace(1, 6, LP, route.kv_code), route, LP, max_seq_len)
    assert launched() == route.launches
    assert bool((out == 0).all()), "a negative length is an empty sequence"


# ---- a launch refused in the middle of a route ---------------------------------------------------------------------

# The p64/p256 route's first kernel asks for 45568 bytes of dynamic shared memory, its second (the shared
# conversion table on top) for 46080. With a default limit of 45568 bytes per block the second kernel runs only
# if its opt-in attribute call succeeds.
SHORT_KERNEL_BYTES = 45568


def refuse_the_opt_in_attribute():
    gpu_host_layer.fail_next_attribute_call(skip=1)  # the first kernel's own call succeeds


def lower_the_opt_in_limit():
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", SHORT_KERNEL_BYTES + 256)


@pytest.mark.parametrize("refusal", [refuse_the_opt_in_attribute, lower_the_opt_in_limit],
                         ids=["attribute-call-fails", "opt-in-limit-too-low"])
def test_refused_launch_inside_a_route_raises_and_leaves_no_pending_error(refusal, monkeypatch):
    for name, value in {"TAVRIN_XQA_E4M3_G6_P256_BEGIN": "128", "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN": "384"}.items():
        monkeypatch.setenv(name, value)
    cache = build_xqa_cache([500], q_per_kv=6, block_size=256, kv_code=KV_FP8_E4M3, seed=21)
    route = Route("p64-p256", KV_FP8_E4M3, 256, 2, 64, 500, {}, P64_P256)
    gpu_host_layer.set_device_property("sharedMemPerBlock", SHORT_KERNEL_BYTES)
    refusal()
    with pytest.raises(RuntimeError) as error:
        decode(cache, build_xqa_workspace(1, 6, 8, KV_FP8_E4M3), route, 8, 500)
    assert str(error.value) == "CUDA error: invalid argument"
    assert launched() == P64_P256[:1], "a kernel was launched after the refused one"
    assert gpu_host_layer.peek_last_error() == 0, "the failure was left pending for a later operator"

    # The device as it was (the error state untouched): the same call runs the whole route.
    gpu_host_layer.set_device_property("sharedMemPerBlock", 48 * 1024)
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 96 * 1024)
    gpu_host_layer.clear_launches()
    out = decode(cache, build_xqa_workspace(1, 6, 8, KV_FP8_E4M3), route, 8, 500)
    assert launched() == P64_P256
    expected = paged_decode_reference(cache.q, cache.k_cache, cache.v_cache, cache.block_table, cache.seq_lens,
                                      SCALE, KV_FP8_E4M3)
    torch.testing.assert_close(out.double(), expected, rtol=5e-3, atol=4e-3)

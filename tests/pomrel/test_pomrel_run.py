"""pomrel.run in one process: its checks in order, the refusals that guard the caller's own buffers
and epochs, the kernel's flag slots and sums with the peers stood in for by buffers of this
process, and the bounded wait for a peer that never comes."""
import ctypes
import time

import pytest
import torch

import gpu_host_layer
import pomrel
from pomrel_peers import FLAG_WORDS
from pomrel_reference import (CASE_2_24_POSITIONS, CASE_2_24_RESULTS, UNKNOWN_CODE_BITS, expected_output,
                              random_codes, random_inputs, same_bits)

TORCH_SUFFIX = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def expected_message(condition: str) -> str:
    return f"Expected {condition} to be true, but got false." + TORCH_SUFFIX


INPUT = expected_message("input.is_cuda() && input.scalar_type() == torch::kFloat32 && input.is_contiguous()")
CODES = expected_message("codes.is_cuda() && codes.scalar_type() == torch::kUInt8 && codes.is_contiguous()")
OUTPUT = expected_message("output.is_cuda() && output.scalar_type() == torch::kFloat32 && output.is_contiguous()")
COUNTS = expected_message("rank >= 0 && rank < 4 && pointers.size() == 4 && flags.size() == 4 && epoch > 0")
SIZES = expected_message("input.numel() == output.numel() * 4 && codes.numel() == output.numel()")
DEVICE = "Exact peer reduction requires an SM70 device with at least 80 SMs"
ADDRESSES = expected_message("pointers[i] && flags[i]")
OWN_DATA = ("pointers[rank] must lie in a buffer this process allocated, with at least 16 * n bytes from it to the "
            "buffer's end")
OWN_FLAGS = ("flags[rank] must lie in a buffer this process allocated, with at least 2560 bytes from it to the "
             "buffer's end")
REPEATED_EPOCH = "epoch must differ from the epoch of the previous call with the same flags[rank]"

N = 40
RANK = 1
EPOCH = 3


def call(ranks, **changes):
    """A valid run call for rank RANK over `ranks` (n = N), as a dict of its seven arguments with
    some replaced."""
    args = dict(input=torch.zeros(4 * N), codes=torch.zeros(N, dtype=torch.uint8), output=torch.zeros(N),
                pointers=list(ranks.data), flags=list(ranks.flags), rank=RANK, epoch=EPOCH)
    args.update(changes)
    return args


def run(args):
    return pomrel.run(args["input"], args["codes"], args["output"], args["pointers"], args["flags"], args["rank"],
                      args["epoch"])


def replaced(values, index, value):
    values = list(values)
    values[index] = value
    return values


def offset(values, index, by):
    return replaced(values, index, values[index] + by)


# (what is wrong, the changes to a valid call, the device as the call finds it, the message). In
# check order: a row may hold several faults, and only the first check's message is raised.
CHECK_CASES = [
    ("input-non-contiguous-and-codes-int32", lambda r: dict(input=torch.zeros(2, 4 * N).t(),
                                                           codes=torch.zeros(N, dtype=torch.int32)), None, INPUT),
    ("input-float64", lambda r: dict(input=torch.zeros(4 * N, dtype=torch.float64)), None, INPUT),
    ("input-not-on-device", lambda r: dict(input=torch.zeros(4 * N, device="meta")), None, INPUT),
    ("codes-int8", lambda r: dict(codes=torch.zeros(N, dtype=torch.int8)), None, CODES),
    ("codes-non-contiguous", lambda r: dict(codes=torch.zeros(2 * N, dtype=torch.uint8)[::2]), None, CODES),
    ("output-float16", lambda r: dict(output=torch.zeros(N, dtype=torch.float16)), None, OUTPUT),
    ("output-not-on-device", lambda r: dict(output=torch.zeros(N, device="meta")), None, OUTPUT),
    ("rank-minus-1", lambda r: dict(rank=-1), None, COUNTS),
    ("rank-4", lambda r: dict(rank=4), None, COUNTS),
    ("three-pointers", lambda r: dict(pointers=r.data[:3]), None, COUNTS),
    ("five-flags", lambda r: dict(flags=r.flags + [r.flags[0]]), None, COUNTS),
    ("epoch-0", lambda r: dict(epoch=0), None, COUNTS),
    ("input-4n-plus-1", lambda r: dict(input=torch.zeros(4 * N + 1)), None, SIZES),
    ("codes-n-plus-1", lambda r: dict(codes=torch.zeros(N + 1, dtype=torch.uint8)), None, SIZES),
    ("capability-7.5-and-flags-2-zero", lambda r: dict(flags=replaced(r.flags, 2, 0)), (7, 5, 80), DEVICE),
    ("capability-7.2", lambda r: {}, (7, 2, 80), DEVICE),
    ("capability-8.0", lambda r: {}, (8, 0, 80), DEVICE),
    ("79-sms", lambda r: {}, (7, 0, 79), DEVICE),
    ("flags-2-zero", lambda r: dict(flags=replaced(r.flags, 2, 0)), None, ADDRESSES),
    ("pointers-0-zero", lambda r: dict(pointers=replaced(r.data, 0, 0)), None, ADDRESSES),
    ("flags-3-zero-and-own-data-foreign", lambda r: dict(flags=replaced(r.flags, 3, 0),
                                                         pointers=replaced(r.data, RANK, 4096)), None, ADDRESSES),
    # The checks on this rank's own buffers and epoch come after all of the above.
    ("own-data-not-allocated-here", lambda r: dict(pointers=replaced(r.data, RANK, 4096)), None, OWN_DATA),
    ("own-data-16n-minus-4-bytes-left", lambda r: dict(pointers=offset(r.data, RANK, 4)), None, OWN_DATA),
    ("own-data-is-a-flag-array-too-small", lambda r: dict(input=torch.zeros(4 * 161), codes=torch.zeros(
        161, dtype=torch.uint8), output=torch.zeros(161), pointers=replaced(r.data, RANK, r.flags[0])), None, OWN_DATA),
    ("own-flags-not-allocated-here", lambda r: dict(flags=replaced(r.flags, RANK, 4096)), None, OWN_FLAGS),
    ("own-flags-2556-bytes-left", lambda r: dict(flags=offset(r.flags, RANK, 4)), None, OWN_FLAGS),
    ("own-flags-in-a-small-data-buffer", lambda r: dict(flags=replaced(r.flags, RANK, r.data[0])), None, OWN_FLAGS),
]


@pytest.mark.parametrize("case", CHECK_CASES, ids=[c[0] for c in CHECK_CASES])
def test_checks_in_order(local_ranks, case):
    _, changes, device, message = case
    ranks = local_ranks(N)
    if device is not None:
        gpu_host_layer.set_device_capability(device[0], device[1])
        gpu_host_layer.set_device_property("multiProcessorCount", device[2])
    with pytest.raises(RuntimeError) as raised:
        run(call(ranks, **changes(ranks)))
    assert str(raised.value) == message
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("changes", [
    dict(epoch=-1), dict(epoch=2 ** 32), dict(rank=2 ** 31), dict(pointers=[1, 2, 3, 2 ** 63]),
    dict(input=[0.0] * (4 * N)),
], ids=["epoch-negative", "epoch-2-pow-32", "rank-beyond-int32", "pointer-beyond-int64", "input-not-a-tensor"])
def test_conversion_refuses_out_of_range_arguments(local_ranks, changes):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        run(call(local_ranks(N), **changes))


def test_keyword_arguments_are_refused(local_ranks):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pomrel.run(**call(local_ranks(N)))


# ---- one rank in one process, its peers' signals stored beforehand ----------------------------------

def reduce_alone(ranks, rank, epoch, inputs, codes):
    """Runs `rank` with the other ranks' inputs already published and every flag slot of its own
    array at the epoch; returns the output."""
    n = codes.numel()
    for q in range(4):
        if q != rank:
            ranks.store_chunk(q, inputs[q])
    ranks.peers_arrived(rank, epoch)
    output = torch.full((n,), float("nan"))
    assert pomrel.run(inputs[rank], codes, output, ranks.data, ranks.flags, rank, epoch) is None
    return output


@pytest.mark.parametrize("rank, n", [(0, 37), (3, 80 * 256 + 19)], ids=["rank-0-small", "rank-3-grid-stride"])
def test_one_rank_reduces_exactly(local_ranks, rank, n):
    ranks = local_ranks(n)
    generator = torch.Generator().manual_seed(n)
    inputs, codes = random_inputs(generator, n), random_codes(generator, n)
    output = reduce_alone(ranks, rank, 5, inputs, codes)
    expected = expected_output(inputs, codes, rank)
    assert bool(same_bits(output, expected).all())
    assert output[:CASE_2_24_POSITIONS].tolist() == CASE_2_24_RESULTS
    unknown = codes >= 15
    assert bool((output.view(torch.int32)[unknown] == UNKNOWN_CODE_BITS).all()) and bool(unknown.any())
    launch, = gpu_host_layer.launches()
    assert (launch["kernel"], launch["grid"], launch["block"], launch["smem"]) == (
        "pomrel::reduce_rows", (80, 1, 1), (256, 1, 1), 0)


@pytest.mark.parametrize("rank", [0, 2])
def test_signals_go_to_each_peers_slots_of_this_rank(local_ranks, rank):
    # n = 0: nothing is copied or summed, and the kernel still passes both barriers.
    ranks = local_ranks(0)
    epoch = 9
    empty = torch.zeros(0)
    reduce_alone(ranks, rank, epoch, [empty] * 4, torch.zeros(0, dtype=torch.uint8))
    slot_of_rank = [i % 4 == rank for i in range(FLAG_WORDS)]
    for q in range(4):
        words = ranks.flag_words(q)
        if q == rank:
            assert words == [epoch] * FLAG_WORDS
        else:
            # Entry slots 4 blk + rank and exit slots 320 + 4 blk + rank; the others untouched
            # since the zero fill.
            assert words == [epoch if mine else 0 for mine in slot_of_rank]


def test_own_buffers_may_start_inside_an_allocation(local_ranks):
    n = 8
    ranks = local_ranks(n)
    data = pomrel.allocate(16 * n + 64)[0]
    flags = pomrel.allocate(2560 + 128)[0]
    allocated = ranks.data[1], ranks.flags[1]
    try:
        ranks.data[1], ranks.flags[1] = data + 64, flags + 128
        generator = torch.Generator().manual_seed(1)
        inputs, codes = random_inputs(generator, n), torch.arange(n, dtype=torch.uint8)
        output = reduce_alone(ranks, 1, 2, inputs, codes)
        assert bool(same_bits(output, expected_output(inputs, codes, 1)).all())
    finally:
        ranks.data[1], ranks.flags[1] = allocated
        pomrel.release(data, True)
        pomrel.release(flags, True)


def test_a_repeated_epoch_is_refused_and_a_new_one_runs(local_ranks):
    n = 16
    ranks = local_ranks(n)
    generator = torch.Generator().manual_seed(2)
    inputs, codes = random_inputs(generator, n), random_codes(generator, n)
    reduce_alone(ranks, 0, 4, inputs, codes)
    with pytest.raises(RuntimeError) as raised:
        reduce_alone(ranks, 0, 4, inputs, codes)
    assert str(raised.value) == REPEATED_EPOCH
    assert len(gpu_host_layer.launches()) == 1
    reduce_alone(ranks, 0, 6, inputs, codes)
    # Another flag array of this process has its own last epoch.
    reduce_alone(ranks, 1, 4, inputs, codes)


def test_a_released_buffer_is_no_longer_this_rank_s(local_ranks):
    ranks = local_ranks(N)
    data, _ = pomrel.allocate(16 * N)
    pomrel.release(data, True)
    with pytest.raises(RuntimeError) as raised:
        run(call(ranks, pointers=replaced(ranks.data, RANK, data)))
    assert str(raised.value) == OWN_DATA


@pytest.mark.parametrize("fault", ["copy", "launch"])
def test_a_failed_call_does_not_use_up_its_epoch(local_ranks, fault):
    n = 16
    ranks = local_ranks(n)
    generator = torch.Generator().manual_seed(3)
    inputs, codes = random_inputs(generator, n), random_codes(generator, n)
    if fault == "copy":
        gpu_host_layer.fail_next_runtime_call("cudaMemcpyAsync", 1)
        message = "CUDA error: invalid argument"
    else:
        # A device that refuses 256-thread blocks refuses the launch.
        gpu_host_layer.set_device_property("maxThreadsPerBlock", 128)
        message = "CUDA error: invalid configuration argument"
    with pytest.raises(RuntimeError) as raised:
        reduce_alone(ranks, 2, 7, inputs, codes)
    assert str(raised.value).startswith(message)
    gpu_host_layer.reset_device()
    output = reduce_alone(ranks, 2, 7, inputs, codes)
    assert bool(same_bits(output, expected_output(inputs, codes, 2)).all())


# ---- a peer that never comes ---------------------------------------------------------------------

def test_an_absent_peer_ends_the_kernel_with_a_trap(local_ranks):
    ranks = local_ranks(N)
    gpu_host_layer.set_timer_speed(1000.0)  # the kernel's 30 s wait lasts 30 ms
    start = time.monotonic()
    # Rank 0 alone: no peer signals its arrival.
    assert run(call(ranks, rank=0, epoch=1)) is None  # the error is not known when the work is enqueued
    assert time.monotonic() - start < 20
    assert gpu_host_layer.synchronize() == 719  # unspecified launch failure
    # The context stays unusable: every later call fails with the same error.
    with pytest.raises(RuntimeError) as raised:
        pomrel.allocate(64)
    assert str(raised.value).startswith("CUDA error: unspecified launch failure")
    with pytest.raises(RuntimeError) as raised:
        run(call(ranks, rank=0, epoch=2))
    assert str(raised.value).startswith("CUDA error: unspecified launch failure")
    assert gpu_host_layer.get_last_error() == 719

"""The CPU execution layer against plain references: barriers, warp collectives, atomics, launch
semantics, and misuse that a GPU would hang or corrupt on."""
import numpy as np
import pytest
import torch

import _layer_test_kernels as kernels
import gpu_host_layer as layer
from host_build import UNDER_ASAN, run_isolated


def test_block_reduction_with_barriers():
    x = torch.randn(1000, dtype=torch.float32)
    padded = torch.zeros(1024)
    padded[:1000] = x
    expected = padded.view(4, 256).double().sum(1)
    torch.testing.assert_close(kernels.block_sum(x).double(), expected, rtol=0, atol=1e-4)


def test_warp_sum_max_and_ballot():
    x = torch.randn(256, dtype=torch.float32)
    sums, maxima, ballots = kernels.warp_ops(x)
    warps = x.view(8, 32)
    torch.testing.assert_close(sums.double(), warps.double().sum(1), rtol=0, atol=1e-5)
    torch.testing.assert_close(maxima, warps.max(1).values)
    weights = torch.tensor([1 << i for i in range(32)], dtype=torch.int64)
    expected_ballots = ((warps > 0).long() * weights).sum(1)
    assert ballots.long().bitwise_and(0xFFFFFFFF).tolist() == expected_ballots.tolist()


def shuffle_reference(operand, width):
    lanes = range(32)
    values = [100 + lane for lane in lanes]
    idx, up, down, xor = [], [], [], []
    for lane in lanes:
        base = lane & ~(width - 1)
        idx.append(values[base + (operand % width)])
        up.append(values[lane - operand] if lane - base >= operand else values[lane])
        down.append(values[lane + operand] if lane - base + operand < width else values[lane])
        x = lane ^ operand
        xor.append(values[x] if x < base + width else values[lane])
    any_ = [1] * 32 if 0 <= operand < 32 else [0] * 32
    all_ = [0] * 32 if 0 <= operand < 32 else [1] * 32
    return [idx, up, down, xor, any_, all_]


@pytest.mark.parametrize("operand,width", [
    (0, 32), (5, 32), (16, 32), (1, 16), (3, 8), (7, 8), (1, 2), (31, 32), (9, 8),
], ids=lambda v: str(v))
def test_shuffle_modes_with_width(operand, width):
    assert kernels.shuffle_modes(operand, width).tolist() == shuffle_reference(operand, width)


@pytest.mark.parametrize("threads", [8, 16], ids=["block8", "block16"])
def test_blocks_smaller_than_a_warp_use_full_mask_collectives(threads):
    x = torch.randn(threads * 3)
    out = kernels.small_block(x, threads)
    expected = x.view(3, threads).sum(1, keepdim=True).expand(3, threads).reshape(-1)
    torch.testing.assert_close(out, expected, rtol=0, atol=1e-5)


def test_atomics_histogram_float_max_and_64bit_shared_cas():
    values = torch.randint(0, 1000, (700,), dtype=torch.int32)
    bins, total, max_value, packed_min = kernels.histogram(values, 13)
    assert bins.tolist() == torch.bincount(values.long() % 13, minlength=13).tolist()
    assert total.item() == pytest.approx(values.double().sum().item(), rel=1e-6)
    assert max_value.item() == values.max().item()
    first = int(torch.argmin(values * 1024 + torch.arange(700)))
    assert packed_min.item() == (int(values[first]) << 32) | first


@pytest.mark.parametrize("grid,block", [([2, 3, 1], [4, 2, 1]), ([1, 2, 2], [2, 2, 3])], ids=["2d", "3d"])
def test_thread_and_block_indices(grid, block):
    out = kernels.indices(grid, block)
    expected = [[tx, ty, tz, bx, by, bz]
                for bz in range(grid[2]) for by in range(grid[1]) for bx in range(grid[0])
                for tz in range(block[2]) for ty in range(block[1]) for tx in range(block[0])]
    assert out.tolist() == expected


@pytest.mark.parametrize("grid,block,smem,message", [
    ([1, 1, 1], [32, 1, 1], 0, "no error"),
    ([0, 1, 1], [32, 1, 1], 0, "invalid configuration argument"),
    ([1, 0, 1], [32, 1, 1], 0, "invalid configuration argument"),
    ([1, 1, 1], [0, 1, 1], 0, "invalid configuration argument"),
    ([1, 1, 1], [1025, 1, 1], 0, "invalid configuration argument"),
    ([1, 1, 1], [32, 32, 2], 0, "invalid configuration argument"),
    ([1, 1, 1], [1, 1, 65], 0, "invalid configuration argument"),
    ([1, 65536, 1], [32, 1, 1], 0, "invalid configuration argument"),
    ([1, 1, 1], [32, 1, 1], 48 * 1024, "no error"),
    ([1, 1, 1], [32, 1, 1], 48 * 1024 + 1, "invalid argument"),
], ids=["ok", "grid-x-zero", "grid-y-zero", "block-zero", "1025-threads", "2048-threads", "block-z-65",
        "grid-y-65536", "48k-smem", "48k+1-smem-no-opt-in"])
def test_launch_configuration_errors(grid, block, smem, message):
    x = torch.ones(10)
    out = torch.zeros(10)
    assert kernels.scale(x, out, 2.0, grid, block, smem) == message
    launched = message == "no error"
    assert out.tolist() == ([2.0] * 10 if launched else [0.0] * 10)
    assert len(layer.launches()) == (1 if launched else 0)


def test_error_stays_pending_until_read():
    layer.fail_next_attribute_call(9)
    assert kernels.dynamic_shared(16, 1, 1024)[0] == "invalid configuration argument"
    assert layer.peek_last_error() == 9  # a peek leaves it pending
    out = torch.zeros(4)
    # A good launch afterwards still reports the earlier error at its check, and clears it.
    assert kernels.scale(torch.ones(4), out, 3.0, [1, 1, 1], [4, 1, 1], 0) == "invalid configuration argument"
    assert out.tolist() == [3.0] * 4
    assert layer.get_last_error() == 0


def test_an_attribute_failure_can_wait_for_later_calls():
    layer.fail_next_attribute_call(9, skip=1)
    assert kernels.dynamic_shared(16, 1, 1024)[0] == "no error"
    assert kernels.dynamic_shared(16, 1, 1024)[0] == "invalid configuration argument"
    assert layer.get_last_error() == 9
    assert kernels.dynamic_shared(16, 1, 1024)[0] == "no error"


@pytest.mark.parametrize("count,opt_in,message", [
    (12 * 1024, 0, "no error"),                # 48 KB: the default limit
    (12 * 1024 + 1, 0, "invalid argument"),     # above it without the attribute
    (20 * 1024, 80 * 1024, "no error"),         # above it within the opt-in
    (20 * 1024, 64 * 1024, "invalid argument"),  # above the opt-in that was set
    (24 * 1024, 96 * 1024, "no error"),         # Volta's 96 KB
    (16, 96 * 1024 + 1, "invalid argument"),    # the attribute itself refuses more than 96 KB
], ids=["48k", "48k+4", "80k-opt-in", "over-opt-in", "96k", "attribute-over-96k"])
def test_dynamic_shared_memory_limits(count, opt_in, message):
    got, out = kernels.dynamic_shared(count, 2, opt_in)
    assert got == message
    if message == "no error":
        # Thread 0 adds the values in order in FP32; the reference does the same.
        total = np.float32(0)
        for i in range(count):
            total = np.float32(total + np.float32(i))
        assert out.tolist() == [float(total)] * 2


def test_launch_record_names_the_instance_and_geometry():
    kernels.dynamic_shared(64, 3, 0)
    kernels.block_sum(torch.ones(300))
    records = layer.launches()
    assert [r["kernel"] for r in records] == ["{anonymous}::dynamic_shared_kernel",
                                              "{anonymous}::block_sum_kernel<256>"]
    assert records[0]["grid"] == (3, 1, 1) and records[0]["block"] == (128, 1, 1) and records[0]["smem"] == 256
    assert records[1]["grid"] == (2, 1, 1) and records[1]["block"] == (256, 1, 1) and records[1]["smem"] == 0


def test_device_properties_default_to_v100_and_can_change():
    props = layer.device_properties()
    assert (props["major"], props["minor"], props["multiProcessorCount"]) == (7, 0, 80)
    assert props["sharedMemPerBlockOptin"] == 96 * 1024
    layer.set_device_capability(8, 0)
    layer.set_device_property("multiProcessorCount", 108)
    props = layer.device_properties()
    assert (props["major"], props["minor"], props["multiProcessorCount"]) == (8, 0, 108)
    layer.reset_device()
    assert layer.device_properties()["major"] == 7


@pytest.mark.parametrize("kind,message", [
    (kernels.MISUSE_BARRIER_SKIPPED,
     "__syncthreads reached by thread (1,0,0) after thread (0,0,0) exited"),
    (kernels.MISUSE_BARRIER_AFTER_EXIT,
     "__syncthreads reached by thread (1,0,0) after thread (0,0,0) exited"),
    (kernels.MISUSE_WARP_MASKS,
     "warp collective masks disagree: lane 0 uses 0x00000003, lane 1 uses 0xffffffff"),
    (kernels.MISUSE_WARP_LANE_MISSING,
     "shuffle by lane 0 reads lane 3, which has exited"),
    (kernels.MISUSE_WARP_DIFFERENT_COLLECTIVES,
     "lanes 0 and 1 of a warp wait at different warp collectives"),
], ids=["barrier-skipped", "barrier-after-exit", "warp-masks", "warp-lane-exited", "warp-different-collectives"])
def test_misuse_is_an_error_not_a_hang(kind, message):
    with pytest.raises(RuntimeError) as info:
        kernels.misuse(kind)
    assert str(info.value) == "kernel {anonymous}::misuse_kernel block (0,0,0): " + message


def test_write_beyond_dynamic_shared_memory_is_caught():
    code = "import _layer_test_kernels as k\nk.misuse(k.MISUSE_SHARED_OVERRUN)\n"
    if UNDER_ASAN:
        # The sanitizer stops the process at the first bad write.
        result = run_isolated(code)
        assert result.returncode != 0
        assert "AddressSanitizer: use-after-poison" in result.stderr
    else:
        with pytest.raises(RuntimeError, match="wrote beyond the 256 bytes of dynamic shared memory of its launch"):
            kernels.misuse(kernels.MISUSE_SHARED_OVERRUN)


def test_fp32_denormals_flush_to_zero_inside_kernels_only():
    x = torch.tensor([1e-39, -1e-39, 1e-30, 3.0], dtype=torch.float32)
    out = torch.full((4,), 7.0)
    assert kernels.scale(x, out, 1.0, [1, 1, 1], [4, 1, 1], 0) == "no error"
    assert out.tolist() == [0.0, 0.0, torch.tensor(1e-30).item(), 3.0]
    assert torch.signbit(out[1])
    # The caller's own arithmetic keeps its denormals after the launch.
    assert (x[:1] * 1.0).item() != 0.0

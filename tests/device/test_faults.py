"""Bugs a V100 shows that a CPU run in thread order would hide, and the limits at which a V100
refuses a launch: each faulty kernel fails (wrong result or a clear fault) under the schedule that
exposes it, and its fixed form gives the right result in every schedule."""
import contextlib
import pathlib
import re

import pytest
import torch

import _faults_test_kernels as kernels
import gpu_host_layer as layer
from host_build import BUILD_DIR, UNDER_ASAN, run_isolated

# The orders a test of this file runs in where the schedule matters; the warp-ahead forms run the
# first or last warp of a block of two or more warps through each barrier interval before the others.
WARP_AHEAD = ["forward+first-warp-ahead", "reverse+last-warp-ahead", "reverse+first-warp-ahead",
              "shuffle:13+last-warp-ahead"]
SCHEDULES = ["forward", "reverse", "shuffle:11", "shuffle:12", *WARP_AHEAD]
SOURCE = pathlib.Path(__file__).resolve().parents[2] / "device" / "tests" / "faults_kernels.cu"


@contextlib.contextmanager
def schedule(name):
    before = layer.schedule()
    layer.set_schedule(name)
    try:
        yield
    finally:
        layer.set_schedule(before)


@contextlib.contextmanager
def strict(flag):
    before = layer.strict()
    layer.set_strict(flag)
    try:
        yield
    finally:
        layer.set_strict(before)


def fault(name, message):
    """The exact text of a fault the layer raises in block (0,0,0) of the named kernel."""
    return f"kernel {{anonymous}}::{name} block (0,0,0): {message}"


def source_line(marker):
    lines = SOURCE.read_text().splitlines()
    return next(i + 1 for i, line in enumerate(lines) if marker in line)


# ---- races that the order of threads or blocks decides ------------------------------------------

VALUES = torch.arange(1, 33, dtype=torch.float32)
TWO_WARPS = torch.arange(1, 65, dtype=torch.float32)
# Three tiles of 64 for the tile pipeline; every warp sums all of them.
TILES = torch.arange(3 * 64, dtype=torch.float32)

RACES = {
    # name: (run(fixed) -> tensor, expected, the schedule that exposes the bug)
    "missing-barrier-before-read": (lambda fixed: kernels.broadcast(7.5, fixed), torch.full((64,), 7.5), "reverse"),
    "missing-barrier-before-sum": (lambda fixed: kernels.gather(TWO_WARPS, fixed), TWO_WARPS.sum().reshape(1),
                                   "forward"),
    "missing-syncwarp": (lambda fixed: kernels.lane_neighbour(VALUES, fixed),
                         torch.cat([VALUES[:1], VALUES[:-1]]), "reverse"),
    "block-reads-other-block": (lambda fixed: kernels.cross_block(fixed), VALUES, "reverse"),
    "missing-barrier-between-warps": (lambda fixed: kernels.tile_pipeline(TILES, fixed),
                                      TILES.sum().expand(2), "forward+first-warp-ahead"),
    "uninitialised-shared-accumulator": (lambda fixed: kernels.shared_accumulator(torch.ones(96), 3, fixed),
                                         torch.full((3,), 32.0), "forward"),
}


@pytest.mark.parametrize("case", RACES, ids=list(RACES))
def test_race_gives_a_wrong_result_in_the_schedule_that_exposes_it(case):
    run, expected, exposing = RACES[case]
    with schedule(exposing):
        got = run(False)
    assert not torch.equal(got, expected)


@pytest.mark.parametrize("order", SCHEDULES)
@pytest.mark.parametrize("case", RACES, ids=list(RACES))
def test_fixed_kernel_is_right_in_every_schedule(case, order):
    run, expected, _ = RACES[case]
    with schedule(order):
        assert torch.equal(run(True), expected)


@pytest.mark.parametrize("order,ahead", [(order, order.split("+")[1]) for order in WARP_AHEAD], ids=WARP_AHEAD)
def test_a_warp_ahead_writes_the_next_tile_before_the_other_warp_reads_this_one(order, ahead):
    # The warp ahead sums every tile as written; the other warp reads the first two tiles with the
    # half that the warp ahead has already replaced by the next tile's (64 more in each element).
    got = {}
    with schedule(order):
        got["first-warp-ahead"], got["last-warp-ahead"] = kernels.tile_pipeline(TILES, False).tolist()
    right = TILES.sum().item()
    behind = "last-warp-ahead" if ahead == "first-warp-ahead" else "first-warp-ahead"
    assert got[ahead] == right
    assert got[behind] == right + 2 * 32 * 64


@pytest.mark.parametrize("order", SCHEDULES)
def test_a_warp_ahead_that_waits_for_the_other_warp_hands_over(order):
    # Warp 0 spins on an atomic, warp 1 through a vote (progress in every pass) for what only the
    # other warp provides.
    with schedule(order):
        out = kernels.warp_handoff()
    assert out.tolist() == [11.0] * 32 + [10.0] * 32


@pytest.mark.parametrize("case", RACES, ids=list(RACES))
def test_every_race_shows_in_one_of_the_test_suites_two_schedules(case):
    # scripts/test.sh runs the kernel tests in these two: between them they expose what forward and
    # reverse expose (within a warp, between warps, between blocks) and the barrier missing between
    # warps that meet only at warp-level work.
    run, expected, _ = RACES[case]
    exposed = []
    for order in ["forward+first-warp-ahead", "reverse+last-warp-ahead"]:
        with schedule(order):
            exposed.append(not torch.equal(run(False), expected))
    assert any(exposed)


def test_shared_memory_reads_as_nan_until_written_in_every_block():
    # Without the fix every block reads the poison, not 0 nor the previous block's sum.
    for order in SCHEDULES:
        with schedule(order):
            assert torch.isnan(kernels.shared_accumulator(torch.ones(96), 3, False)).all()


def test_float_atomics_apply_in_schedule_order():
    # 2^24 absorbs a following 1 in FP32, so the sum depends on the order of the adds.
    values = torch.ones(32)
    values[0] = 2.0 ** 24
    values[31] = -(2.0 ** 24)

    def sequential(order):
        total = torch.zeros((), dtype=torch.float32)
        for i in order:
            total = total + values[i]
        return total.item()

    with schedule("forward"):
        forward = kernels.atomic_sum(values).item()
    with schedule("reverse"):
        reverse = kernels.atomic_sum(values).item()
    assert forward == sequential(range(32)) == 0.0
    assert reverse == sequential(reversed(range(32))) == 30.0


# ---- synchronisation misuse ---------------------------------------------------------------------

@pytest.mark.parametrize("order", SCHEDULES)
def test_threads_at_different_barriers_are_a_fault(order):
    message = (f"__syncthreads at faults_kernels.cu:{source_line('barrier site A')} (thread (0,0,0)) and at "
               f"faults_kernels.cu:{source_line('barrier site B')} (thread (16,0,0)) meet as one barrier")
    with schedule(order), pytest.raises(RuntimeError) as info:
        kernels.split_barrier()
    assert str(info.value) == fault("split_barrier_kernel", message)


@pytest.mark.parametrize("order", SCHEDULES)
def test_every_thread_waiting_is_a_deadlock(order):
    with schedule(order), pytest.raises(RuntimeError) as info:
        kernels.warp_barrier_deadlock()
    assert str(info.value) == fault(
        "warp_barrier_deadlock_kernel",
        "deadlock: 63 threads wait at __syncthreads, 1 at warp collectives, 0 have exited; "
        "thread (0,0,0) waits at a warp collective with mask 0x00000003")


@pytest.mark.parametrize("order", SCHEDULES)
@pytest.mark.parametrize("case,run,message", [
    ("outside-mask", kernels.shuffle_outside_mask, "shuffle by lane 0 reads lane 20, which is outside the mask"),
    ("exited-lane", kernels.shuffle_exited_lane, "shuffle by lane 0 reads lane 3, which has exited"),
], ids=["outside-mask", "exited-lane"])
def test_shuffle_from_a_lane_that_takes_no_part_is_a_fault_in_strict_mode(case, run, message, order):
    name = {"outside-mask": "shuffle_outside_mask_kernel", "exited-lane": "shuffle_exited_lane_kernel"}[case]
    with schedule(order), strict(True), pytest.raises(RuntimeError) as info:
        run()
    assert str(info.value) == fault(name, message)


def test_shuffle_from_a_lane_that_takes_no_part_reads_poison_otherwise():
    with strict(False):
        outside = kernels.shuffle_outside_mask()
        exited = kernels.shuffle_exited_lane()
    assert torch.isnan(outside).all()
    assert torch.isnan(exited[torch.arange(32) != 3]).all()


@pytest.mark.parametrize("order", SCHEDULES)
def test_exited_lanes_take_no_part_in_full_mask_votes_and_warp_barriers(order):
    with schedule(order):
        ballots = kernels.vote_after_exit()
    even_lanes_below_20 = sum(1 << lane for lane in range(0, 20, 2))
    assert ballots.tolist() == [even_lanes_below_20] * 20


@pytest.mark.parametrize("order", SCHEDULES)
def test_a_collective_whose_mask_leaves_out_calling_lanes_names_the_lowest_of_them(order):
    # Lanes 16-31 call a shuffle with mask 0x0000ffff: whichever the schedule runs first, lane 16
    # is named.
    with schedule(order), pytest.raises(RuntimeError) as info:
        kernels.mask_leaves_out_callers()
    assert str(info.value) == fault("mask_leaves_out_callers_kernel",
                                    "warp collective with mask 0x0000ffff called by lane 16, which the mask does not name")


@pytest.mark.parametrize("order", SCHEDULES)
@pytest.mark.parametrize("blocks", [1, 3], ids=["one-block", "three-blocks"])
def test_a_spin_wait_that_nothing_can_satisfy_is_a_fault(order, blocks):
    # With three blocks all are resident and all spin: the lowest is named, whichever the
    # schedule's block order admitted first.
    before = layer.watchdog_seconds()
    layer.set_watchdog_seconds(0.2)
    try:
        with schedule(order), pytest.raises(RuntimeError) as info:
            kernels.spin_forever(blocks)
    finally:
        layer.set_watchdog_seconds(before)
    assert str(info.value) == fault(
        "spin_forever_kernel",
        "no progress for 0.2 s: 1 threads spin (thread (0,0,0) first), 63 wait at __syncthreads, "
        "0 at warp collectives, 0 have exited")


@pytest.mark.parametrize("blocks,dynamic_bytes,fits", [
    (4, 40 * 1024, True),  # two 40 KB blocks per SM of 96 KB, two SMs
    (5, 40 * 1024, False),
    (5, 0, True),  # threads alone would let 32 blocks of 64 threads share an SM
    (4, 48 * 1024, True),  # two 48 KB blocks fill an SM's 96 KB exactly
])
def test_blocks_that_wait_for_the_whole_grid_need_it_resident_as_on_a_v100(blocks, dynamic_bytes, fits):
    layer.set_device_property("multiProcessorCount", 2)
    before = layer.watchdog_seconds()
    layer.set_watchdog_seconds(0.2 if not fits else before)
    try:
        if fits:
            assert kernels.grid_arrival(blocks, dynamic_bytes).tolist() == [blocks] * blocks
        else:
            with pytest.raises(RuntimeError) as info:
                kernels.grid_arrival(blocks, dynamic_bytes)
    finally:
        layer.set_watchdog_seconds(before)
    if not fits:
        # The fault names the lowest resident block; which blocks became resident depends on the
        # schedule's block order.
        assert re.fullmatch(
            re.escape("kernel {anonymous}::grid_arrival_kernel block (") + r"\d+" + re.escape(
                ",0,0): no progress for 0.2 s: 1 threads spin (thread (0,0,0) first), 0 wait at __syncthreads, "
                "0 at warp collectives, 63 have exited"),
            str(info.value))


def test_a_spin_on_plain_loads_ends_the_process_with_a_message():
    result = run_isolated(
        "import os\n"
        "import gpu_host_layer as layer, _faults_test_kernels as k\n"
        "layer.set_watchdog_seconds(0.25)\n"
        "k.volatile_spin()\n")
    assert result.returncode == 70, result.stderr
    assert ("device layer: kernel {anonymous}::volatile_spin_kernel block (0,0,0): thread (0,0,0) ran for "
            in result.stderr)
    assert ("without reaching a barrier, a warp collective, an atomic, a fence or __nanosleep; a wait on plain "
            "loads never lets the other threads run here" in result.stderr)


def test_a_thread_that_runs_out_of_stack_is_a_fault():
    with pytest.raises(RuntimeError) as info:
        kernels.deep_recursion(4000)
    assert re.fullmatch(r"kernel \{anonymous\}::deep_recursion_kernel block \(0,0,0\): "
                        r"thread \(0,0,0\) used more than \d+ KB of stack", str(info.value))
    # A shallow recursion runs.
    assert kernels.deep_recursion(3).item() > 0


# ---- shared memory --------------------------------------------------------------------------------

def test_overrun_of_a_shared_variable_through_a_helper_is_caught():
    if UNDER_ASAN:
        result = run_isolated("import _faults_test_kernels as k\nk.helper_overrun(65)\n")
        assert result.returncode != 0
        assert "AddressSanitizer: use-after-poison" in result.stderr
        assert "fill_row" in result.stderr
    else:
        with pytest.raises(RuntimeError) as info:
            kernels.helper_overrun(65)
        assert str(info.value) == fault("helper_overrun_kernel", "wrote beyond the 256 bytes of shared variable row")
    assert kernels.helper_overrun(64).item() == 3.0


# ---- launch limits of a V100 (from the kernels' sm_70 resources) --------------------------------

needs_table = pytest.mark.needs_resource_table


@needs_table
@pytest.mark.parametrize("dynamic,opt_in,message", [
    (8 * 1024, 0, "no error"),                   # 40 KB static + 8 KB: the 48 KB a block gets by default
    (8 * 1024 + 4, 0, "invalid argument"),       # one float more
    (16 * 1024, 0, "invalid argument"),          # 40 + 16 KB without the opt-in
    (16 * 1024, 16 * 1024, "no error"),          # with it
    (56 * 1024, 56 * 1024, "no error"),          # 40 + 56 = the 96 KB of a V100
    (16 * 1024, 56 * 1024 + 4, "invalid argument"),  # the attribute may not exceed 96 KB - static
], ids=["48k-total", "48k-total+4", "56k-no-opt-in", "56k-opt-in", "96k-total", "attribute-over-96k-minus-static"])
def test_static_and_dynamic_shared_memory_count_together(dynamic, opt_in, message):
    assert layer.kernel_resources("{anonymous}::static_shared_kernel")["static_shared"] == 40 * 1024
    got, out = kernels.static_shared(dynamic, opt_in)
    assert got == message
    if message == "no error":
        assert out.tolist() == [31.0 - i + 1.0 for i in range(32)]


@needs_table
@pytest.mark.parametrize("threads,message", [
    (128, "no error"), (129, "too many resources requested for launch"), (256, "too many resources requested for launch"),
])
def test_launch_beyond_the_kernels_launch_bounds_is_refused(threads, message):
    assert layer.kernel_resources("{anonymous}::bounded_kernel")["max_threads"] == 128
    assert kernels.bounded(threads) == message


@needs_table
def test_launch_with_more_registers_than_a_block_may_hold_is_refused():
    registers = layer.kernel_resources("{anonymous}::register_heavy_kernel")["registers"]
    assert registers > 64  # else 1024 threads would fit

    def fits(threads):  # registers go to warps in units of 256
        return -(-threads // 32) * -(-registers * 32 // 256) * 256 <= 65536

    for threads in (256, 512, 1024):
        expected = "no error" if fits(threads) else "too many resources requested for launch"
        assert kernels.register_heavy(threads) == expected, threads
    assert not fits(1024)


@needs_table
def test_the_resource_table_is_found_beside_the_build_it_belongs_to():
    # The folder is configured relative to the layer's library, so any checkout finds its own.
    result = run_isolated(
        "import os\n"
        "os.environ.pop('GPU_KERNEL_RESOURCES', None)\n"
        "import gpu_host_layer as layer\n"
        "print(layer.resource_table_loaded(), layer.resource_table_dir())\n")
    assert result.stdout.split() == ["True", str(BUILD_DIR.parent / "sm70" / "kernel_resources")]


@needs_table
def test_strict_mode_refuses_a_kernel_the_resource_table_does_not_list(tmp_path):
    (tmp_path / "other.tsv").write_text("# registers\tstatic_shared\tlocal\tmax_threads\tname\n"
                                        "8\t0\t0\t0\tsome_other_kernel(int)\n")
    result = run_isolated(
        "import os\n"
        f"os.environ['GPU_KERNEL_RESOURCES'] = {str(tmp_path)!r}\n"
        "os.environ['GPU_HOST_STRICT'] = '1'\n"
        "import torch, _faults_test_kernels as k\n"
        "try:\n"
        "    k.bounded(32)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    assert result.stdout.strip() == (
        f"device layer: kernel {{anonymous}}::bounded_kernel is not in the sm_70 resource table in {tmp_path} "
        "(rebuild the sm70 flavour)")


# ---- numerics ---------------------------------------------------------------------------------------

def test_kernels_built_without_flush_to_zero_keep_fp32_and_fp64_denormals():
    f = torch.tensor([1e-39, -1e-40, 1e-45, 3.0], dtype=torch.float32)
    d = torch.tensor([1e-310, -4e-320, 5e-324, 3.0], dtype=torch.float64)
    fout, dout = kernels.denormals(f, d)
    assert torch.equal(fout, f) and torch.equal(dout, d)


# ---- settings -------------------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["forward", "reverse", "shuffle:0", "shuffle:18446744073709551615",
                                  "forward+first-warp-ahead", "reverse+last-warp-ahead", "shuffle:5+first-warp-ahead"])
def test_schedule_round_trips(text):
    with schedule(text):
        assert layer.schedule() == text


SCHEDULE_FORMS = ("forward, reverse, shuffle or shuffle:SEED, optionally followed by +first-warp-ahead or "
                  "+last-warp-ahead")


@pytest.mark.parametrize("text", ["", "backward", "shuffle:", "shuffle:-1", "shuffle:1x", "Forward",
                                  "+first-warp-ahead", "forward+", "forward+warp-ahead", "shuffle+3",
                                  "forward+first-warp-ahead+last-warp-ahead", "forward+first-warp-ahead "])
def test_unknown_schedule_is_refused(text):
    with pytest.raises(ValueError) as info:
        layer.set_schedule(text)
    assert str(info.value) == f"schedule must be {SCHEDULE_FORMS}, not '{text}'"


def test_unknown_schedule_in_the_environment_is_reported_at_the_first_launch():
    result = run_isolated(
        "import os\n"
        "os.environ['GPU_HOST_SCHEDULE'] = 'sideways'\n"
        "import _faults_test_kernels as k\n"
        "try:\n"
        "    k.bounded(32)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    assert result.stdout.strip() == (
        f"device layer: GPU_HOST_SCHEDULE must be {SCHEDULE_FORMS}, not 'sideways'")

"""Test set-up: the build the tests import (see host_build.py), the device layer's state between
tests, and what lets the suite run spread over processes (pytest-xdist, as scripts/test.sh runs it).

Markers:
- `needs_resource_table`: the test expects the launch limits that the sm70 build's kernel resource
  table gives the layer (static shared memory, registers, launch bounds); it skips without one.
- `processes(n)`: the test starts n processes of its own; such tests run one after another in one
  worker of a run, so that a run never has more of them going at once than one.
- `xdist_group(name)` (pytest-xdist's own): tests of one group run in one worker process, for a
  module whose fixtures are expensive to build in every worker.
- `timeout(seconds)` (pytest-timeout's own): the time limit of one test, in place of the `timeout` of
  pytest.ini.

A test that passes its time limit (set-up, call and tear-down) ends its process with every thread's
Python stack printed, and a worker process that dies ends the run (pytest.ini: no replacement
workers); either way the run fails and names the test."""
import faulthandler
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from host_build import BUILD_DIR, UNDER_ASAN  # noqa: E402

if UNDER_ASAN and "libasan" not in os.environ.get("LD_PRELOAD", ""):
    raise pytest.UsageError("the host-asan build runs under the sanitizer preload: use scripts/test.sh, "
                            "or GPU_TEST_BUILD=host for the plain host build")
sys.path.insert(0, str(BUILD_DIR))

# Strict mode: what the layer would otherwise only approximate (a shuffle reading a lane that takes
# no part, a kernel missing from the sm_70 resource table) is a fault. Read when the layer loads.
os.environ.setdefault("GPU_HOST_STRICT", "1")

import gpu_host_layer  # noqa: E402
import torch  # noqa: E402

# The FP64 references run many small operations, which the framework's intra-op thread pool only
# slows down; and a run's processes already use every core.
torch.set_num_threads(1)

# New tensors are filled (NaN for floats, the largest value for integers), so an output element a
# kernel forgets to write reads as garbage instead of a plausible leftover.
torch.use_deterministic_algorithms(True)
torch.utils.deterministic.fill_uninitialized_memory = True


@pytest.fixture(autouse=True)
def fresh_device():
    """Every test starts on a plain simulated V100 with an empty launch record."""
    gpu_host_layer.reset_device()
    gpu_host_layer.clear_launches()
    yield
    gpu_host_layer.reset_device()


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_resource_table: skipped without the sm70 kernel resource table")
    config.addinivalue_line("markers", "processes(n): the test starts n processes; such tests run one at a time")
    global _timeout_stream
    # The terminal, taken before any test's output is captured (captured output is lost when its
    # process ends).
    _timeout_stream = os.dup(2)


# pytest-timeout's own timers act by running Python code at the limit (a SIGALRM handler, or a timer
# thread that then ends the process), which a test stuck in C++ never lets run: the modules' bindings
# hold the interpreter lock until a launch returns. faulthandler's timer is a thread that needs no
# interpreter lock: at the limit it prints the Python stack of every thread (the test's frames among
# them) and ends the process with status 1, which pytest-xdist reports as a crash of the test.
_timeout_stream = None


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    faulthandler.dump_traceback_later(settings.timeout, exit=True, file=_timeout_stream)
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()
    return True


# A worker that dies while it collects leaves no test to blame, and its run would end as "no tests
# ran" with status 0: the controlling process fails such a run.
_crashed_workers = []


def pytest_testnodedown(node, error):
    if error is not None:
        _crashed_workers.append(node.gateway.id)


def pytest_sessionfinish(session, exitstatus):
    if _crashed_workers and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, exitstatus):
    for worker in _crashed_workers:
        terminalreporter.write_line(f"worker {worker} went down before its tests were done: the run stopped there")


@pytest.hookimpl(tryfirst=True)  # before pytest-xdist reads the groups
def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.get_closest_marker("processes") is not None:
            # One group: under pytest-xdist's loadgroup distribution one worker runs them in turn.
            item.add_marker(pytest.mark.xdist_group("processes"))


def pytest_runtest_setup(item):
    if item.get_closest_marker("needs_resource_table") is not None and not gpu_host_layer.resource_table_loaded():
        pytest.skip("no sm70 kernel resource table (build the sm70 flavour)")


# scripts/test.sh collects every test's time (set-up, call and tear-down) in GPU_TEST_DURATIONS, for the
# slowest tests and the cold 2-core estimate (scripts/ci_times.py). Written by the controlling process
# only: pytest-xdist hands it every worker's reports.
_durations_file = os.environ.get("GPU_TEST_DURATIONS")


def pytest_runtest_logreport(report):
    if _durations_file and not os.environ.get("PYTEST_XDIST_WORKER"):
        with open(_durations_file, "a") as f:
            f.write(f"{report.nodeid}\t{report.when}\t{report.duration:.4f}\n")

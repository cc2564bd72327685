"""Test set-up: the build the tests import (see host_build.py), the device layer's state between
tests, and what lets the suite run spread over processes (pytest-xdist, as scripts/test.sh runs it).

Markers:
- `needs_resource_table`: the test expects the launch limits that the sm70 build's kernel resource
  table gives the layer (static shared memory, registers, launch bounds); it skips without one.
- `processes(n)`: the test starts n processes of its own; such tests run one after another in one
  worker of a run, so that a run never has more of them going at once than one.
- `xdist_group(name)` (pytest-xdist's own): tests of one group run in one worker process, for a
  module whose fixtures are expensive to build in every worker."""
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

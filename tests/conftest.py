"""Test set-up: the build the tests import (see host_build.py) and the device layer's state
between tests."""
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

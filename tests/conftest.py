"""Test set-up: which build the tests import, and the device layer's state between tests.

The suite runs against one host build flavour: `host-asan` (AddressSanitizer and UBSan, the
default when it is built) or `host`; GPU_TEST_BUILD names another build/ sub-folder.
"""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_NAME = os.environ.get("GPU_TEST_BUILD") or ("host-asan" if (ROOT / "build" / "host-asan").is_dir() else "host")
BUILD_DIR = ROOT / "build" / BUILD_NAME
UNDER_ASAN = BUILD_NAME == "host-asan"
if UNDER_ASAN and "libasan" not in os.environ.get("LD_PRELOAD", ""):
    raise pytest.UsageError("the host-asan build runs under the sanitizer preload: use scripts/test.sh, "
                            "or GPU_TEST_BUILD=host for the plain host build")
sys.path.insert(0, str(BUILD_DIR))
sys.path.insert(0, str(ROOT / "tests"))

import gpu_host_layer  # noqa: E402


@pytest.fixture(autouse=True)
def fresh_device():
    """Every test starts on a plain simulated V100 with an empty launch record."""
    gpu_host_layer.reset_device()
    gpu_host_layer.clear_launches()
    yield
    gpu_host_layer.reset_device()


def run_isolated(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the test build importable (for faults that end a
    process, such as a sanitizer report)."""
    prelude = f"import sys; sys.path.insert(0, {str(BUILD_DIR)!r}); import torch\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)

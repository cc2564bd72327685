"""Which build the tests import, and running code in a fresh interpreter against it.

The suite runs against one host build flavour: `host-asan` (AddressSanitizer and UBSan, the
default when it is built) or `host`; GPU_TEST_BUILD names another build/ sub-folder.
"""
import os
import pathlib
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_NAME = os.environ.get("GPU_TEST_BUILD") or ("host-asan" if (ROOT / "build" / "host-asan").is_dir() else "host")
BUILD_DIR = ROOT / "build" / BUILD_NAME
UNDER_ASAN = BUILD_NAME == "host-asan"


def run_isolated(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the test build importable (for faults that end a
    process, such as a sanitizer report)."""
    prelude = f"import sys; sys.path.insert(0, {str(BUILD_DIR)!r}); import torch\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)


def run_process_group(command: list, limit: float, **popen_args) -> tuple:
    """(status, standard output, standard error) of `command`, started in a session of its own; when
    it outlasts `limit` seconds its whole process group (the processes it started too) is ended and
    the test fails with what it printed."""
    process = subprocess.Popen(command, **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True,
                                           "start_new_session": True, **popen_args})
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"{' '.join(map(str, command))} did not end within {limit} s:\n{out}\n{(err or '')[-5000:]}")
    return process.returncode, out, err

"""A run of the suite that a test ends (its worker process killed, as by the out-of-memory killer, or
aborted, as by a sanitizer report) or holds up (stuck in a kernel past its time limit) ends promptly,
fails and names the test. Each case is a run of the suite's own configuration (pytest.ini and
tests/conftest.py) with two workers and load groups, as scripts/test.sh runs it, over a small test
file: the faulty test in a group with a test after it, among quick tests in groups and on their own,
the layout in which pytest-xdist 3.8's scheduler stalled for good once it replaced a dead worker."""
import os
import re
import subprocess
import sys

import pytest

from host_build import ROOT, UNDER_ASAN, run_process_group

# A run takes seconds; one that has not ended by then has stalled.
RUN_LIMIT = 300

TEST_FILE = '''
import os
import signal

import pytest

import _faults_test_kernels as kernels
import gpu_host_layer as layer


@pytest.mark.xdist_group("first")
@pytest.mark.parametrize("i", range(3))
def test_before(i):
    pass


@pytest.mark.xdist_group("faulty")
{marks}def test_faulty():
    {body}


@pytest.mark.xdist_group("faulty")
def test_after_in_group():
    pass


@pytest.mark.parametrize("i", range(4))
def test_quick(i):
    pass
'''

FAULTS = [
    # (marks, body, what the run prints besides the crash report, as patterns: the lines of the
    # dying worker may come with the other worker's progress dots in front of them)
    pytest.param("", "os.kill(os.getpid(), signal.SIGKILL)", [], id="killed"),
    # Ended by abort() as the sanitizers end a process (abort_on_error=1), with the report itself
    # printed, not only the crash: what a test writes below Python is not held back with its
    # captured output, which is lost when its process ends.
    pytest.param("", "kernels.helper_overrun(65)",
                 [r"==\d+==ERROR: AddressSanitizer: use-after-poison on address .*",
                  r"SUMMARY: AddressSanitizer: use-after-poison \S*faults_kernels\.cu:\d+ in fill_row"],
                 id="sanitizer-report", marks=pytest.mark.skipif(not UNDER_ASAN, reason="needs the host-asan build")),
    # Spinning on plain loads, inside C++ with the interpreter lock held, long past the test's limit
    # (the device layer's own watchdog set beyond it).
    pytest.param("@pytest.mark.timeout(2)\n", "layer.set_watchdog_seconds(3600)\n    kernels.volatile_spin()",
                 [r"Timeout \(0:00:02\)!\n", r'  File ".*test_run\.py", line \d+ in test_faulty'],
                 id="stuck-in-a-kernel"),
]


def run_suite(directory, source: str) -> tuple:
    """(status, output) of the suite's configuration run over `source` as test_run.py, with
    the whole process group ended if it outlasts RUN_LIMIT."""
    (directory / "test_run.py").write_text(source)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("PYTEST_") and name != "GPU_TEST_DURATIONS"}  # this run's own
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "tests"), env.get("PYTHONPATH", "")])
    command = [sys.executable, "-m", "pytest", "-q", "-c", str(ROOT / "pytest.ini"), "--rootdir", str(directory),
               "-p", "conftest", "-n", "2", "--dist", "loadgroup", "test_run.py"]
    status, output, _ = run_process_group(command, RUN_LIMIT, cwd=directory, env=env, stderr=subprocess.STDOUT)
    return status, output


@pytest.mark.processes(3)
@pytest.mark.parametrize("marks,body,printed", FAULTS)
def test_a_test_that_ends_or_holds_up_its_worker_ends_the_run(tmp_path, marks, body, printed):
    status, output = run_suite(tmp_path, TEST_FILE.format(marks=marks, body=body))
    assert status == pytest.ExitCode.TESTS_FAILED, output
    assert re.search(r"^worker 'gw[01]' crashed while running 'test_run.py::test_faulty@faulty'$",
                     output, re.MULTILINE), output
    assert re.search(r"^FAILED test_run.py::test_faulty@faulty$", output, re.MULTILINE), output
    assert re.search(r"^worker gw[01] went down before its tests were done: the run stopped there$",
                     output, re.MULTILINE), output
    for pattern in printed:
        assert re.search(pattern, output), (pattern, output)


@pytest.mark.processes(3)
def test_a_worker_that_dies_while_collecting_fails_the_run(tmp_path):
    # gw0 dies once gw1 has collected, so the tests are never handed out and nothing fails: the run
    # would otherwise end as "no tests ran" with status 0.
    source = ("import os, pathlib, time\n"
              "ready = pathlib.Path('gw1-collected')\n"
              "if os.environ['PYTEST_XDIST_WORKER'] == 'gw1':\n"
              "    ready.touch()\n"
              "else:\n"
              "    while not ready.exists():\n"
              "        time.sleep(0.1)\n"
              "    time.sleep(2)\n"
              "    os.abort()\n"
              "def test_one():\n"
              "    pass\n")
    status, output = run_suite(tmp_path, source)
    assert status == pytest.ExitCode.TESTS_FAILED, output
    assert re.search(r"^worker gw0 went down before its tests were done: the run stopped there$",
                     output, re.MULTILINE), output

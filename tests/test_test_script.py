"""scripts/test.sh runs the suite twice (forward and reverse schedules): without paths the forward
run takes tests/ and the reverse run each folder of tests/; paths given to the script select the
tests of both runs, and every other argument reaches both runs unchanged. Each case runs the real
script in a copy of the checkout's layout whose set-up, builds and interpreter are stand-ins: the
interpreter writes down the arguments of each pytest run it is asked for."""
import os
import pathlib
import shutil
import subprocess

import pytest

from host_build import ROOT

STAND_IN_PYTHON = """#!/usr/bin/env bash
# `python -c 'import xdist'` answers yes; a pytest run writes its schedule and arguments down.
[ "$1" = -c ] && exit 0
if [ "$1 $2" = "-m pytest" ]; then
    shift 2
    printf '%s|%s\\n' "${GPU_HOST_SCHEDULE%%+*}" "$*" >> "$RUNS_LOG"
fi
exit 0
"""


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "test.sh", tmp_path / "scripts" / "test.sh")
    for stand_in in ("setup.sh", "build.sh"):
        (tmp_path / "scripts" / stand_in).write_text("exit 0\n")
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(STAND_IN_PYTHON)
    python.chmod(0o755)
    for test in ("tests/test_top.py", "tests/alpha/test_a.py", "tests/beta/test_b.py",
                 "tests/beta/test_c.py"):
        (tmp_path / test).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / test).write_text("def test_it():\n    pass\n")
    (tmp_path / "tests" / "helpers").mkdir()  # a folder without tests: in neither default run
    (tmp_path / "tests" / "helpers" / "reference.py").write_text("")
    return tmp_path


def pytest_runs(checkout, *args):
    """{schedule: the arguments after the script's own} of each pytest run the script started."""
    log = checkout / "runs.log"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "GPU_TEST_WORKERS")}
    env.update(RUNS_LOG=str(log), GPU_TEST_WORKERS="1")
    result = subprocess.run(["bash", str(checkout / "scripts" / "test.sh"), *args], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    runs = {}
    for line in log.read_text().splitlines():
        schedule, arguments = line.split("|", 1)
        own = "-q -p no:cacheprovider "
        assert arguments.startswith(own), arguments
        runs[schedule] = arguments[len(own):]
    return runs


@pytest.mark.parametrize("args, forward, reverse", [
    pytest.param([], "tests", "tests/alpha tests/beta", id="every-test"),
    pytest.param(["-x", "-k", "not slow"], "tests -x -k not slow", "tests/alpha tests/beta -x -k not slow",
                 id="options-only"),
    pytest.param(["tests/beta/test_b.py"], "tests/beta/test_b.py", "tests/beta/test_b.py", id="one-file"),
    pytest.param(["tests/alpha", "tests/test_top.py::test_it", "-x"], "tests/alpha tests/test_top.py::test_it -x",
                 "tests/alpha tests/test_top.py::test_it -x", id="folder-and-test-id"),
    pytest.param(["-k", "tests/alpha", "tests/beta"], "tests/beta -k tests/alpha", "tests/beta -k tests/alpha",
                 id="option-value-that-names-a-path"),
    pytest.param(["--timeout", "30", "tests/beta/test_c.py", "-m", "not subprocesses"],
                 "tests/beta/test_c.py --timeout 30 -m not subprocesses",
                 "tests/beta/test_c.py --timeout 30 -m not subprocesses", id="options-around-a-path"),
    pytest.param(["tests/nowhere.py"], "tests tests/nowhere.py", "tests/alpha tests/beta tests/nowhere.py",
                 id="missing-path-left-to-pytest"),
])
def test_paths_select_both_runs_and_options_reach_both(checkout, args, forward, reverse):
    assert pytest_runs(checkout, *args) == {"forward": forward, "reverse": reverse}

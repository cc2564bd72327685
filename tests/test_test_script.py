"""scripts/test.sh runs the suite twice (forward and reverse schedules): without paths the forward
run takes tests/ and the reverse run each folder of tests/; paths given to the script select the
tests of both runs, and every other argument reaches both runs unchanged; the value of an option is
never taken for a path, and `--junitxml PATH` gives each run a report of its own. Each case runs the
real script in a copy of the checkout's layout whose set-up, builds and interpreter are stand-ins:
the interpreter writes down the arguments of each pytest run it is asked for, and hands the split of
the script's arguments to the real interpreter, as that reads pytest's own option table (pytest.ini,
the installed plugins and the layout's tests/conftest.py, which adds an option of its own)."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from host_build import ROOT

REAL_PYTHON = ROOT / ".venv" / "bin" / "python"

STAND_IN_PYTHON = f"""#!/usr/bin/env bash
# `python -c 'import xdist'` answers yes; a pytest run writes its schedule and arguments down; the
# split of the script's arguments and the report of times run for real.
[ "$1" = -c ] && exit 0
[ "$1" = scripts/pytest_arguments.py ] && exec {shlex.quote(str(REAL_PYTHON))} "$@"
[ "$1" = scripts/ci_times.py ] && exec {shlex.quote(str(REAL_PYTHON))} "$@"
if [ "$1 $2" = "-m pytest" ]; then
    shift 2
    printf '%s|%s\\n' "${{GPU_HOST_SCHEDULE%%+*}}" "$*" >> "$RUNS_LOG"
fi
exit 0
"""


CONFTEST = """def pytest_addoption(parser):
    parser.addoption("--sample-seed", help="an option of the project's own, with a value")
"""


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    for script in ("test.sh", "pytest_arguments.py", "ci_times.py"):
        shutil.copy(ROOT / "scripts" / script, tmp_path / "scripts" / script)
    shutil.copy(ROOT / "pytest.ini", tmp_path / "pytest.ini")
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
    (tmp_path / "tests" / "conftest.py").write_text(CONFTEST)
    # Files whose names are also the values of options: what earlier runs wrote, a file named like an
    # ini override, a folder named like a worker count.
    for name in ("report.xml", "pytest.log", "reports/suite", "timeout=30", "auto/notes.txt"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text("")
    return tmp_path


def run_script(checkout, *args, workers=1):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "GPU_TEST_WORKERS", "PYTEST_ADDOPTS")}
    env.update(RUNS_LOG=str(checkout / "runs.log"), GPU_TEST_WORKERS=str(workers))
    return subprocess.run(["bash", str(checkout / "scripts" / "test.sh"), *args], env=env,
                          capture_output=True, text=True, timeout=120)


def pytest_runs(checkout, *args):
    """{schedule: the arguments after the script's own} of each pytest run the script started."""
    result = run_script(checkout, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    runs = {}
    for line in (checkout / "runs.log").read_text().splitlines():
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
    pytest.param(["--log-file", "pytest.log", "tests/alpha"], "tests/alpha --log-file pytest.log",
                 "tests/alpha --log-file pytest.log", id="log-file-existing-value"),
    pytest.param(["--log-file=pytest.log", "tests/alpha"], "tests/alpha --log-file=pytest.log",
                 "tests/alpha --log-file=pytest.log", id="log-file-equals-existing-value"),
    pytest.param(["-o", "timeout=30", "tests/alpha"], "tests/alpha -o timeout=30", "tests/alpha -o timeout=30",
                 id="override-ini-short-existing-value"),
    pytest.param(["--override-ini", "timeout=30", "tests/alpha"], "tests/alpha --override-ini timeout=30",
                 "tests/alpha --override-ini timeout=30", id="override-ini-long-existing-value"),
    pytest.param(["--override-ini=timeout=30", "tests/alpha"], "tests/alpha --override-ini=timeout=30",
                 "tests/alpha --override-ini=timeout=30", id="override-ini-equals-existing-value"),
    pytest.param(["-otimeout=30", "tests/alpha"], "tests/alpha -otimeout=30", "tests/alpha -otimeout=30",
                 id="override-ini-glued-existing-value"),
    pytest.param(["--numprocesses", "auto", "tests/alpha"], "tests/alpha --numprocesses auto",
                 "tests/alpha --numprocesses auto", id="plugin-option-existing-value"),
    pytest.param(["--sample-seed", "tests/beta", "tests/alpha"], "tests/alpha --sample-seed tests/beta",
                 "tests/alpha --sample-seed tests/beta", id="conftest-option-value-that-names-a-path"),
    pytest.param(["-xk", "tests/alpha", "tests/beta"], "tests/beta -xk tests/alpha", "tests/beta -xk tests/alpha",
                 id="short-flags-then-option-with-next-value"),
    pytest.param(["-xs", "tests/beta"], "tests/beta -xs", "tests/beta -xs", id="short-flags-take-no-value"),
    pytest.param(["--debug", "tests/beta"], "tests --debug tests/beta", "tests/alpha tests/beta --debug tests/beta",
                 id="optional-value-taken-as-pytest-takes-it"),
    pytest.param(["-k", "slow", "--", "tests/beta"], "tests/beta -k slow --", "tests/beta -k slow --",
                 id="path-after-double-dash"),
    pytest.param(["tests/beta/test_b.py", "--junitxml", "report.xml"],
                 "tests/beta/test_b.py --junitxml=report.forward.xml",
                 "tests/beta/test_b.py --junitxml=report.reverse.xml", id="junitxml-existing-file-one-per-run"),
    pytest.param(["--junit-xml", "report.xml"], "tests --junitxml=report.forward.xml",
                 "tests/alpha tests/beta --junitxml=report.reverse.xml", id="junit-xml-existing-file-every-test"),
    pytest.param(["--junitxml=reports/suite", "-x", "tests/alpha"], "tests/alpha -x --junitxml=reports/suite.forward",
                 "tests/alpha -x --junitxml=reports/suite.reverse", id="junitxml-equals-path-without-suffix"),
    pytest.param(["--junitxml", "first.xml", "--junit-xml=report.xml"], "tests --junitxml=report.forward.xml",
                 "tests/alpha tests/beta --junitxml=report.reverse.xml", id="junitxml-last-one-counts"),
])
def test_paths_select_both_runs_and_options_reach_both(checkout, args, forward, reverse):
    assert pytest_runs(checkout, *args) == {"forward": forward, "reverse": reverse}


@pytest.mark.parametrize("args, error", [
    pytest.param(["tests/alpha", "--junitxml"], "argument --junitxml/--junit-xml: expected one argument",
                 id="junitxml-without-value"),
    pytest.param(["-k"], "argument -k: expected one argument", id="short-option-without-value"),
])
def test_an_option_missing_its_value_starts_no_run(checkout, args, error):
    result = run_script(checkout, *args)
    assert result.returncode == 4, result.stdout + result.stderr
    assert result.stderr.splitlines()[-1] == f"pytest_arguments.py: error: {error}"
    assert not (checkout / "runs.log").exists()


@pytest.mark.parametrize("workers, text", [
    pytest.param(1, "1 worker", id="one"),
    pytest.param(2, "2 workers", id="two"),
])
def test_the_times_name_each_runs_workers(checkout, workers, text):
    result = run_script(checkout, "tests/alpha", workers=workers)
    assert result.returncode == 0, result.stdout + result.stderr
    phases = re.findall(r"^  tests (forward|reverse) \((\d+ \w+)\)", result.stdout, re.M)
    assert phases == [("forward", text), ("reverse", text)]

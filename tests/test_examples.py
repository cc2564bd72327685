"""examples/calls.py, one call of each module's main operator, runs on its own: against the test
build and against the sanitizer build started without its runtime (it starts itself again with it
preloaded), it ends with status 0 (each call's check against PyTorch passed), prints a line for every
module, and imports nothing of tests/. A GPU_DEMO_BUILD it cannot run on ends it with one line."""
import os
import re
import shutil
import sys

import pytest
import torch

from host_build import BUILD_NAME, ROOT, run_process_group

MODULES = ["tavrin", "quessel", "fennix", "calvor", "brannock", "skelvin", "dravik", "ostrane", "pomrel"]
# Seconds: a run takes well under a minute; one that has not ended by then hangs (pomrel's ranks
# waiting for one another).
RUN_LIMIT = 600
# A refusal comes before any module is imported.
REFUSAL_LIMIT = 120
TEST_MODULES = {path.stem for path in (ROOT / "tests").rglob("*.py")}
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
SANITIZER_REFUSAL = (
    'build/host-asan needs the sanitizer runtime loaded first: run LD_PRELOAD="$(g++ -print-file-name=libasan.so) '
    '$(g++ -print-file-name=libstdc++.so.6)" ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 '
    "GPU_DEMO_BUILD=host-asan .venv/bin/python examples/calls.py")


def imported_modules(importtime_log: str) -> set:
    """The modules named by `python -X importtime` (its lines go to standard error), top level only."""
    names = re.findall(r"^import time:\s+\d+ \|\s+\d+ \| +(\S+)$", importtime_log, re.MULTILINE)
    return {name.split(".")[0] for name in names}


def example_environment(build, without=()):
    """The environment with GPU_DEMO_BUILD set to `build` (None: unset), without PYTHONPATH (so that
    nothing of tests/ is importable unless the example reaches for it) and without the variables
    `without` names."""
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH" and name not in without}
    env.pop("GPU_DEMO_BUILD", None)
    if build is not None:
        env["GPU_DEMO_BUILD"] = build
    return env


@pytest.mark.processes(5)  # the example and pomrel's four rank processes
@pytest.mark.parametrize("build, without", [
    pytest.param(BUILD_NAME, (), id="test-build-as-the-suite-runs"),
    pytest.param("host-asan", SANITIZER_VARIABLES, id="host-asan-started-without-its-runtime-starts-again-with-it",
                 marks=pytest.mark.skipif(not (ROOT / "build" / "host-asan").is_dir(), reason="host-asan not built")),
])
def test_calls_example_runs_every_module(tmp_path, build, without):
    # From another folder; -X importtime names every module it imports (its rank processes too).
    env = example_environment(build, without)
    # pomrel's ranks wait for one another inside the kernel: on a loaded machine one may come late.
    env.setdefault("GPU_HOST_WATCHDOG_SECONDS", "120")
    status, out, err = run_process_group([sys.executable, "-X", "importtime", str(ROOT / "examples" / "calls.py")],
                                         RUN_LIMIT, cwd=tmp_path, env=env)
    report = f"{out}\n{err[-5000:]}"
    assert status == 0, report
    assert out.splitlines()[0] == f"build: {ROOT / 'build' / build}", report
    printed = [line.split(maxsplit=1)[0].split(".")[0] for line in out.splitlines()[1:]]
    assert sorted(set(printed), key=printed.index) == MODULES, report
    imported = imported_modules(err)
    assert {"tavrin", "pomrel", "gpu_host_layer"} <= imported, err[-5000:]
    assert not imported & TEST_MODULES, sorted(imported & TEST_MODULES)


NOT_A_BUILD = "GPU_DEMO_BUILD names a build folder: host, host-asan or sm70, not {!r}"


def not_built(name):
    return f"build/{name} is not built: bash scripts/build.sh {name} builds it"


@pytest.mark.parametrize("build, built, compiler, line", [
    pytest.param("sm80", ["host"], True, NOT_A_BUILD.format("sm80"), id="unknown-name"),
    pytest.param("../build/host", ["host"], True, NOT_A_BUILD.format("../build/host"),
                 id="path-out-of-build-and-back-to-a-built-folder"),
    pytest.param("host/", ["host"], True, NOT_A_BUILD.format("host/"), id="built-name-with-a-slash"),
    pytest.param(None, [], True, not_built("host"), id="unset-is-host-not-built"),
    pytest.param("", [], True, not_built("host"), id="empty-is-host-not-built"),
    pytest.param("host-asan", ["host"], True, not_built("host-asan"), id="host-asan-not-built"),
    pytest.param("sm70", ["host"], True, not_built("sm70"), id="sm70-not-built"),
    pytest.param("host-asan", ["host-asan"], False, SANITIZER_REFUSAL, id="host-asan-without-g++-to-find-its-runtime"),
    pytest.param("sm70", ["sm70"], True, "build/sm70 holds code for sm_70 only and needs a V100 (compute capability "
                 "7.0); this machine has none", id="sm70-without-a-gpu",
                 marks=pytest.mark.skipif(torch.cuda.is_available(), reason="this machine has a CUDA device")),
])
def test_calls_example_refuses_a_build_it_cannot_run_in_one_line(tmp_path, build, built, compiler, line):
    # A copy of the example in a checkout of its own, whose build/ holds the (empty) folders `built`
    # names; without `compiler`, no g++ on its PATH.
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "calls.py", tmp_path / "examples")
    for name in built:
        (tmp_path / "build" / name).mkdir(parents=True)
    env = example_environment(build, SANITIZER_VARIABLES)
    if not compiler:
        env["PATH"] = str(tmp_path / "examples")
    status, out, err = run_process_group([sys.executable, str(tmp_path / "examples" / "calls.py")], REFUSAL_LIMIT,
                                         cwd=tmp_path, env=env)
    assert (status, out, err) == (1, "", line + "\n")

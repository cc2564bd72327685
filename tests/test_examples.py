"""examples/calls.py, one call of each module's main operator, runs on its own against the test build:
it ends with status 0 (each call's check against PyTorch passed), prints a line for every module,
and imports nothing of tests/."""
import os
import re
import sys

import pytest

from host_build import BUILD_NAME, ROOT, run_process_group

MODULES = ["tavrin", "quessel", "fennix", "calvor", "brannock", "skelvin", "dravik", "ostrane", "pomrel"]
# Seconds: a run takes well under a minute; one that has not ended by then hangs (pomrel's ranks
# waiting for one another).
RUN_LIMIT = 600
TEST_MODULES = {path.stem for path in (ROOT / "tests").rglob("*.py")}


def imported_modules(importtime_log: str) -> set:
    """The modules named by `python -X importtime` (its lines go to standard error), top level only."""
    names = re.findall(r"^import time:\s+\d+ \|\s+\d+ \| +(\S+)$", importtime_log, re.MULTILINE)
    return {name.split(".")[0] for name in names}


@pytest.mark.processes(5)  # the example and pomrel's four rank processes
def test_calls_example_runs_every_module(tmp_path):
    # From another folder and without PYTHONPATH, so that nothing of tests/ is importable unless
    # the example reaches for it; -X importtime names every module it imports (its rank processes too).
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    env["GPU_DEMO_BUILD"] = BUILD_NAME
    # pomrel's ranks wait for one another inside the kernel: on a loaded machine one may come late.
    env.setdefault("GPU_HOST_WATCHDOG_SECONDS", "120")
    status, out, err = run_process_group([sys.executable, "-X", "importtime", str(ROOT / "examples" / "calls.py")],
                                         RUN_LIMIT, cwd=tmp_path, env=env)
    report = f"{out}\n{err[-5000:]}"
    assert status == 0, report
    assert out.splitlines()[0] == f"build: {ROOT / 'build' / BUILD_NAME}", report
    printed = [line.split(maxsplit=1)[0].split(".")[0] for line in out.splitlines()[1:]]
    assert sorted(set(printed), key=printed.index) == MODULES, report
    imported = imported_modules(err)
    assert {"tavrin", "pomrel", "gpu_host_layer"} <= imported, err[-5000:]
    assert not imported & TEST_MODULES, sorted(imported & TEST_MODULES)

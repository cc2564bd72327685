"""Which simulated-V100 runs benchmarks/simulated_v100.py writes into the committed results: the
recording rule alone, on fabricated runs and a results folder of the test's own (no simulator is
built or run). A timed run that reached its verdict is recorded, a mismatch included (a finding
about the kernel); a run that a signal or a failure of the simulator ended, one the simulator could
not execute, one without a verdict and a functional run that did not match are not, and a
functional run never changes a case's timed figures."""
import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))

import simulated_v100 as tool  # noqa: E402

CASES = {case.name: case for case in tool.CASES}


@pytest.fixture
def results_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(tool, "RESULTS", tmp_path)
    monkeypatch.setattr(tool, "RESULTS_JSON", tmp_path / "simulated_v100.json")
    # The version stamp of the simulator build, which this test has none of.
    monkeypatch.setattr(tool, "simulator_version", lambda: "GPGPU-Sim (test)")
    return tmp_path


def run(name, *, matched=True, exit_code=None, functional=False, problem=None, concluded=True,
        seconds=2e-6, digests=None):
    """A run as run_case and main leave it, with only what the recording reads."""
    if exit_code is None:
        exit_code = 0 if matched else 3
    summary = {"cycles": 1000, "seconds": None if functional else seconds}
    if not functional:
        summary.update(bandwidth=400e9, dram_fraction=0.46)
    return {"case": name, "bound": CASES[name].bound, "exit_code": exit_code, "functional": functional,
            "matched": matched, "problem": problem, "concluded": concluded,
            "checks": ["output elements=1 max_error=0 worst=0 (got 1, expected 1) ok"] if concluded else [],
            "digests": digests or {}, "binary": "harness-test", "summary": summary}


def record(names_and_runs, baseline=False):
    cases = [CASES[name] for name, _ in names_and_runs]
    return tool.record_results(cases, dict(names_and_runs), baseline)


def read(folder):
    return json.loads((folder / "simulated_v100.json").read_text())


def test_timed_runs_with_a_verdict_are_recorded_mismatches_included(results_folder):
    skipped = record([("rotate-tiny", run("rotate-tiny")),
                      ("gdn-ddtree-tiny", run("gdn-ddtree-tiny", matched=False))])
    assert skipped == []
    cases = read(results_folder)["cases"]
    assert cases["rotate-tiny"]["timed"]["matched"] is True
    assert cases["rotate-tiny"]["timed"]["time_us"] == 2.0
    assert cases["gdn-ddtree-tiny"]["timed"]["matched"] is False
    table = (results_folder / "simulated_v100.md").read_text()
    assert "| gdn-ddtree-tiny |" in table and "MISMATCH" in table


@pytest.mark.parametrize("failed, reason", [
    (dict(exit_code=-9, matched=False, concluded=False), "signal 9"),
    (dict(exit_code=-6, matched=True), "signal 6"),  # a verdict, then an abort at exit
    (dict(exit_code=1, matched=False, concluded=False, problem="Parse error at line 7"), "Parse error"),
    (dict(exit_code=1, matched=False, concluded=False, problem="CUDA error in convrot256: unknown error"),
     "before a verdict"),
    (dict(exit_code=1, matched=False, concluded=False), "exit status 1"),
    (dict(exit_code=0, matched=False, concluded=False), "no verdict"),
])
def test_runs_the_tool_cannot_trust_change_nothing(results_folder, capsys, failed, reason):
    record([("rotate-tiny", run("rotate-tiny"))])
    before = {path.name: path.read_bytes() for path in results_folder.glob("simulated_v100.*")}
    skipped = record([("rotate-tiny", run("rotate-tiny", **failed)),
                      ("gdn-decode-tiny", run("gdn-decode-tiny", **failed))])
    assert [name for name, _ in skipped] == ["rotate-tiny", "gdn-decode-tiny"]
    assert all(reason in why for _, why in skipped)
    assert {path.name: path.read_bytes() for path in results_folder.glob("simulated_v100.*")} == before
    printed = capsys.readouterr().out
    assert "rotate-tiny: not recorded" in printed and "gdn-decode-tiny: not recorded" in printed


def test_nothing_is_written_when_no_run_can_be_trusted(results_folder):
    record([("rotate-tiny", run("rotate-tiny", exit_code=-11, matched=False, concluded=False))])
    assert not list(results_folder.glob("simulated_v100.*"))


def test_a_mismatched_functional_run_is_not_recorded(results_folder):
    record([("rotate-tiny", run("rotate-tiny"))])
    before = (results_folder / "simulated_v100.md").read_bytes()
    skipped = record([("rotate-tiny", run("rotate-tiny", functional=True, matched=False))])
    assert [name for name, _ in skipped] == ["rotate-tiny"] and "functional" in skipped[0][1]
    assert "functional" not in read(results_folder)["cases"]["rotate-tiny"]
    assert (results_folder / "simulated_v100.md").read_bytes() == before
    # Nor does one make a row of its own for a case never timed.
    record([("gdn-forward-tiny", run("gdn-forward-tiny", functional=True, matched=False))])
    assert "gdn-forward-tiny" not in read(results_folder)["cases"]


def test_a_functional_run_leaves_the_timed_figures_alone(results_folder, monkeypatch):
    record([("rotate-tiny", run("rotate-tiny", digests={"output": "4:ab"}))], baseline=True)
    timed = read(results_folder)["cases"]["rotate-tiny"]
    # The case's shape changed since it was timed: the timed entry keeps the shape it was timed at.
    changed = tool.dataclasses.replace(CASES["rotate-tiny"], args=(("groups", 38),))
    monkeypatch.setitem(CASES, "rotate-tiny", changed)
    assert record([("rotate-tiny", run("rotate-tiny", functional=True, digests={"output": "4:ab"}))]) == []
    entry = read(results_folder)["cases"]["rotate-tiny"]
    assert entry["functional"]["matched"] is True and "time_us" not in entry["functional"]
    assert {k: entry[k] for k in timed} == timed
    assert tool.bits_against_before(entry) == "same"

"""The simulated-V100 tool (benchmarks/simulated_v100.py) around its simulations: choosing the cases,
building a harness from two invocations at once, a failed simulator set-up, --json with --functional,
and what --list says of each case. Stand-ins take the place of the compiler, the simulator's build and
the simulations: no simulator is built or run, and build/simulator/ is never touched."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[1] / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))

import simulated_v100 as tool  # noqa: E402

CASES = {case.name: case for case in tool.CASES}


def standin(path: pathlib.Path, script: str) -> pathlib.Path:
    path.write_text("#!/bin/sh\n" + textwrap.dedent(script))
    path.chmod(0o755)
    return path


# ---- the run, with stand-ins for the set-up, the build and the simulations ----------------------

@pytest.fixture
def simulations(monkeypatch, tmp_path):
    """main() with every case "simulated" at once: records the cases run, in the order run."""
    ran = []

    def run_case(case, binary, env, rerun, functional=False):
        ran.append(case.name)
        return {"case": case.name, "harness": case.harness, "bound": case.bound, "exit_code": 0,
                "functional": functional, "matched": True, "concluded": True, "problem": None,
                "checks": ["output ok"], "digests": {"output": f"4:{case.name}"}, "kernels": [],
                "wall_seconds": 1.0, "args": dict(case.args), "log": f"{case.name}.log",
                "dram_peak": 870e9, "tensor_peak": 59.3e12, "core_hz": 1.447e9}

    monkeypatch.setattr(tool, "setup", lambda: {})
    monkeypatch.setattr(tool, "build_harness", lambda case, env: tmp_path / case.harness)
    monkeypatch.setattr(tool, "run_case", run_case)
    monkeypatch.setattr(sys, "argv", ["simulated_v100.py"])
    return ran


@pytest.mark.parametrize("argv, expected", [
    (["--case", "rotate-tiny", "gdn-forward-tiny"], ["rotate-tiny", "gdn-forward-tiny"]),
    (["--case", "gdn-forward-tiny", "--case", "rotate-tiny"], ["gdn-forward-tiny", "rotate-tiny"]),
    (["--case", "prepare-fp16-tiny", "rotate-tiny", "--case", "gdn-decode-tiny", "prepare-fp16-tiny", "--case",
      "rotate-tiny"], ["prepare-fp16-tiny", "rotate-tiny", "gdn-decode-tiny"]),
], ids=["several-names-after-one-case", "case-repeated", "both-mixed-duplicates-once-first-place-kept"])
def test_cases_run_in_the_order_given(simulations, tmp_path, argv, expected):
    output = tmp_path / "results.json"
    assert tool.main([*argv, "--jobs", "1", "--no-record", "--functional", "--json", str(output)]) == 0
    assert simulations == expected
    assert [r["case"] for r in json.loads(output.read_text())] == expected


@pytest.mark.parametrize("argv, message", [
    (["--case", "rotate-tiny", "no-such-case"], "unknown case: no-such-case"),
    (["--case", "zz-last", "--case", "rotate-tiny", "aa-first"], "unknown cases: aa-first, zz-last"),
    (["--case"], "argument --case: expected at least one argument"),
], ids=["unknown-after-a-known-one", "unknowns-of-two-cases-sorted", "case-without-a-name"])
def test_a_case_list_with_a_fault_is_refused_before_anything_runs(simulations, capsys, argv, message):
    with pytest.raises(SystemExit) as refused:
        tool.main([*argv, "--no-record"])
    assert refused.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"simulated_v100.py: error: {message}"
    assert simulations == []


@pytest.mark.parametrize("argv, line", [
    (["--case", "rotate-tiny", "--jobs", "4"], "1 case, 1 simulation at a time"),
    (["--case", "rotate-tiny", "gdn-forward-tiny", "--jobs", "1"], "2 cases, 1 simulation at a time"),
    (["--case", "rotate-tiny", "gdn-forward-tiny", "gdn-decode-tiny", "--jobs", "2"],
     "3 cases, 2 simulations at a time"),
    (["--case", "rotate-tiny", "gdn-forward-tiny", "--jobs", "8"], "2 cases, 2 simulations at a time"),
], ids=["one-of-each", "one-simulation", "plural-both", "jobs-beyond-the-cases"])
def test_the_start_line_counts_in_words_that_agree(simulations, capsys, argv, line):
    tool.main([*argv, "--no-record", "--functional"])
    assert f"[simulated_v100] {line}\n" in capsys.readouterr().out


@pytest.mark.parametrize("mode", [["--functional"], []], ids=["functional", "timed"])
def test_json_holds_the_runs_of_either_mode(simulations, tmp_path, mode):
    output = tmp_path / "results.json"
    tool.main(["--case", "rotate-tiny", "gdn-decode-tiny", "--no-record", "--json", str(output), *mode])
    written = json.loads(output.read_text())
    assert [(r["case"], r["functional"], r["digests"]) for r in written] == [
        ("rotate-tiny", bool(mode), {"output": "4:rotate-tiny"}),
        ("gdn-decode-tiny", bool(mode), {"output": "4:gdn-decode-tiny"})]


# ---- building a harness from two invocations at once -------------------------------------------

# Compiles by writing the output in two halves a second apart, so that a second compile or a reader
# overlaps it; lists no dependencies (-M); logs each compile.
COMPILER = """\
    case " $* " in *" -M "*) exit 0 ;; esac
    while [ $# -gt 1 ]; do [ "$1" = -o ] && out=$2; shift; done
    echo "$out" >> "$COMPILE_LOG"
    printf 'first half, ' > "$out"; sleep 2; printf 'second half\\n' >> "$out"
"""

BUILD_ONE = """\
import pathlib, sys
sys.path.insert(0, sys.argv[1])
import simulated_v100 as tool
tool.OUT = pathlib.Path(sys.argv[2])
case = next(c for c in tool.CASES if c.name == "rotate-tiny")
binary = tool.build_harness(case, {"CUDA_INSTALL_PATH": "/no-cuda-root"})
print(binary, binary.read_text(), sep="\\n", end="")
"""


@pytest.mark.processes(2)
def test_two_invocations_build_one_harness_once(tmp_path):
    log = tmp_path / "compiles.log"
    env = dict(os.environ, CLANG=str(standin(tmp_path / "clang", COMPILER)), COMPILE_LOG=str(log))
    out = tmp_path / "simulator"
    builds = [subprocess.Popen([sys.executable, "-c", BUILD_ONE, str(BENCHMARKS), str(out)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    finished = [build.communicate(timeout=60) for build in builds]
    assert [build.returncode for build in builds] == [0, 0], [err for _, err in finished]
    binary = pathlib.Path(finished[0][0].splitlines()[0])
    # Both run the same program, whole: the one that waited found it built.
    assert [stdout for stdout, _ in finished] == [f"{binary}\nfirst half, second half\n"] * 2
    assert len(log.read_text().splitlines()) == 1
    assert sorted(path.name for path in (out / "harness").iterdir()) == [binary.name, binary.name + ".lock"]


def test_a_failed_compile_leaves_no_program(tmp_path, monkeypatch):
    monkeypatch.setattr(tool, "OUT", tmp_path)
    monkeypatch.setattr(tool, "CLANG", str(standin(tmp_path / "clang", """\
        case " $* " in *" -M "*) exit 0 ;; esac
        while [ $# -gt 1 ]; do [ "$1" = -o ] && out=$2; shift; done
        printf 'half a program' > "$out"; echo "velk_rotate.cu:1: error: no good" >&2; exit 1
    """)))
    with pytest.raises(RuntimeError) as failed:
        tool.build_harness(CASES["rotate-tiny"], {"CUDA_INSTALL_PATH": "/no-cuda-root"})
    assert str(failed.value) == "compiling the velk_rotate harness failed:\nvelk_rotate.cu:1: error: no good\n"
    assert [path.name for path in (tmp_path / "harness").iterdir() if not path.name.endswith(".lock")] == []


# ---- a failed simulator set-up ------------------------------------------------------------------

@pytest.fixture
def simulator_tree(tmp_path, monkeypatch):
    """A checkout holding the real setup.sh with a simulator source that builds in a moment, a CUDA root
    already in place, and two checks: a_good passes, b_bad fails. Each check's run is logged in
    checks/runs.log."""
    root = tmp_path / "checkout"
    sources = root / "benchmarks" / "simulator"
    (sources / "patches").mkdir(parents=True)
    (sources / "checks").mkdir()
    shutil.copy(tool.SIM_SOURCES / "setup.sh", sources / "setup.sh")
    (sources / "patches" / "fix.patch").write_text("--- /dev/null\n+++ b/fixed.txt\n@@ -0,0 +1 @@\n+fixed\n")
    # The checks are shell scripts, which the stand-in compiler copies as they are.
    (sources / "checks" / "a_good.cu").write_text("echo a_good >> runs.log; echo 'a_good: ok'\n")
    (sources / "checks" / "b_bad.cu").write_text("echo b_bad >> runs.log; echo 'b_bad: wrong sum'; exit 1\n")

    simulator = tmp_path / "gpgpu-sim"
    (simulator / "configs" / "tested-cfgs" / "SM7_QV100").mkdir(parents=True)
    for name in ("gpgpusim.config", "config_volta_islip.icnt"):
        (simulator / "configs" / "tested-cfgs" / "SM7_QV100" / name).write_text("")
    (simulator / "setup_environment").write_text("export GPGPUSIM_SETUP_ENVIRONMENT_WAS_RUN=1\n")
    (simulator / "Makefile").write_text("all:\n\tmkdir -p lib/gcc/cuda-11080/release\n"
                                        "\ttouch lib/gcc/cuda-11080/release/libcudart.so\n")

    out = root / "build" / "simulator"
    (out / "cuda-11.8").mkdir(parents=True)
    stamp = subprocess.run(["bash", "-c", "eval \"$(grep -E '^(CUDA_DEB_VERSION|CUDA_PACKAGES|cuda_stamp)=' "
                            f"{sources / 'setup.sh'})\"; echo \"$cuda_stamp\""],
                           capture_output=True, text=True, check=True).stdout
    (out / "cuda-11.8" / ".ready").write_text(stamp)

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # Nothing may be fetched: were the CUDA root's stamp not taken as in place, apt-get would run.
    standin(bin_dir / "apt-get", "echo 'apt-get is not to run here' >&2; exit 1\n")
    clang = standin(bin_dir / "clang", """\
        while [ $# -gt 0 ]; do case "$1" in -o) out=$2; shift ;; *.cu) source=$1 ;; esac; shift; done
        { echo '#!/bin/sh'; cat "$source"; } > "$out" && chmod +x "$out"
    """)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("CLANG", str(clang))
    monkeypatch.setenv("GPGPU_SIM_SOURCE", str(simulator))
    monkeypatch.setenv("BUILD_JOBS", "1")
    monkeypatch.setattr(tool, "SIM_SOURCES", sources)
    monkeypatch.setattr(tool, "OUT", out)
    return sources, out


def runs(out):
    return (out / "checks" / "runs.log").read_text().split()


def failed_setup(capfd):
    status = tool.main(["--case", "rotate-tiny", "--no-record"])
    return status, capfd.readouterr().err


def test_a_failed_check_ends_the_run_in_one_line(simulator_tree, capfd):
    sources, out = simulator_tree
    assert failed_setup(capfd) == (1, f"[simulator] FAILED: check b_bad on the simulator (log: {out}/checks/b_bad.log)\n")
    assert runs(out) == ["a_good", "b_bad"]
    assert "b_bad: wrong sum" in (out / "checks" / "b_bad.log").read_text()


def change_the_patch(sources):
    (sources / "patches" / "fix.patch").write_text("--- /dev/null\n+++ b/fixed.txt\n@@ -0,0 +1 @@\n+fixed again\n")


@pytest.mark.parametrize("change, runs_again", [
    (lambda sources: None, []),
    (lambda sources: (sources / "checks" / "a_good.cu").write_text("echo a_good >> runs.log; echo 'a_good: ok!'\n"),
     []),
    (lambda sources: (sources / "checks" / "b_bad.cu").write_text("echo b_bad >> runs.log; exit 1\n"),
     ["a_good", "b_bad"]),
    (change_the_patch, ["a_good", "b_bad"]),
], ids=["nothing-changed", "another-check-changed", "the-failed-check-changed", "the-simulator-changed"])
def test_a_failed_checks_verdict_stands_until_it_or_the_simulator_changes(simulator_tree, capfd, change, runs_again):
    sources, out = simulator_tree
    failed_setup(capfd)
    change(sources)
    status, err = failed_setup(capfd)
    kept = "" if runs_again else ", kept from an earlier run"
    assert (status, err) == (1, f"[simulator] FAILED: check b_bad on the simulator{kept} (log: {out}/checks/b_bad.log)\n")
    assert runs(out) == ["a_good", "b_bad", *runs_again]


class ReachedTheBuild(Exception):
    pass


def reached_the_build(case, env):
    raise ReachedTheBuild


def test_a_mended_check_runs_and_the_set_up_goes_on(simulator_tree, capfd, monkeypatch):
    sources, out = simulator_tree
    failed_setup(capfd)
    (sources / "checks" / "b_bad.cu").write_text("echo b_bad >> runs.log; echo 'b_bad: ok'\n")
    monkeypatch.setattr(tool, "build_harness", reached_the_build)
    with pytest.raises(ReachedTheBuild):
        tool.main(["--case", "rotate-tiny", "--no-record"])
    assert runs(out) == ["a_good", "b_bad", "a_good", "b_bad"]
    assert not (out / "checks" / "b_bad.failed").exists()
    # Checked once: the next set-up runs no check.
    with pytest.raises(ReachedTheBuild):
        tool.main(["--case", "rotate-tiny", "--no-record"])
    assert runs(out) == ["a_good", "b_bad", "a_good", "b_bad"]
    assert capfd.readouterr().err == ""


# ---- which cases print digests ------------------------------------------------------------------

@pytest.mark.parametrize("files, prints", [
    ({"h.cu": '#include "harness.h"\nint main() { harness::report_digest("out", out); }\n'}, True),
    ({"h.cu": "int main() {\n    report_digest ( \"out\", out);\n}\n"}, True),
    ({"h.cu": '#include "harness.h"\nint main() { harness::report_check("out", out, ref); }\n'}, False),
    ({"h.cu": "int main() {\n    // harness::report_digest(\"out\", out);\n}\n"}, False),
    ({"h.cu": "int main() {\n    /* harness::report_digest(\"out\", out);\n */ }\n"}, False),
    ({"h.cu": '#include "family_harness.h"\nint main() { run(); }\n',
      "family_harness.h": '#include "harness.h"\nvoid run() { harness::report_digest("pool", pool); }\n'}, True),
    ({"h.cu": '#include "harness.h"\nint main() {}\n',
      "harness.h": "template <class T> void report_digest(const char* name, const T& v) {}\n"}, False),
    ({"h.cu": '#include "a.h"\n', "a.h": '#include "b.h"\n', "b.h": '#include "a.h"\n'}, False),
], ids=["qualified-call", "unqualified-call-spaced", "checks-only", "call-commented-out",
        "call-in-a-block-comment", "call-in-an-included-harness-header", "the-printer-defined-not-called",
        "headers-including-each-other"])
def test_prints_digests_reads_the_calls_in_the_harness_and_its_headers(tmp_path, files, prints):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert tool.prints_digests("h", tmp_path) is prints


def test_digests_come_only_from_report_digest():
    # What prints_digests looks for is the one printer: no harness prints the line itself.
    folder = tool.HARNESS_FOLDER
    printers = [path.name for path in sorted(folder.iterdir()) if "harness: digest" in path.read_text()]
    assert printers == ["harness.h"]
    assert re.search(r"void report_digest\(.*\n(.*\n){0,8}.*printf\(\"harness: digest ",
                     (folder / "harness.h").read_text())


def test_the_committed_runs_printed_digests_as_their_harnesses_say():
    recorded = json.loads((BENCHMARKS / "results" / "simulated_v100.json").read_text())["cases"]
    runs_of = {(name, key): bool(fig.get("digests")) for name, entry in recorded.items() if name in CASES
               for key, fig in entry.items() if key in ("timed", "functional")}
    assert runs_of, "no committed run to compare with"
    assert {run: tool.prints_digests(CASES[run[0]].harness) for run in runs_of} == runs_of


# ---- --list -------------------------------------------------------------------------------------

def test_list_shows_the_default_table_and_digests_of_every_case(capsys):
    assert tool.main(["--list"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["case", "harness", "bound", "default", "digests", "shape"]
    rows = {line.split()[0]: line.split()[1:5] for line in lines[1:len(CASES) + 1]}
    assert list(rows) == list(CASES)
    assert rows["decode-fp16-p512"] == ["decode_paged", "memory", "yes", "yes"]
    assert rows["rotate-16k-groups"] == ["velk_rotate", "memory", "yes", "no"]
    assert rows["qk-dense-causal-edges"] == ["qk_scores_dense", "memory", "no", "yes"]
    assert rows["rotate-tiny"] == ["velk_rotate", "memory", "no", "no"]
    assert {name: row[2:] for name, row in rows.items()} == {
        name: ["yes" if case.default else "no", "yes" if tool.prints_digests(case.harness) else "no"]
        for name, case in CASES.items()}
    assert lines[len(CASES) + 1] == ("default: in the default table (a run without --case); digests: whether the "
                                     "case's harness prints the digests of its results")

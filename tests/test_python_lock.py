"""The lock file of .venv (scripts/requirements-lock.txt) and its helper (scripts/python_lock.py):
the committed lock pins every package exactly with hashes, a malformed lock is refused, and set-up
installs from it (pip first), reinstalls only when it changes, and stops on any difference between
.venv and the lock. Set-up runs in a copy of the checkout's layout whose interpreter is a stand-in
that writes down its pip installs and answers `pip list` with a given list."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from host_build import ROOT

sys.path.insert(0, str(ROOT / "scripts"))
import python_lock  # noqa: E402

LOCK = ROOT / "scripts" / "requirements-lock.txt"
HASH_A = "a" * 64
HASH_B = "b" * 64
FIX = ("Change a pin as README.md says (scripts/requirements.in, then scripts/lock_requirements.sh), "
       "or remove .venv and run scripts/setup.sh again.")


def helper(*args, stdin=""):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "python_lock.py"), *args], input=stdin,
                          capture_output=True, text=True, timeout=60)


def test_committed_lock_pins_every_package_with_hashes_and_holds_the_top_level_pins():
    text = LOCK.read_text()
    locked = python_lock.read_lock(text)  # refuses any entry that is not name==version with sha256s
    assert "pip" in locked and "setuptools" in locked
    # Written by the lock script, not edited by hand: the same text the helper writes.
    assert text == python_lock.HEADER + "".join(python_lock.format_entry(name, *locked[name])
                                                for name in sorted(locked))
    top = [line.split("==") for line in (ROOT / "scripts" / "requirements.in").read_text().splitlines()
           if line and not line.startswith("#")]
    assert {python_lock.normalise(name): locked[python_lock.normalise(name)][0] for name, _ in top} == dict(top)


@pytest.mark.parametrize("text, error", [
    pytest.param("numpy>=2.1 \\\n    --hash=sha256:" + HASH_A + "\n",
                 "line 1: not `name==version --hash=sha256:...` with a normalised name: numpy>=2.1 "
                 "--hash=sha256:" + HASH_A, id="range-not-exact-pin"),
    pytest.param("# header\n\nnumpy==2.1.3\n",
                 "line 3: not `name==version --hash=sha256:...` with a normalised name: numpy==2.1.3",
                 id="pin-without-hash"),
    pytest.param("numpy==2.1.3 \\\n    --hash=md5:" + "a" * 32 + "\n",
                 "line 1: not `name==version --hash=sha256:...` with a normalised name: numpy==2.1.3 "
                 "--hash=md5:" + "a" * 32, id="hash-not-sha256"),
    pytest.param("numpy==2.1.3 --hash=sha256:" + "a" * 63 + "\n",
                 "line 1: not `name==version --hash=sha256:...` with a normalised name: numpy==2.1.3 "
                 "--hash=sha256:" + "a" * 63, id="short-hash"),
    pytest.param("Jinja2==3.1.6 --hash=sha256:" + HASH_A + "\n",
                 "line 1: not `name==version --hash=sha256:...` with a normalised name: Jinja2==3.1.6 "
                 "--hash=sha256:" + HASH_A, id="name-not-normalised"),
    pytest.param("--index-url https://example.invalid/simple\n",
                 "line 1: not `name==version --hash=sha256:...` with a normalised name: "
                 "--index-url https://example.invalid/simple", id="option-line"),
    pytest.param("six==1.17.0 --hash=sha256:" + HASH_A + "\nnumpy==2.1.3 \\\n  --hash=sha256:" + HASH_A
                 + "\nsix==1.16.0 --hash=sha256:" + HASH_B + "\n",
                 "line 4: six is pinned twice", id="package-pinned-twice"),
    pytest.param("six==1.17.0 \\\n", "line 1: the entry ends in a line continuation", id="dangling-continuation"),
])
def test_malformed_lock_is_refused(text, error):
    with pytest.raises(python_lock.LockError) as caught:
        python_lock.read_lock(text)
    assert str(caught.value) == error


def test_entries_span_lines_and_keep_every_hash():
    text = ("# comment\nnumpy==2.1.3 \\\n    --hash=sha256:" + HASH_B + " \\\n    --hash=sha256:" + HASH_A
            + "\n\nsix==1.17.0 --hash=sha256:" + HASH_A + "\n")
    assert python_lock.read_lock(text) == {"numpy": ("2.1.3", [HASH_B, HASH_A]), "six": ("1.17.0", [HASH_A])}


LOCK_TEXT = (f"jinja2==3.1.6 --hash=sha256:{HASH_A}\npip==26.3 --hash=sha256:{HASH_A}\n"
             f"six==1.17.0 --hash=sha256:{HASH_A}\ntyping-extensions==4.16.0 --hash=sha256:{HASH_A}\n")
INSTALLED = {"Jinja2": "3.1.6", "pip": "26.3", "six": "1.17.0", "typing_extensions": "4.16.0"}


@pytest.mark.parametrize("changes, differences", [
    pytest.param({}, [], id="same-names-normalised"),
    pytest.param({"six": None}, ["  missing: six==1.17.0"], id="missing"),
    pytest.param({"pip": None}, ["  missing: pip==26.3"], id="pip-counts"),
    pytest.param({"setuptools": "80.0.0"}, ["  extra: setuptools==80.0.0 (not in the lock file)"],
                 id="extra"),
    pytest.param({"typing_extensions": "4.15.0"},
                 ["  different: typing-extensions==4.15.0 installed, typing-extensions==4.16.0 locked"],
                 id="different-version"),
    pytest.param({"Jinja2": None, "pip": "25.0", "Zope.Interface": "7.0"},
                 ["  missing: jinja2==3.1.6", "  different: pip==25.0 installed, pip==26.3 locked",
                  "  extra: zope-interface==7.0 (not in the lock file)"], id="each-difference-in-name-order"),
])
def test_check_names_every_difference(tmp_path, changes, differences):
    lock = tmp_path / "lock.txt"
    lock.write_text(LOCK_TEXT)
    installed = {**INSTALLED, **changes}
    listing = json.dumps([{"name": n, "version": v} for n, v in installed.items() if v is not None])
    result = helper("check", str(lock), stdin=listing)
    if differences:
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == "\n".join([f".venv differs from {lock}:", *differences, FIX]) + "\n"
    else:
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_entry_is_one_package_as_a_requirements_file(tmp_path):
    lock = tmp_path / "lock.txt"
    lock.write_text(f"numpy==2.1.3 --hash=sha256:{HASH_B} --hash=sha256:{HASH_A}\n" + LOCK_TEXT)
    result = helper("entry", str(lock), "NumPy")
    assert (result.returncode, result.stdout) == (
        0, f"numpy==2.1.3 \\\n    --hash=sha256:{HASH_A} \\\n    --hash=sha256:{HASH_B}\n")
    result = helper("entry", str(lock), "torch")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"python_lock.py: torch is not in {lock}\n")


def report_item(name, version, sha256=None, url="https://files.example.invalid/x.whl"):
    info = {"url": url, "archive_info": {"hashes": {"sha256": sha256}} if sha256 else {}}
    return {"metadata": {"name": name, "version": version}, "download_info": info}


def test_lock_is_written_sorted_and_normalised_from_pip_report(tmp_path):
    report = tmp_path / "report.json"
    report.write_text(json.dumps({"install": [report_item("typing_extensions", "4.16.0", HASH_B),
                                              report_item("Jinja2", "3.1.6", HASH_A)]}))
    result = helper("lock", str(report))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == python_lock.HEADER + (
        f"jinja2==3.1.6 \\\n    --hash=sha256:{HASH_A}\ntyping-extensions==4.16.0 \\\n    --hash=sha256:{HASH_B}\n")
    report.write_text(json.dumps({"install": [report_item("six", "1.17.0", url="file:///wheels/six.whl")]}))
    result = helper("lock", str(report))
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "python_lock.py: six==1.17.0: the index gave no sha256 for file:///wheels/six.whl\n")


# --- set-up against a stand-in interpreter -------------------------------------------------------
STAND_IN_PYTHON = """#!/usr/bin/env bash
# pip installs are written down; `pip list` answers $PIP_LIST; the site query answers the fake site;
# the lock helper runs in the real interpreter.
case "$1 $2 $3" in
    "-m pip install") shift 3; echo "install $*" >> "$SETUP_LOG"
                      for a in "$@"; do [ -f "$a" ] && sed 's/^/  /' "$a" >> "$SETUP_LOG"; done; exit 0 ;;
    "-m pip list") cat "$PIP_LIST"; exit 0 ;;
esac
[ "$1" = -c ] && { echo "$FAKE_SITE"; exit 0; }
exec "$REAL_PYTHON" "$@"
"""


@pytest.fixture
def checkout(tmp_path):
    """A checkout with the real set-up, lock and helper, an existing .venv whose interpreter is the
    stand-in, and a site with the pieces of the wheels that the CUDA root is assembled from."""
    (tmp_path / "scripts").mkdir()
    for name in ("setup.sh", "python_lock.py", "requirements-lock.txt"):
        shutil.copy(ROOT / "scripts" / name, tmp_path / "scripts" / name)
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(STAND_IN_PYTHON)
    python.chmod(0o755)
    site = tmp_path / "site"
    for piece in ("cuda_runtime/include/cuda.h", "cuda_cccl/include/cub.h", "cuda_nvcc/bin/ptxas",
                  "cuda_nvcc/nvvm/libdevice/libdevice.10.bc", "cuda_runtime/lib/libcudart.so.12"):
        (site / "nvidia" / piece).parent.mkdir(parents=True, exist_ok=True)
        (site / "nvidia" / piece).write_text("")
    bin_dir = tmp_path / "bin"  # the machine's fatbinary, wherever the CUDA toolkit is
    bin_dir.mkdir()
    (bin_dir / "fatbinary").write_text("#!/bin/sh\n")
    (bin_dir / "fatbinary").chmod(0o755)
    listing = [{"name": name, "version": version}
               for name, (version, _) in python_lock.read_lock(LOCK.read_text()).items()]
    (tmp_path / "pip-list.json").write_text(json.dumps(listing))
    return tmp_path


def run_setup(checkout):
    log = checkout / "setup.log"
    log.write_text("")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(SETUP_LOG=str(log), PIP_LIST=str(checkout / "pip-list.json"), FAKE_SITE=str(checkout / "site"),
               REAL_PYTHON=sys.executable, PATH=f"{checkout / 'bin'}:{env['PATH']}")
    result = subprocess.run(["bash", str(checkout / "scripts" / "setup.sh")], env=env, capture_output=True,
                            text=True, timeout=120)
    return result, log.read_text()


def lock_digest(checkout):
    return "lock=" + hashlib.sha256((checkout / "scripts" / "requirements-lock.txt").read_bytes()).hexdigest()


def test_setup_installs_pip_then_the_lock_and_stamps_the_lock_digest(checkout):
    result, log = run_setup(checkout)
    assert result.returncode == 0, result.stderr
    lock = checkout / "scripts" / "requirements-lock.txt"
    pip_version, pip_hashes = python_lock.read_lock(lock.read_text())["pip"]
    entry_file, = (arg for arg in log.splitlines()[0].split() if arg.startswith("/"))
    assert log.splitlines() == [
        f"install -q --disable-pip-version-check --require-hashes --no-deps -r {entry_file}",
        f"  pip=={pip_version} \\", *(f"      --hash=sha256:{h}" for h in pip_hashes),
        f"install -q --disable-pip-version-check --require-hashes -r {lock}",
        *("  " + line for line in lock.read_text().splitlines())]
    assert (checkout / ".venv" / ".pinned").read_text() == lock_digest(checkout) + "\n"
    assert not pathlib.Path(entry_file).exists()
    assert "torch=2.5.1 cudart=12.4.127 " in (checkout / ".toolchain" / "cuda12" / ".ready").read_text()

    # Nothing changed: nothing is installed again.
    result, log = run_setup(checkout)
    assert (result.returncode, log) == (0, "")

    # A changed pin changes the lock: installed again, and stamped with the new digest.
    with lock.open("a") as f:
        f.write(f"tomli==2.0.1 \\\n    --hash=sha256:{HASH_A}\n")
    listing = json.loads((checkout / "pip-list.json").read_text()) + [{"name": "tomli", "version": "2.0.1"}]
    (checkout / "pip-list.json").write_text(json.dumps(listing))
    result, log = run_setup(checkout)
    assert result.returncode == 0, result.stderr
    assert f"install -q --disable-pip-version-check --require-hashes -r {lock}" in log.splitlines()
    assert (checkout / ".venv" / ".pinned").read_text() == lock_digest(checkout) + "\n"


def test_setup_stops_when_venv_differs_from_the_lock_even_without_a_change_of_pin(checkout):
    assert run_setup(checkout)[0].returncode == 0
    listing = json.loads((checkout / "pip-list.json").read_text())
    listing = [p if p["name"] != "six" else {"name": "six", "version": "1.16.0"} for p in listing]
    (checkout / "pip-list.json").write_text(json.dumps(listing + [{"name": "tomli", "version": "2.0.1"}]))
    result, log = run_setup(checkout)
    lock = checkout / "scripts" / "requirements-lock.txt"
    assert (result.returncode, log) == (1, "")
    assert result.stderr == "\n".join([
        f".venv differs from {lock}:",
        "  different: six==1.16.0 installed, six==1.17.0 locked",
        "  extra: tomli==2.0.1 (not in the lock file)",
        FIX,
        "[setup] FAILED at step: compare .venv with scripts/requirements-lock.txt"]) + "\n"

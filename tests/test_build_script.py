"""Warnings of the project's own sources fail a build in CI (CI=true) and where
GPU_WARNINGS_AS_ERRORS=ON asks for it, and nowhere else: a compiler newer than the ones the
project is kept clean for may add warnings of its own. scripts/build.sh decides, and passes the
decision to CMake's option of the same name, which adds -Werror (and ptxas's --warning-as-error)
to the settings every compiled target links."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from host_build import BUILD_DIR, ROOT

# A stand-in for cmake: a configure writes the option it was given into the cache, as cmake does,
# and every call is written down.
STAND_IN_CMAKE = """#!/usr/bin/env bash
echo "$*" >> "$CMAKE_CALLS"
dir=""; value=""
while [ $# -gt 0 ]; do
    case "$1" in
        -B) dir=$2; shift ;;
        -S|-G) shift ;;
        --build) exit 0 ;;
        -DGPU_WARNINGS_AS_ERRORS=*) value=${1#*=} ;;
        -*) ;;
        *) dir=$1 ;;
    esac
    shift
done
mkdir -p "$dir"
touch "$dir/build.ninja"
echo "GPU_WARNINGS_AS_ERRORS:BOOL=$value" > "$dir/CMakeCache.txt"
"""


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "build.sh", tmp_path / "scripts" / "build.sh")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(STAND_IN_CMAKE)
    (tools / "cmake").chmod(0o755)
    return tmp_path


def build(checkout, environment):
    """Builds the host flavour; the warnings setting its cache holds, and what cmake was asked."""
    calls = checkout / "cmake-calls"
    calls.write_text("")
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "GPU_WARNINGS_AS_ERRORS", "LD_PRELOAD")}
    env.update(environment, CMAKE_CALLS=str(calls), PATH=f"{checkout / 'tools'}:{env['PATH']}")
    result = subprocess.run(["bash", str(checkout / "scripts" / "build.sh"), "host"], env=env,
                            capture_output=True, text=True, timeout=60)
    cache = checkout / "build" / "host" / "CMakeCache.txt"
    setting = re.search(r"GPU_WARNINGS_AS_ERRORS:BOOL=(\S*)", cache.read_text()).group(1) if cache.exists() else None
    return result, setting, calls.read_text().splitlines()


@pytest.mark.parametrize("environment, setting", [
    pytest.param({}, "OFF", id="default-off"),
    pytest.param({"CI": "true"}, "ON", id="ci"),
    pytest.param({"CI": "false"}, "OFF", id="ci-false"),
    pytest.param({"GPU_WARNINGS_AS_ERRORS": "ON"}, "ON", id="asked-for"),
    pytest.param({"CI": "true", "GPU_WARNINGS_AS_ERRORS": "OFF"}, "OFF", id="turned-off-in-ci"),
])
def test_warnings_are_errors_in_ci_and_when_asked(checkout, environment, setting):
    result, cached, _ = build(checkout, environment)
    assert result.returncode == 0, result.stdout + result.stderr
    assert cached == setting


def test_a_changed_setting_configures_the_tree_again(checkout):
    build(checkout, {})
    result, cached, calls = build(checkout, {"CI": "true"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "[build] configure host again: warnings as errors ON" in result.stdout
    assert cached == "ON"
    _, _, calls = build(checkout, {"CI": "true"})
    assert [c for c in calls if "--build" not in c] == [], "the same setting configured the tree again"


def test_a_setting_other_than_on_or_off_is_refused(checkout):
    result, cached, calls = build(checkout, {"GPU_WARNINGS_AS_ERRORS": "yes"})
    assert result.returncode == 2
    assert result.stderr == "[build] GPU_WARNINGS_AS_ERRORS must be ON or OFF, not 'yes'\n"
    assert cached is None and calls == []


def compile_flags(build_dir: pathlib.Path) -> list[str]:
    """The compile flags of every C++ compile of the project's own sources in a configured tree."""
    ninja = (build_dir / "build.ninja").read_text()
    return re.findall(r"^build \S+\.cpp\.o: CXX_COMPILER\S*.*\n(?:  .*\n)*?  FLAGS = (.*)$", ninja, re.M)


def configure_host(build_dir: pathlib.Path, *options: str) -> None:
    result = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DGPU_FLAVOUR=host",
         "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={ROOT / '.venv' / 'bin' / 'python'}",
         "-DCMAKE_CXX_COMPILER=g++", "-DGPU_COMPILER_CACHE=OFF", *options],
        capture_output=True, text=True, timeout=600,
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("option, errors", [
    pytest.param([], False, id="default"),
    pytest.param(["-DGPU_WARNINGS_AS_ERRORS=ON"], True, id="on"),
])
def test_the_option_adds_werror_to_every_compile(tmp_path, option, errors):
    configure_host(tmp_path, *option)
    flags = compile_flags(tmp_path)
    assert len(flags) > 10
    assert all("-Wall" in f.split() for f in flags)
    assert all(("-Werror" in f.split()) == errors for f in flags)


def test_another_checkout_compiles_the_same_text():
    """The compiler cache makes paths under the checkout relative wherever they stand as paths in a
    command, but not inside a definition's value or a source that the configure writes: either one
    naming the checkout makes that compile miss the cache in every other checkout of the same commit."""
    build_dir = ROOT / "build" / f"configure-check-{os.getpid()}"
    try:
        configure_host(build_dir)
        ninja = (build_dir / "build.ninja").read_text()
        compiled = re.findall(r"^build \S+\.o: CXX_COMPILER\S* (\S+)", ninja, re.M)
        written = {source: pathlib.Path(source).read_text() for source in compiled
                   if pathlib.Path(source).is_relative_to(build_dir)}
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)
    defines = re.findall(r"^  DEFINES = (.*)$", ninja, re.M)
    assert len(defines) > 10
    assert [d for d in defines if str(ROOT) in d] == []
    assert '-DGPU_KERNEL_RESOURCES_DIR=\\"../sm70/kernel_resources\\"' in ninja
    # quessel's host-side unit is the one source the configure writes.
    assert [pathlib.Path(source).name for source in written] == ["quessel_host_unit.cpp"]
    assert [source for source, text in written.items() if str(ROOT) in text] == []


@pytest.mark.skipif(os.environ.get("CI") != "true", reason="CI's own build")
def test_ci_builds_with_warnings_as_errors():
    assert "GPU_WARNINGS_AS_ERRORS:BOOL=ON" in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines()

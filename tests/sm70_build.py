"""The device build the sm_70 tests read (build/sm70): its Python modules and operator libraries, and
running its tools without the sanitizer."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
SM70 = ROOT / "build" / "sm70"
CUOBJDUMP = ROOT / ".toolchain" / "cuda12" / "bin" / "cuobjdump"
PYTHON_MODULES = sorted(SM70.glob("*.cpython-312-*.so"))
# Operator libraries: shared libraries without a Python module, which register PyTorch operators
# when torch.ops.load_library loads them (calvor.so).
OPERATOR_LIBRARIES = sorted(p for p in SM70.glob("*.so") if p not in PYTHON_MODULES)
# Every library the build ships, modules and operator libraries alike.
MODULES = sorted(PYTHON_MODULES + OPERATOR_LIBRARIES)


def plain_env():
    """The environment without the sanitizer preload: the device build is not instrumented."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def module_name(path: pathlib.Path) -> str:
    return path.name.split(".")[0]


def cuobjdump(option: str, path: pathlib.Path) -> str:
    result = subprocess.run([str(CUOBJDUMP), option, str(path)], capture_output=True, text=True,
                            env=plain_env(), timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout

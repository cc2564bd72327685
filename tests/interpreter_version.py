"""The interpreter version rule of every extension module's import: the version string must start
with "3.12" not followed by a digit, else ImportError "Python version mismatch: module was compiled
for Python 3.12, but the interpreter version is incompatible: <version>.".

`import_outcomes(module, versions, tmp_path)` imports the module in a fresh interpreter once per
version string, with Py_GetVersion interposed by a small shim built here, and returns "ok" or the
ImportError text for each (None when the shim cannot be built or interposed).
"""
import json
import os
import shutil
import subprocess
import sys

# A stand-in for the interpreter's Py_GetVersion, loaded ahead of it, that reports the version
# named by an environment variable once that variable is set.
SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
const char* Py_GetVersion(void) {
    const char* fake = getenv("GPU_TEST_INTERPRETER_VERSION");
    if (fake != NULL) return fake;
    const char* (*real)(void) = (const char* (*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
    return real();
}
"""

# Imports the module once per version given on the command line, reporting "ok" or the ImportError.
PROBE = r"""
import ctypes, importlib, json, os, sys
sys.path.insert(0, sys.argv[1])
import torch
module = sys.argv[2]
os.environ["GPU_TEST_INTERPRETER_VERSION"] = "probe"
ctypes.pythonapi.Py_GetVersion.restype = ctypes.c_char_p
if ctypes.pythonapi.Py_GetVersion() != b"probe":
    print(json.dumps("not-interposed"))
    sys.exit(0)
results = []
for version in sys.argv[3:]:
    os.environ["GPU_TEST_INTERPRETER_VERSION"] = version
    try:
        importlib.import_module(module)
        results.append("ok")
        del sys.modules[module]
    except ImportError as error:
        results.append(str(error))
print(json.dumps(results))
"""

# (interpreter version string, accepted)
VERSION_CASES = [
    ("3.12.0 (main, Jan 1 2024) [GCC]", True),
    ("3.12.7", True),
    ("3.12", True),
    ("3.120.0", False),
    ("3.11.9 (main)", False),
    ("3.13.1", False),
    ("2.7.18", False),
]


def expected_outcomes():
    return ["ok" if accepted else
            "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
            f"incompatible: {version}."
            for version, accepted in VERSION_CASES]


def import_outcomes(module_dir, module, tmp_path):
    """The outcome of importing `module` from `module_dir` under each version of VERSION_CASES."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        return None
    shim = tmp_path / "version_shim.so"
    source = tmp_path / "version_shim.c"
    source.write_text(SHIM_SOURCE)
    subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(shim), "-ldl"], check=True,
                   capture_output=True, timeout=120)
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(shim)]))
    env.pop("GPU_TEST_INTERPRETER_VERSION", None)
    versions = [version for version, _ in VERSION_CASES]
    result = subprocess.run([sys.executable, "-c", PROBE, str(module_dir), module, *versions], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    return None if outcome == "not-interposed" else outcome

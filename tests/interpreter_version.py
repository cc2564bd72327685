"""The interpreter version rule every extension module applies at import: the version string must
start with "3.12" and the character after it must not be a digit. Shared by the module frame tests.

`import_outcomes(name, module_dir, tmp_path)` imports the module in a fresh interpreter once per
version of VERSION_CASES, the interpreter's Py_GetVersion replaced by a stand-in loaded ahead of
it, and returns "ok" or the ImportError's message per version, to compare with expected_outcomes().
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

# A stand-in for the interpreter's Py_GetVersion that reports the version named by an environment
# variable once that variable is set.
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

# Imports the module named first on the command line once per version given after its folder,
# reporting "ok" or the ImportError.
PROBE = r"""
import ctypes, importlib, json, os, sys
name = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import torch
os.environ["GPU_TEST_INTERPRETER_VERSION"] = "probe"
ctypes.pythonapi.Py_GetVersion.restype = ctypes.c_char_p
if ctypes.pythonapi.Py_GetVersion() != b"probe":
    print(json.dumps("not-interposed"))
    sys.exit(0)
results = []
for version in sys.argv[3:]:
    os.environ["GPU_TEST_INTERPRETER_VERSION"] = version
    try:
        importlib.import_module(name)
        results.append("ok")
        del sys.modules[name]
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
    return [
        "ok" if accepted else
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
        f"incompatible: {version}."
        for version, accepted in VERSION_CASES
    ]


def import_outcomes(name, module_dir, tmp_path):
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the interpreter version stand-in")
    shim = tmp_path / "version_shim.so"
    source = tmp_path / "version_shim.c"
    source.write_text(SHIM_SOURCE)
    subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(shim), "-ldl"], check=True,
                   capture_output=True, timeout=120)
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(shim)]))
    env.pop("GPU_TEST_INTERPRETER_VERSION", None)
    versions = [version for version, _ in VERSION_CASES]
    result = subprocess.run([sys.executable, "-c", PROBE, name, str(module_dir), *versions], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    if outcome == "not-interposed":
        pytest.skip("this interpreter's Py_GetVersion cannot be interposed")
    return outcome

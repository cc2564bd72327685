"""The interpreter-version rule every module checks at import: a module is imported in a fresh
interpreter whose Py_GetVersion is interposed to report given version strings.

Every module accepts a version string that starts with "3.12" not followed by a digit, and refuses any
other with ImportError "Python version mismatch: module was compiled for Python 3.12, but the
interpreter version is incompatible: <version>.".
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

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

# A stand-in for the interpreter's Py_GetVersion, loaded ahead of it, that reports the version
# named by an environment variable once that variable is set.
_SHIM_SOURCE = r"""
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
_PROBE = r"""
import ctypes, importlib, json, os, sys
sys.path.insert(0, sys.argv[1])
name = sys.argv[2]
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


def check_interpreter_version_rule(module, tmp_path):
    """Imports `module` (a module object) under every version of VERSION_CASES and checks the outcome;
    skips where no C compiler or no interposition is available."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the interpreter version stand-in")
    shim, source = tmp_path / "version_shim.so", tmp_path / "version_shim.c"
    source.write_text(_SHIM_SOURCE)
    subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(shim), "-ldl"], check=True,
                   capture_output=True, timeout=120)
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(shim)]))
    env.pop("GPU_TEST_INTERPRETER_VERSION", None)
    module_dir = os.path.dirname(module.__file__)
    versions = [version for version, _ in VERSION_CASES]
    result = subprocess.run([sys.executable, "-c", _PROBE, module_dir, module.__name__, *versions], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    if outcome == "not-interposed":
        pytest.skip("this interpreter's Py_GetVersion cannot be interposed")
    expected = [
        "ok" if accepted else
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
        f"incompatible: {version}."
        for version, accepted in VERSION_CASES
    ]
    assert outcome == expected

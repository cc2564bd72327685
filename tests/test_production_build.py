"""The device build: every module imports without touching a device and carries sm_70 code."""
import subprocess
import sys

import pytest

from sm70_build import MODULES, SM70, cuobjdump, module_name, plain_env


def test_device_build_exists():
    assert MODULES, f"no modules in {SM70}; run scripts/build.sh sm70"


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_module_imports_without_a_device(path):
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import torch, importlib; "
            "m = importlib.import_module(sys.argv[2]); "
            "assert not torch.cuda.is_initialized(), 'import touched the device'; print(m.__name__)")
    result = subprocess.run([sys.executable, "-c", code, str(SM70), module_name(path)],
                            capture_output=True, text=True, env=plain_env(), timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == module_name(path)


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_module_carries_sm70_device_code(path):
    listing = cuobjdump("--list-elf", path)
    elves = [line for line in listing.splitlines() if line.startswith("ELF file")]
    assert elves and all(line.endswith(".sm_70.cubin") for line in elves), listing

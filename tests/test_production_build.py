"""The device build: every module imports, and every operator library loads, without touching a
device, and each carries sm_70 code."""
import subprocess
import sys

import pytest

from sm70_build import MODULES, OPERATOR_LIBRARIES, PYTHON_MODULES, SM70, cuobjdump, module_name, plain_env


def test_device_build_exists():
    assert MODULES, f"no modules in {SM70}; run scripts/build.sh sm70"


@pytest.mark.parametrize("path", PYTHON_MODULES, ids=module_name)
def test_module_imports_without_a_device(path):
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import torch, importlib; "
            "m = importlib.import_module(sys.argv[2]); "
            "assert not torch.cuda.is_initialized(), 'import touched the device'; print(m.__name__)")
    result = subprocess.run([sys.executable, "-c", code, str(SM70), module_name(path)],
                            capture_output=True, text=True, env=plain_env(), timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == module_name(path)


@pytest.mark.parametrize("path", OPERATOR_LIBRARIES, ids=module_name)
def test_operator_library_loads_without_a_device(path):
    # Loading runs the library's static initialisers, which register its operators for CUDA.
    code = ("import sys, torch; torch.ops.load_library(sys.argv[1]); "
            "assert not torch.cuda.is_initialized(), 'loading touched the device'; "
            "print(sys.argv[1] in torch.ops.loaded_libraries)")
    result = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                            env=plain_env(), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


OPERATORS = {"calvor": ["sm70_sample_sorted_top20_philox_out", "sm70_sample_sorted_top20_philox_token_out",
                        "sm70_sample_chunked_top20_philox_token_out"]}


@pytest.mark.parametrize("name,operators", sorted(OPERATORS.items()))
def test_operator_library_registers_its_operators_for_cuda(name, operators):
    path = SM70 / f"{name}.so"
    if path not in OPERATOR_LIBRARIES:
        pytest.skip(f"{path.name} is not built")
    code = ("import sys, torch; torch.ops.load_library(sys.argv[1]); "
            "print(*(torch._C._dispatch_has_kernel_for_dispatch_key('_C::' + op, 'CUDA') for op in sys.argv[2:]))")
    result = subprocess.run([sys.executable, "-c", code, str(path), *operators], capture_output=True, text=True,
                            env=plain_env(), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"] * len(operators)


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_module_carries_sm70_device_code(path):
    listing = cuobjdump("--list-elf", path)
    elves = [line for line in listing.splitlines() if line.startswith("ELF file")]
    assert elves and all(line.endswith(".sm_70.cubin") for line in elves), listing

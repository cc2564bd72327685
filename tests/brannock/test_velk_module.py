"""The brannock module surface: what it binds and in which order, keyword names and defaults, no
docstrings, the plan class's surface, and the shared operand check with its capability gate."""
import copy
import pathlib

import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import column_major, on_meta
from interpreter_version import expected_outcomes, import_outcomes

BOUND_IN_ORDER = ["ColumnMajorGemmPlan", "prepare_fp16", "dequantize", "rotate", "scaled_add_", "gemm"]


def test_module_binds_the_class_then_five_functions_in_order():
    names = [name for name in vars(brannock) if not name.startswith("__")]
    assert names == BOUND_IN_ORDER


def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    module_dir = pathlib.Path(brannock.__file__).parent
    assert import_outcomes("brannock", module_dir, tmp_path) == expected_outcomes()


def test_nothing_carries_a_docstring_of_its_own():
    assert brannock.__doc__ is None
    assert brannock.ColumnMajorGemmPlan.__doc__ is None
    # pybind11's generated signature line is all a function or method shows.
    for f in (brannock.prepare_fp16, brannock.dequantize, brannock.rotate, brannock.scaled_add_, brannock.gemm,
              brannock.ColumnMajorGemmPlan.run):
        lines = f.__doc__.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith(f.__name__ + "("), f.__doc__


# (function, signature line as pybind11 generates it from the binding)
SIGNATURES = [
    (brannock.prepare_fp16, "prepare_fp16(arg0: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]"),
    (brannock.dequantize, "dequantize(arg0: torch.Tensor, arg1: torch.Tensor) -> torch.Tensor"),
    (brannock.rotate, "rotate(arg0: torch.Tensor) -> torch.Tensor"),
    (brannock.scaled_add_, "scaled_add_(output: torch.Tensor, delta: torch.Tensor, scales: torch.Tensor | None, "
                           "alpha: typing.SupportsFloat, offset: typing.SupportsInt = 0) -> torch.Tensor"),
    (brannock.gemm, "gemm(input: torch.Tensor, weight: torch.Tensor, output_fp32: bool = False) -> torch.Tensor"),
]


@pytest.mark.parametrize("function, signature", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_signatures_name_keywords_only_where_bound(function, signature):
    assert function.__doc__.strip() == signature


def test_keyword_names_and_defaults():
    a, b = torch.ones(2, 8).half(), torch.ones(3, 8).half()
    assert brannock.gemm(input=a, weight=b).dtype == torch.float16
    assert brannock.gemm(a, b, output_fp32=True).dtype == torch.float32
    out = torch.zeros(1, 2)
    assert brannock.scaled_add_(out, torch.ones(1, 2), None, 1.0) is out  # offset defaults to 0
    assert out.tolist() == [[1.0, 1.0]]
    brannock.scaled_add_(output=out, delta=torch.ones(1, 1), scales=None, alpha=2.0, offset=1)
    assert out.tolist() == [[1.0, 3.0]]


# Calls the binding refuses before any entry runs: positional-only entries given keywords, and
# scaled_add_ without its scales.
REFUSED_BY_BINDING = [
    ("prepare_fp16-keyword", lambda: brannock.prepare_fp16(input=torch.ones(1, 1))),
    ("dequantize-keyword", lambda: brannock.dequantize(weight=torch.ones(1, 1, dtype=torch.int8), scale=torch.ones(1))),
    ("rotate-keyword", lambda: brannock.rotate(input=torch.ones(256).half())),
    ("scaled_add-scales-omitted", lambda: brannock.scaled_add_(torch.zeros(1, 1), torch.ones(1, 1), alpha=1.0)),
    ("plan-keyword", lambda: brannock.ColumnMajorGemmPlan(device=0, m=1, n=1, k=1, output_fp32=False)),
    ("run-keyword", lambda: brannock.ColumnMajorGemmPlan(0, 1, 1, 1, False).run(input=torch.ones(1, 1).half(),
                                                                                weight=torch.ones(1, 1).half())),
    ("gemm-wrong-type", lambda: brannock.gemm(torch.ones(1, 1).half(), "weight")),
]


@pytest.mark.parametrize("call", [c for _, c in REFUSED_BY_BINDING], ids=[i for i, _ in REFUSED_BY_BINDING])
def test_binding_refuses(call):
    gpu_host_layer.clear_launches()
    with pytest.raises(TypeError, match="incompatible"):
        call()
    assert gpu_host_layer.launches() == []


def test_plan_class_surface():
    cls = brannock.ColumnMajorGemmPlan
    assert {name for name in vars(cls) if not name.startswith("_")} == {"supported", "run"}
    plan = cls(0, 2, 3, 4, False)
    assert plan.supported is True
    with pytest.raises(AttributeError):
        plan.supported = False
    with pytest.raises(TypeError):
        copy.copy(plan)
    with pytest.raises(TypeError):
        copy.deepcopy(plan)
    with pytest.raises(AttributeError):
        plan.release  # C++ only


# ---- validate_cuda --------------------------------------------------------------------------------

CONTIGUOUS = "Velk requires contiguous CUDA tensors"
VOLTA = "Velk SM70 operator requires Volta"


def good():
    return {
        "prepare": torch.ones(2, 3),
        "rotate": torch.ones(2, 256).half(),
        "input": torch.ones(4, 8).half(),
        "weight": torch.ones(3, 8).half(),
        "w8": torch.ones(3, 5, dtype=torch.int8),
        "scale": torch.ones(3),
    }


# (id, operand to spoil, how, entry using it)
def call(entry, t):
    return {
        "prepare": lambda: brannock.prepare_fp16(t["prepare"]),
        "rotate": lambda: brannock.rotate(t["rotate"]),
        "gemm": lambda: brannock.gemm(t["input"], t["weight"]),
        "dequantize": lambda: brannock.dequantize(t["w8"], t["scale"]),
    }[entry]()


SPOILED = [
    ("prepare-not-on-device", "prepare", on_meta, "prepare", CONTIGUOUS),
    ("prepare-transposed", "prepare", lambda t: torch.ones(3, 2).t(), "prepare", CONTIGUOUS),
    ("rotate-not-on-device", "rotate", on_meta, "rotate", CONTIGUOUS),
    ("rotate-strided", "rotate", lambda t: torch.ones(2, 512).half()[:, ::2], "rotate", CONTIGUOUS),
    ("gemm-input-not-on-device", "input", on_meta, "gemm", CONTIGUOUS),
    ("gemm-weight-transposed", "weight", lambda t: torch.ones(8, 3).half().t(), "gemm", CONTIGUOUS),
    ("gemm-weight-column-major", "weight", column_major, "gemm", CONTIGUOUS),
    ("dequantize-scale-not-on-device", "scale", on_meta, "dequantize", CONTIGUOUS),
    ("dequantize-scale-strided", "scale", lambda t: torch.ones(6)[::2], "dequantize", CONTIGUOUS),
]


@pytest.mark.parametrize("operand, spoil, entry, message", [s[1:] for s in SPOILED], ids=[s[0] for s in SPOILED])
def test_operand_check_refuses_non_device_and_non_contiguous(operand, spoil, entry, message):
    t = good()
    t[operand] = spoil(t[operand])
    with pytest.raises(RuntimeError) as e:
        call(entry, t)
    assert str(e.value) == message


@pytest.mark.parametrize("capability", [(7, 5), (7, 2), (8, 0), (6, 1)], ids=lambda c: f"sm{c[0]}{c[1]}")
@pytest.mark.parametrize("entry", ["prepare", "rotate", "gemm", "dequantize"])
def test_operand_check_gates_on_the_tensors_device(entry, capability):
    gpu_host_layer.set_device_capability(*capability)
    with pytest.raises(RuntimeError) as e:
        call(entry, good())
    assert str(e.value) == VOLTA
    assert gpu_host_layer.launches() == []


def test_contiguity_comes_before_the_gate():
    gpu_host_layer.set_device_capability(7, 5)
    t = good()
    t["weight"] = t["weight"].t().contiguous().t()
    t["input"] = on_meta(t["input"])
    with pytest.raises(RuntimeError, match=f"^{CONTIGUOUS}$"):
        call("gemm", t)


# ---- the launch check -------------------------------------------------------------------------------

LAUNCHING = [
    ("prepare_fp16", lambda: brannock.prepare_fp16(torch.ones(2, 3))),
    ("dequantize", lambda: brannock.dequantize(torch.ones(3, 5, dtype=torch.int8), torch.ones(3))),
    ("rotate", lambda: brannock.rotate(torch.ones(256).half())),
    ("scaled_add_", lambda: brannock.scaled_add_(torch.zeros(2, 3), torch.ones(2, 2), None, 1.0, offset=1)),
]


@pytest.mark.parametrize("call", [c for _, c in LAUNCHING], ids=[i for i, _ in LAUNCHING])
def test_a_refused_launch_raises_the_cuda_error(call):
    # A device that takes blocks of at most 64 threads refuses every launch of these kernels.
    gpu_host_layer.set_device_property("maxThreadsPerBlock", 64)
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.peek_last_error() == 0  # taken with the exception

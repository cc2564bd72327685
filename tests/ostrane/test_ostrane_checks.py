"""ostrane's surface and argument checks: the one positional operator without a docstring, each
check message word for word in the order the checks run, the capability gate and the grid limits.
A refused call launches nothing."""
import importlib
import pathlib
import sys

import gpu_host_layer
import pytest
import torch

import ostrane
from interpreter_version import expected_outcomes, import_outcomes

Q_SHAPE = (1, 3, 2, 128)


def valid_arguments():
    return {name: torch.zeros(Q_SHAPE, dtype=torch.float16) for name in ("q", "k", "v")} | {"scale": 0.5}


def call(arguments):
    return ostrane.forward(arguments["q"], arguments["k"], arguments["v"], arguments["scale"])


def replace(**changes):
    """Replaces named tensors by a function of the valid one."""
    def mutate(arguments):
        for name, transform in changes.items():
            arguments[name] = transform(arguments[name])
    return mutate


def on_meta(t):
    return torch.empty_like(t, device="meta")


def shaped(*shape):
    return lambda t: torch.zeros(*shape, dtype=t.dtype)


def capability(major, minor):
    return lambda arguments: gpu_host_layer.set_device_capability(major, minor)


SAME_DEVICE = "Velk attention requires same-device CUDA inputs"
FP16 = "Velk Ostrane requires FP16"
SHAPES = "Velk Ostrane requires matching nonempty BSHD D128 MHA inputs"
CONTIGUOUS = "Velk Ostrane inputs must be contiguous"
SM70 = "Velk fused attention kernel requires SM70"
GRID = "Velk fused attention grid overflow"

# (id, mutation of a valid call, exact message), in the order the checks run. Each row after the
# first also breaks nothing checked before it.
CHECKS = [
    ("q-not-on-device", replace(q=on_meta), SAME_DEVICE),
    ("all-not-on-device", replace(q=on_meta, k=on_meta, v=on_meta), SAME_DEVICE),
    ("k-on-another-device", replace(k=on_meta), SAME_DEVICE),
    ("v-on-another-device", replace(v=on_meta), SAME_DEVICE),
    ("q-fp32", replace(q=lambda t: t.float()), FP16),
    ("k-bf16", replace(k=lambda t: t.bfloat16()), FP16),
    ("v-fp32", replace(v=lambda t: t.float()), FP16),
    ("q-three-dims", replace(q=shaped(1, 3, 128)), SHAPES),
    ("head-dim-64", replace(q=shaped(1, 3, 2, 64), k=shaped(1, 3, 2, 64), v=shaped(1, 3, 2, 64)), SHAPES),
    ("batch-0", replace(q=shaped(0, 3, 2, 128), k=shaped(0, 3, 2, 128), v=shaped(0, 3, 2, 128)), SHAPES),
    ("sequence-0", replace(q=shaped(1, 0, 2, 128), k=shaped(1, 0, 2, 128), v=shaped(1, 0, 2, 128)), SHAPES),
    ("heads-0", replace(q=shaped(1, 3, 0, 128), k=shaped(1, 3, 0, 128), v=shaped(1, 3, 0, 128)), SHAPES),
    ("k-other-sequence-length", replace(k=shaped(1, 4, 2, 128)), SHAPES),
    ("v-other-heads", replace(v=shaped(1, 3, 1, 128)), SHAPES),
    ("k-five-dims", replace(k=shaped(1, 3, 2, 128, 1)), SHAPES),
    ("q-not-contiguous", replace(q=lambda t: torch.zeros(1, 2, 3, 128, dtype=t.dtype).transpose(1, 2)), CONTIGUOUS),
    ("v-not-contiguous", replace(v=lambda t: torch.zeros(1, 3, 2, 256, dtype=t.dtype)[..., ::2]), CONTIGUOUS),
    ("capability-7.5", capability(7, 5), SM70),
    ("capability-8.0", capability(8, 0), SM70),
    ("capability-6.0", capability(6, 0), SM70),
    ("capability-7.2", capability(7, 2), SM70),
    ("batch-times-heads-65536", replace(q=shaped(1, 1, 65536, 128), k=shaped(1, 1, 65536, 128),
                                        v=shaped(1, 1, 65536, 128)), GRID),
    ("batch-times-heads-65536-split", replace(q=shaped(256, 1, 256, 128), k=shaped(256, 1, 256, 128),
                                              v=shaped(256, 1, 256, 128)), GRID),
]


@pytest.mark.parametrize("mutate,message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_check_messages(mutate, message):
    arguments = valid_arguments()
    mutate(arguments)
    with pytest.raises(RuntimeError) as error:
        call(arguments)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


def test_checks_run_in_order():
    """Break one thing per check at once, then mend one fault after another: each call reports
    the first fault that remains, down to a valid call."""
    good = valid_arguments()
    non_contiguous_v = torch.zeros(1, 3, 2, 256, dtype=torch.float16)[..., ::2]
    arguments = dict(good, q=good["q"].float(), k=torch.zeros(1, 4, 2, 128, dtype=torch.float16),
                     v=on_meta(non_contiguous_v))
    gpu_host_layer.set_device_capability(7, 5)
    mends = [("v", non_contiguous_v), ("q", good["q"]), ("k", good["k"]), ("v", good["v"])]
    seen = []
    for name, value in [(None, None)] + mends:
        if name is not None:
            arguments[name] = value
        with pytest.raises(RuntimeError) as error:
            call(arguments)
        seen.append(str(error.value))
    assert seen == [SAME_DEVICE, FP16, SHAPES, CONTIGUOUS, SM70]
    assert gpu_host_layer.launches() == []
    gpu_host_layer.set_device_capability(7, 0)
    call(arguments)
    assert len(gpu_host_layer.launches()) == 1


def test_batch_times_heads_65535_passes_the_grid_check():
    """65,535 (batch, head) pairs are accepted: the call gets past the grid check to the shared
    memory attribute, made to fail here so that 65,535 blocks need not run."""
    arguments = {name: torch.zeros(5, 1, 13107, 128, dtype=torch.float16) for name in ("q", "k", "v")}
    arguments["scale"] = 1.0
    gpu_host_layer.fail_next_attribute_call()
    with pytest.raises(RuntimeError) as error:
        call(arguments)
    assert str(error.value) == "CUDA error: invalid argument"


def test_scale_is_not_checked():
    """Zero, negative and non-finite scales are used as given (NaN scores give NaN rows)."""
    arguments = valid_arguments()
    for scale in (0.0, -3.0, float("inf"), float("nan")):
        arguments["scale"] = scale
        call(arguments)
    arguments["q"] = torch.ones(Q_SHAPE, dtype=torch.float16)
    arguments["k"] = torch.ones(Q_SHAPE, dtype=torch.float16)
    arguments["scale"] = float("nan")
    assert torch.isnan(call(arguments)).all()
    assert len(gpu_host_layer.launches()) == 5


# ---- surface ---------------------------------------------------------------------------------------

def test_module_has_one_operator_without_docstring():
    public = [name for name in dir(ostrane) if not name.startswith("_")]
    assert public == ["forward"]
    # Only the signature pybind11 writes for a function without names or documentation.
    assert ostrane.forward.__doc__ == (
        "forward(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor, arg3: typing.SupportsFloat)"
        " -> torch.Tensor\n")


def test_arguments_are_positional_only():
    arguments = valid_arguments()
    with pytest.raises(TypeError):
        ostrane.forward(arguments["q"], arguments["k"], arguments["v"], scale=0.5)
    with pytest.raises(TypeError):
        ostrane.forward(q=arguments["q"], k=arguments["k"], v=arguments["v"], scale=0.5)


class Half:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("scale", [0.5, 1, Half()], ids=["float", "int", "object-with-float"])
def test_scale_accepts_anything_convertible_to_float(scale):
    arguments = valid_arguments()
    arguments["q"] = torch.randn(Q_SHAPE).half()
    arguments["k"] = torch.randn(Q_SHAPE).half()
    arguments["v"] = torch.randn(Q_SHAPE).half()
    reference = call(arguments)
    arguments["scale"] = scale
    out = call(arguments)
    if float(scale) == 0.5:
        assert torch.equal(out, reference)


def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    module_dir = pathlib.Path(ostrane.__file__).parent
    assert import_outcomes("ostrane", module_dir, tmp_path) == expected_outcomes()


def test_reimport_returns_the_populated_module():
    forward = ostrane.forward
    saved = sys.modules.pop("ostrane")
    try:
        again = importlib.import_module("ostrane")
        assert again is saved and again.forward is forward
    finally:
        sys.modules["ostrane"] = saved

"""The dravik module frame: one function `forward` with keyword names and defaults and no docstring
of its own, the interpreter version rule at import, and the argument conversion of the binding."""
import pathlib

import pytest
import torch

import dravik
import gpu_host_layer
from interpreter_version import expected_outcomes, import_outcomes
from velk_reference import random_operands

SIGNATURE = ("forward(q: torch.Tensor, k: torch.Tensor, v: torch.Tensor, scale: typing.SupportsFloat, "
             "key_tile: typing.SupportsInt = 0, query_tile: typing.SupportsInt = 64) -> torch.Tensor\n")


def test_only_forward_is_defined():
    assert [name for name in vars(dravik) if not name.startswith("__")] == ["forward"]


def test_forward_has_only_its_generated_signature_as_docstring():
    assert dravik.forward.__doc__ == SIGNATURE


def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    module_dir = pathlib.Path(dravik.__file__).parent
    assert import_outcomes("dravik", module_dir, tmp_path) == expected_outcomes()


@pytest.fixture
def operands():
    gpu_host_layer.set_block_filter([])  # only the dispatch matters here
    return random_operands(1, 1024, 1024, 1, seed=3)


def launched_instance():
    return gpu_host_layer.launches()[-1]["kernel"].split("::")[-1]


def test_defaults_are_automatic_key_tile_and_64_queries(operands):
    dravik.forward(*operands, 0.5)
    assert launched_instance() == "velk_tavrin_d128<64, 128, false>"


@pytest.mark.parametrize(
    "call,instance",
    [
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, 0.5, 64, 128), "velk_tavrin_d128<128, 64, false>",
                     id="positional-key-tile-first"),
        pytest.param(lambda q, k, v: dravik.forward(q=q, k=k, v=v, scale=0.5, query_tile=128),
                     "velk_tavrin_d128<128, 128, false>", id="all-keywords"),
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, scale=1, key_tile=64), "velk_tavrin_d128<64, 64, false>",
                     id="int-scale"),
    ],
)
def test_keyword_and_positional_calls(operands, call, instance):
    call(*operands)
    assert launched_instance() == instance


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda q, k, v: dravik.forward(q, k, v), id="missing-scale"),
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, 0.5, 0, 64, 1), id="extra-argument"),
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, 0.5, keytile=64), id="unknown-keyword"),
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, "0.5"), id="str-for-scale"),
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, 0.5, 64.0), id="float-for-key-tile"),
        pytest.param(lambda q, k, v: dravik.forward(q, k, v, 0.5, 2 ** 31), id="key-tile-beyond-int32"),
        pytest.param(lambda q, k, v: dravik.forward(None, k, v, 0.5), id="none-for-tensor"),
    ],
)
def test_calls_the_binding_refuses(operands, call):
    with pytest.raises(TypeError):
        call(*operands)
    assert gpu_host_layer.launches() == []

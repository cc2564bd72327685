"""The skelvin module frame: its four functions in registration order, the two layout operators
positional only, the two attention functions with keyword names, no docstrings of their own, and
the interpreter version rule at import."""
import pathlib

import pytest
import torch

import skelvin
from interpreter_version import expected_outcomes, import_outcomes

ATTENTION = ("(q: torch.Tensor, k: torch.Tensor, v: torch.Tensor, block_map: torch.Tensor, "
             "block_sizes: torch.Tensor, scale: typing.SupportsFloat) -> torch.Tensor\n")
SIGNATURES = {
    "_velk_tile_qkv_prevalidated": "_velk_tile_qkv_prevalidated(arg0: torch.Tensor, arg1: torch.Tensor, "
                                   "arg2: torch.Tensor, arg3: torch.Tensor, arg4: torch.Tensor) -> torch.Tensor\n",
    "_velk_gate_untile_prevalidated": "_velk_gate_untile_prevalidated(arg0: torch.Tensor, arg1: torch.Tensor, "
                                      "arg2: torch.Tensor, arg3: torch.Tensor) -> torch.Tensor\n",
    "forward": "forward" + ATTENTION,
    "_forward_prevalidated": "_forward_prevalidated" + ATTENTION,
}


def test_functions_in_registration_order():
    assert [name for name in vars(skelvin) if not name.startswith("__")] == list(SIGNATURES)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_docstring_is_only_the_generated_signature(name):
    assert getattr(skelvin, name).__doc__ == SIGNATURES[name]


def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    module_dir = pathlib.Path(skelvin.__file__).parent
    assert import_outcomes("skelvin", module_dir, tmp_path) == expected_outcomes()


def test_layout_operators_take_no_keywords():
    x = torch.zeros(1, 1, 1, 128, dtype=torch.float16)
    rows = torch.zeros(1, dtype=torch.int32)
    with pytest.raises(TypeError):
        skelvin._velk_gate_untile_prevalidated(sparse=x, compressed=x, gate=x, rows=rows)

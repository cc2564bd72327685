"""The fennix module frame: its two functions in order with their docstrings, positional arguments
only, the interpreter version rule at import, and the same module on a second import."""
import importlib
import pathlib
import sys

import pytest
import torch

import fennix
from interpreter_version import expected_outcomes, import_outcomes

FUNCTIONS = [
    ("paged_to_contiguous",
     "paged_to_contiguous(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor) -> torch.Tensor\n\n"
     "Paged KV Cache to Contiguous (Stride-Aware)\n"),
    ("paged_kv_to_contiguous",
     "paged_kv_to_contiguous(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor, arg3: torch.Tensor) -> "
     "list[torch.Tensor]\n\nPaged KV Cache to Contiguous K/V Pair (Stride-Aware)\n"),
]


def test_the_two_functions_in_order_and_nothing_else():
    assert [name for name in vars(fennix) if not name.startswith("__")] == [name for name, _ in FUNCTIONS]


@pytest.mark.parametrize("name, doc", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
def test_docstrings(name, doc):
    assert getattr(fennix, name).__doc__ == doc


def arguments():
    cache = torch.zeros(2, 2, 1, 8, dtype=torch.float16)
    return cache, torch.zeros(1, 1, dtype=torch.int32), torch.ones(1, dtype=torch.int32)


@pytest.mark.parametrize("make_call", [
    pytest.param(lambda c, t, s: fennix.paged_to_contiguous(cache=c, block_table=t, seq_lens=s), id="keywords"),
    pytest.param(lambda c, t, s: fennix.paged_to_contiguous(c, t, seq_lens=s), id="one-keyword"),
    pytest.param(lambda c, t, s: fennix.paged_kv_to_contiguous(c, c, t, seq_lens=s), id="pair-keyword"),
    pytest.param(lambda c, t, s: fennix.paged_to_contiguous(c, t), id="missing-argument"),
    pytest.param(lambda c, t, s: fennix.paged_kv_to_contiguous(c, t, s), id="pair-missing-argument"),
    pytest.param(lambda c, t, s: fennix.paged_to_contiguous(c, t, s, s), id="extra-argument"),
    pytest.param(lambda c, t, s: fennix.paged_to_contiguous(None, t, s), id="none-for-tensor"),
    pytest.param(lambda c, t, s: fennix.paged_to_contiguous(c, [[0]], s), id="list-for-tensor"),
])
def test_calls_the_binding_refuses(make_call):
    with pytest.raises(TypeError):
        make_call(*arguments())


def test_positional_call():
    assert fennix.paged_to_contiguous(*arguments()).shape == (2, 1, 8)


def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    module_dir = pathlib.Path(fennix.__file__).parent
    assert import_outcomes("fennix", module_dir, tmp_path) == expected_outcomes()


def test_reimport_returns_the_same_module():
    before = {name: getattr(fennix, name) for name, _ in FUNCTIONS}
    saved = sys.modules.pop("fennix")
    try:
        again = importlib.import_module("fennix")
        assert again is saved
        assert all(getattr(again, name) is function for name, function in before.items())
    finally:
        sys.modules["fennix"] = saved

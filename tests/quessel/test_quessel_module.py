"""The quessel module frame: its five functions in order with their docstrings, positional
arguments only, the interpreter version rule, and the column-group rule with its override."""
import pathlib

import pytest
import torch

import quessel
from gdn_fixtures import FORWARD_ORDER, forward_arguments, positional
from interpreter_version import expected_outcomes, import_outcomes

# (name, argument types as shown in the signature, result, docstring), in definition order.
T, O, F, B, I = "torch.Tensor", "torch.Tensor | None", "typing.SupportsFloat", "bool", "typing.SupportsInt"
OPERATORS = [
    ("gdn_forward", [T, T, T, T, T, O, F, B, B], "list[torch.Tensor | None]", "SM70/SM75 Quessel GDN forward"),
    ("gdn_forward_vlk_varlen", [T, T, T, T, T, O, T, F, B, B, B, O], "list[torch.Tensor | None]",
     "SM70/SM75 Quessel GDN forward for serving-engine [N,Hv,V,K] state"),
    ("gdn_decode_mixed_qkv_global_state", [T, T, T, T, T, T, T, T, F, B], "None",
     "SM70/SM75 Quessel fused mixed-QKV decode for serving-engine global state"),
    ("gdn_decode_mixed_qkv_ddtree_state", [T, T, T, T, T, T, T, T, T, T, T, F, B], "None",
     "SM70/SM75 Quessel mixed-QKV DDTree decode for serving-engine global state"),
    ("resolve_column_groups_per_block", [I, I, I], "int", "Resolve SM70/SM75 Quessel GDN column groups per block"),
]


def test_module_holds_exactly_the_five_functions_in_order():
    assert [name for name in vars(quessel) if not name.startswith("__")] == [row[0] for row in OPERATORS]
    assert quessel.__doc__ is None


@pytest.mark.parametrize("name,arguments,result,doc", OPERATORS, ids=[row[0] for row in OPERATORS])
def test_signature_and_docstring(name, arguments, result, doc):
    shown = ", ".join(f"arg{i}: {kind}" for i, kind in enumerate(arguments))
    assert getattr(quessel, name).__doc__ == f"{name}({shown}) -> {result}\n\n{doc}\n"


def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    module_dir = pathlib.Path(quessel.__file__).parent
    assert import_outcomes("quessel", module_dir, tmp_path) == expected_outcomes()


@pytest.mark.parametrize("call", [
    pytest.param(lambda: quessel.resolve_column_groups_per_block(T=1, Hq=1, Hv=1), id="keywords"),
    pytest.param(lambda: quessel.resolve_column_groups_per_block(1, 1), id="missing-argument"),
    pytest.param(lambda: quessel.resolve_column_groups_per_block(2 ** 31, 1, 1), id="int32-overflow"),
    pytest.param(lambda: quessel.gdn_forward(*positional(forward_arguments(), FORWARD_ORDER)[:8],
                                             gate_is_linear=False), id="keyword-for-a-tensor-operator"),
    pytest.param(lambda: quessel.gdn_forward(None, *positional(forward_arguments(), FORWARD_ORDER)[1:]),
                 id="none-for-a-required-tensor"),
])
def test_calls_the_binding_refuses(call):
    with pytest.raises(TypeError):
        call()


def test_result_is_a_list_with_none_for_an_unrequested_state():
    arguments = forward_arguments(B=1, T=1, Hv=1)
    arguments["return_final_state"] = False
    result = quessel.gdn_forward(*positional(arguments, FORWARD_ORDER))
    assert type(result) is list and len(result) == 2 and isinstance(result[0], torch.Tensor) and result[1] is None


# ---- column-group rule -------------------------------------------------------------------------

# (T, Hq, Hv) -> column groups per block, from the tuning table (no override).
TUNING_TABLE = [
    ((1024, 16, 32), 4), ((1025, 16, 32), 2), ((1024, 8, 32), 2), ((1025, 8, 32), 1), ((1024, 4, 32), 1),
    ((1024, 4, 16), 2), ((1025, 4, 16), 1), ((5000, 8, 16), 2), ((1023, 4, 12), 1), ((1024, 4, 12), 2),
    ((1024, 4, 8), 1), ((1025, 4, 8), 4), ((1, 1, 24), 2), ((100000, 1, 48), 2), ((1, 1, 64), 1),
    ((1, 64, 128), 1), ((1, 1, 40), 2), ((1, 1, 0), 2), ((1, 1, -5), 2), ((-1, 16, 32), 4), ((0, 0, 16), 2),
]


@pytest.mark.parametrize("shape,groups", TUNING_TABLE, ids=[f"T{s[0]}-Hq{s[1]}-Hv{s[2]}" for s, _ in TUNING_TABLE])
def test_tuning_table(shape, groups):
    assert quessel.resolve_column_groups_per_block(*shape) == groups


GENERAL = "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK"
DDTREE = "QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK"

# (value of the general variable, result for (1024, 16, 32), whose table value is 4, or None: refused)
OVERRIDES = [
    ("8", 8), ("1", 1), ("2", 2), ("4", 4), ("", 4), (" 4", 4), ("\t+2", 2), ("4abc", 4), ("8 groups", 8),
    ("4294967298", 2),  # parsed as a long; its low 32 bits are 2
    ("3", None), ("0", None), ("-4", None), ("abc", None), ("0x4", None), ("16", None), (" ", None),
    ("99999999999999999999", None),  # strtol saturates: low bits -1
]


@pytest.mark.parametrize("value,groups", OVERRIDES, ids=[repr(v) for v, _ in OVERRIDES])
def test_override_parse(quessel_env, value, groups):
    quessel_env.setenv(GENERAL, value)
    if groups is None:
        with pytest.raises(RuntimeError) as error:
            quessel.resolve_column_groups_per_block(1024, 16, 32)
        assert str(error.value) == "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8"
    else:
        assert quessel.resolve_column_groups_per_block(1024, 16, 32) == groups


def test_override_applies_to_every_shape(quessel_env):
    quessel_env.setenv(GENERAL, "8")
    assert {quessel.resolve_column_groups_per_block(*shape) for shape, _ in TUNING_TABLE} == {8}


def test_override_is_read_on_every_call(quessel_env):
    quessel_env.setenv(GENERAL, "1")
    assert quessel.resolve_column_groups_per_block(1, 1, 24) == 1
    quessel_env.setenv(GENERAL, "4")
    assert quessel.resolve_column_groups_per_block(1, 1, 24) == 4
    quessel_env.delenv(GENERAL)
    assert quessel.resolve_column_groups_per_block(1, 1, 24) == 2


@pytest.mark.parametrize("value", ["2", "5"])
def test_tree_variable_never_changes_the_rule(quessel_env, value):
    quessel_env.setenv(DDTREE, value)
    assert quessel.resolve_column_groups_per_block(1024, 16, 32) == 4

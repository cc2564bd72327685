"""The tavrin module frame: docstring, operator table, attribute and argument conversion."""

import importlib
import pathlib
import subprocess
import sys

import pytest
import torch

import tavrin
from decode_entry_arguments import DECODE_PAGED_ORDER, QK_SCORES_ORDER, decode_paged_arguments
from decode_entry_arguments import qk_scores_arguments as qk_arguments
from dense_arguments import FWD_ORDER, QK_SCORES_ORDER as DENSE_QK_ORDER, fwd_arguments
from dense_arguments import qk_scores_arguments as dense_qk_arguments
from interpreter_version import expected_outcomes, import_outcomes

# Python type shown in the generated signature for each argument kind of the operator table.
# Numeric arguments are shown as the protocols they accept (any object with __float__ / __index__).
SHOWN_AS = {
    "T": "torch.Tensor",
    "M": "torch.Tensor",
    "O": "torch.Tensor | None",
    "C": "torch.Tensor | None",
    "f": "typing.SupportsFloat",
    "i": "typing.SupportsInt",
    "l": "typing.SupportsInt",
    "b": "bool",
    "s": "str",
    "G": "torch.Generator | None",
}
RESULT_SHOWN_AS = {"tensor": "torch.Tensor", "list": "list[torch.Tensor]", "None": "None", "int": "int"}

# (name, argument kinds, result, docstring) in definition order; the attribute
# grouped_verify_e4m3 is defined between rows 11 and 12.
OPERATOR_TABLE = [
    ("fwd", "M T T O O f f b i i f b G", "list", "FlashAttention-2 Forward Pass (Volta)"),
    ("qk_scores_fwd", "T T f b", "tensor", "Debug FlashAttention QK score dump before softmax (Volta)"),
    ("bwd", "T T T T T T O O O O f f b i i f b G O", "list", "FlashAttention-2 Backward Pass (Volta)"),
    ("decode_paged_fwd", "T T T O T T M M M T f i i s f f i i C l", "tensor",
     "FlashAttention decode over paged KV cache (Volta)"),
    ("decode_paged_xqa_fwd", "T T T O T T M M M T f i i s f f i i i", "tensor",
     "FlashAttention XQA decode over paged KV cache (Volta)"),
    ("decode_paged_xqa_staged_fwd", "T T T O T T M M M M T f i i s f f i i", "tensor",
     "Staged FlashAttention XQA decode over paged KV cache (Volta)"),
    ("grouped_verify_paged_fwd", "T T T O T T M M f s f f b", "tensor",
     "Exact grouped DFlash2 verification over paged KV cache (Volta)"),
    ("grouped_e4m3_fp32_paged_fwd", "T T T M T T M M f f f", "tensor",
     "Opt-in E4M3 small-query attention with FP32 partials and explicit row lengths"),
    ("grouped_e4m3_fp32_precision_version", "", "int", "E4M3 grouped FP32 numerical implementation revision"),
    ("tp2_e4m3_scalar_fast_version", "", "int", "Capability for the opt-in TP2 E4M3 scalar decoder"),
    ("tp2_e4m3_scalar_fast_launch_count", "", "int",
     "TP2 E4M3 scalar host dispatch count, including graph capture"),
    ("grouped_verify_max_query_tokens", "", "int", "Maximum query length supported by grouped DFlash2 verification"),
    ("grouped_verify_request_major_abi_version", "", "int", "Request-major grouped DFlash2 forward ABI version"),
    ("grouped_sparse_page4_fwd", "T T T O T T T M f s f f", "tensor",
     "Grouped exact QSA page4 attention over paged KV cache (Volta)"),
    ("grouped_sparse_page4_abi_version", "", "int", "Grouped sparse page4 forward ABI version"),
    ("grouped_sparse_page4_plan_fwd", "T T T T T M M M i i i", "tensor",
     "Build grouped exact QSA page4 tables over paged KV cache (Volta)"),
    ("decode_paged_wmma_fwd", "T T T O T T f s f f", "tensor",
     "FlashAttention single-query decode through paged-prefill WMMA order (Volta)"),
    ("decode_qk_scores_fwd", "T T T T f i s f", "tensor",
     "Debug scalar paged decode QK score dump before softmax (Volta)"),
    ("decode_turboquant_paged_fwd", "T T O T T M M M T f i i i b", "tensor",
     "FlashAttention decode over TurboQuant paged KV cache (Volta)"),
    ("prefill_paged_fwd", "T T T O T T f s f f b i i C l", "tensor",
     "FlashAttention prefill over paged KV cache (Volta)"),
    ("prefill_paged_d256_bm32_allp_pair_scratch_fwd", "T T T O O T T f", "list",
     "Fixed causal D256 BM32 ALL_P pair-scratch paged prefill (SM70)"),
    ("prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd", "T T T O O M M M T l f", "list",
     "Fixed causal D256 BM32 ALL_P pair-scratch three-way split-KV paged prefill (SM70)"),
    ("prefill_paged_bfla_fwd", "T T T O T T T i f s f f b i i", "tensor",
     "BFLA sparse FlashAttention prefill over paged KV cache (Volta)"),
    ("prefill_paged_splitkv_fwd", "T T T O T T f s f f b i i i i", "tensor",
     "FlashAttention split-KV prefill over paged KV cache (Volta)"),
    ("fp8_e5m2_paged_kv_to_fp16", "T T T T M M f f", "None",
     "Expand paged FP8 E5M2 K/V into a preallocated FP16 paged workspace"),
    ("fp8_e4m3_paged_kv_to_fp16", "T T T T M M f f", "None",
     "Expand paged FP8 E4M3 K/V into a preallocated FP16 paged workspace"),
]
TABLE_BY_NAME = {row[0]: row for row in OPERATOR_TABLE}
ATTRIBUTE = "grouped_verify_e4m3"
# Definition order of the table with the attribute in its place.
DEFINITION_ORDER = [row[0] for row in OPERATOR_TABLE[:11]] + [ATTRIBUTE] + [row[0] for row in OPERATOR_TABLE[11:]]
# Operators whose entry functions this module already carries.
BUILT_OPERATORS = ["fwd", "qk_scores_fwd", "bwd", "decode_paged_fwd", "decode_paged_xqa_fwd",
                   "decode_paged_xqa_staged_fwd", "tp2_e4m3_scalar_fast_version",
                   "tp2_e4m3_scalar_fast_launch_count", "decode_qk_scores_fwd", "prefill_paged_fwd",
                   "prefill_paged_d256_bm32_allp_pair_scratch_fwd", "decode_turboquant_paged_fwd",
                   "decode_paged_wmma_fwd", "prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd",
                   "prefill_paged_bfla_fwd", "prefill_paged_splitkv_fwd", "fp8_e5m2_paged_kv_to_fp16",
                   "fp8_e4m3_paged_kv_to_fp16"]
BUILT_OPERATORS += ["grouped_verify_paged_fwd", "grouped_e4m3_fp32_paged_fwd", "grouped_e4m3_fp32_precision_version",
                    "grouped_verify_max_query_tokens", "grouped_verify_request_major_abi_version",
                    "grouped_sparse_page4_fwd", "grouped_sparse_page4_abi_version", "grouped_sparse_page4_plan_fwd"]


def bound_operators():
    return [name for name in vars(tavrin) if name in TABLE_BY_NAME]


def expected_docstring(name):
    _, kinds, result, doc = TABLE_BY_NAME[name]
    arguments = ", ".join(f"arg{i}: {SHOWN_AS[kind]}" for i, kind in enumerate(kinds.split()))
    return f"{name}({arguments}) -> {RESULT_SHOWN_AS[result]}\n\n{doc}\n"


def test_module_docstring():
    assert tavrin.__doc__ == "FlashAttention-2 implementation optimized for Volta"


def test_capability_attribute_is_plain_true():
    assert getattr(tavrin, ATTRIBUTE) is True


def test_exactly_the_operators_with_entry_functions_are_bound():
    assert sorted(bound_operators()) == sorted(BUILT_OPERATORS)


def test_only_table_operators_are_exposed():
    public = [name for name in vars(tavrin) if not name.startswith("__")]
    assert set(public) <= set(TABLE_BY_NAME) | {ATTRIBUTE}


def test_definition_order_follows_table():
    defined = [name for name in vars(tavrin) if name in TABLE_BY_NAME or name == ATTRIBUTE]
    assert defined == [name for name in DEFINITION_ORDER if name in defined]


@pytest.mark.parametrize("name", BUILT_OPERATORS)
def test_bound_operator_signature_and_docstring(name):
    assert getattr(tavrin, name).__doc__ == expected_docstring(name)


def test_integer_queries_are_stable():
    assert [tavrin.tp2_e4m3_scalar_fast_version() for _ in range(3)] == [3, 3, 3]
    count = tavrin.tp2_e4m3_scalar_fast_launch_count()
    assert isinstance(count, int) and count >= 0
    assert tavrin.tp2_e4m3_scalar_fast_launch_count() == count  # reading does not count
    queries = ["grouped_e4m3_fp32_precision_version", "grouped_verify_max_query_tokens",
               "grouped_verify_request_major_abi_version", "grouped_sparse_page4_abi_version"]
    assert [getattr(tavrin, name)() for name in queries for _ in range(2)] == [6, 6, 16, 16, 1, 1, 2, 2]


def test_launch_count_is_zero_in_a_fresh_process():
    module_dir = str(pathlib.Path(tavrin.__file__).parent)
    code = "import sys; sys.path.insert(0, sys.argv[1]); import torch, tavrin; print(tavrin.tp2_e4m3_scalar_fast_launch_count())"
    result = subprocess.run([sys.executable, "-c", code, module_dir], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


# ---- interpreter version rule ------------------------------------------------------------------

def test_import_accepts_only_the_compiled_interpreter_version(tmp_path):
    outcome = import_outcomes(pathlib.Path(tavrin.__file__).parent, "tavrin", tmp_path)
    if outcome is None:
        pytest.skip("no C compiler, or this interpreter's Py_GetVersion cannot be interposed")
    assert outcome == expected_outcomes()


def test_reimport_returns_the_populated_module():
    """Importing again after the module left sys.modules gives the same module object, populated
    once: the same function objects, and the attribute still set."""
    before = {name: getattr(tavrin, name) for name in bound_operators()}
    saved = sys.modules.pop("tavrin")
    try:
        again = importlib.import_module("tavrin")
        assert again is saved
        assert all(getattr(again, name) is before[name] for name in before)
        assert again.grouped_verify_e4m3 is True
    finally:
        sys.modules["tavrin"] = saved


# ---- argument conversion ---------------------------------------------------------------------

def qk_scores_arguments():
    """A valid decode_qk_scores_fwd call, as a positional list."""
    arguments = qk_arguments(B=1, H=1, H_kv=1)
    return [arguments[name] for name in QK_SCORES_ORDER]


def decode_arguments(**changes):
    """A valid decode_paged_fwd call, as a positional list, with some arguments replaced."""
    arguments = decode_paged_arguments()
    arguments.update(changes)
    return [arguments[name] for name in DECODE_PAGED_ORDER]


def test_positional_call_is_accepted():
    scores = tavrin.decode_qk_scores_fwd(*qk_scores_arguments())
    assert scores.shape == (1, 1, 1, 256)


@pytest.mark.parametrize(
    "make_call",
    [
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:7], k_scale=1.0), id="one-keyword"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(**dict(zip(QK_SCORES_ORDER, qk_scores_arguments()))),
                     id="all-keywords"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:7], arg7=1.0),
                     id="keyword-by-position-name"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:7]), id="missing-argument"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments(), 1.0), id="extra-argument"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(None, *qk_scores_arguments()[1:]), id="none-for-tensor"),
        pytest.param(lambda: tavrin.decode_paged_fwd(*decode_arguments(tmp_out=None)), id="none-for-mutable-tensor"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:5], 2**31, *qk_scores_arguments()[6:]),
                     id="int32-overflow"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:5], 256.0, *qk_scores_arguments()[6:]),
                     id="float-for-int"),
        pytest.param(lambda: tavrin.decode_paged_fwd(*decode_arguments(anchored_window=0.0)), id="float-for-int64"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:6], 7, 1.0), id="int-for-str"),
        pytest.param(lambda: tavrin.decode_qk_scores_fwd(*qk_scores_arguments()[:4], "1.0",
                                                         *qk_scores_arguments()[5:]), id="str-for-float"),
        pytest.param(lambda: tavrin.tp2_e4m3_scalar_fast_version(0), id="argument-to-query"),
    ],
)
def test_calls_the_binding_refuses(make_call):
    with pytest.raises(TypeError):
        make_call()


def test_int_converts_to_float_and_bytes_to_str():
    arguments = qk_scores_arguments()
    arguments[4] = 2          # scale
    arguments[6] = b"auto"    # kv_cache_dtype
    assert torch.equal(tavrin.decode_qk_scores_fwd(*arguments), tavrin.decode_qk_scores_fwd(*qk_scores_arguments()))


def test_bool_reaches_int_argument_as_number():
    arguments = qk_scores_arguments()
    arguments[5] = True       # partition_size
    with pytest.raises(RuntimeError) as error:
        tavrin.decode_qk_scores_fwd(*arguments)
    assert str(error.value) == "Unsupported decode partition_size: 1"


def test_int64_argument_accepts_values_beyond_int32():
    """anchored_window is 64-bit: 2**31 reaches the entry function, which refuses it itself."""
    with pytest.raises(RuntimeError) as error:
        tavrin.decode_paged_fwd(*decode_arguments(anchored_window=2**31))
    assert str(error.value) == "anchored_window must fit in a non-negative int32"


# ---- the dense operators through the binding -------------------------------------------------------

def dense_qk_call():
    arguments = dense_qk_arguments(softmax_scale=1.0, is_causal=True)
    return [arguments[name] for name in DENSE_QK_ORDER]


def test_dense_qk_scores_takes_its_four_values_by_position_only():
    q, k, scale, causal = dense_qk_call()
    assert tavrin.qk_scores_fwd(q, k, scale, causal).shape == (1, 2, 5, 7)
    with pytest.raises(TypeError):
        tavrin.qk_scores_fwd(q=q, k=k, softmax_scale=scale, is_causal=causal)
    with pytest.raises(TypeError):
        tavrin.qk_scores_fwd(q, k, scale)


def fwd_call(**changes):
    arguments = fwd_arguments(**changes)
    return [arguments[name] for name in FWD_ORDER]


def test_none_reaches_fwd_as_absent_generator_and_false_flag():
    """None in the generator position is an absent generator; None in a bool position reads as false."""
    reference = tavrin.fwd(*fwd_call(is_causal=False))
    result = tavrin.fwd(*fwd_call(is_causal=None, return_softmax=None, gen=None))
    assert torch.equal(result[0], reference[0])


def test_a_generator_reaches_fwd_and_is_refused_there():
    with pytest.raises(RuntimeError) as error:
        tavrin.fwd(*fwd_call(gen=torch.Generator()))
    assert str(error.value) == "Generator not supported"


@pytest.mark.parametrize("value", [pytest.param("0", id="str"), pytest.param(torch.zeros(1), id="tensor")])
def test_generator_position_refuses_other_objects(value):
    with pytest.raises(TypeError):
        tavrin.fwd(*fwd_call(gen=value))

"""The tavrin module frame: docstring, operator table, attribute and argument conversion."""

import importlib
import pathlib
import subprocess
import sys

import pytest
import torch

import tavrin

# Python type shown in the generated signature for each argument kind of the operator table.
SHOWN_AS = {
    "T": "torch.Tensor",
    "M": "torch.Tensor",
    "O": "Optional[torch.Tensor]",
    "C": "Optional[torch.Tensor]",
    "f": "float",
    "i": "int",
    "l": "int",
    "b": "bool",
    "s": "str",
    "G": "Optional[torch.Generator]",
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
BUILT_OPERATORS = ["decode_paged_fwd", "tp2_e4m3_scalar_fast_version", "tp2_e4m3_scalar_fast_launch_count",
                   "decode_qk_scores_fwd"]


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


def test_operators_of_this_module_are_bound():
    assert set(BUILT_OPERATORS) <= set(bound_operators())


def test_only_table_operators_are_exposed():
    public = [name for name in vars(tavrin) if not name.startswith("__")]
    assert set(public) <= set(TABLE_BY_NAME) | {ATTRIBUTE}


def test_definition_order_follows_table():
    defined = [name for name in vars(tavrin) if name in TABLE_BY_NAME or name == ATTRIBUTE]
    assert defined == [name for name in DEFINITION_ORDER if name in defined]


@pytest.mark.parametrize("name", [row[0] for row in OPERATOR_TABLE])
def test_bound_operator_signature_and_docstring(name):
    if not hasattr(tavrin, name):
        pytest.skip(f"{name} is not part of the module yet")
    assert getattr(tavrin, name).__doc__ == expected_docstring(name)


def test_integer_queries_are_stable():
    assert [tavrin.tp2_e4m3_scalar_fast_version() for _ in range(3)] == [3, 3, 3]
    count = tavrin.tp2_e4m3_scalar_fast_launch_count()
    assert isinstance(count, int) and count >= 0
    assert tavrin.tp2_e4m3_scalar_fast_launch_count() == count  # reading does not count


def test_launch_count_is_zero_in_a_fresh_process():
    module_dir = str(pathlib.Path(tavrin.__file__).parent)
    code = "import sys; sys.path.insert(0, sys.argv[1]); import torch, tavrin; print(tavrin.tp2_e4m3_scalar_fast_launch_count())"
    result = subprocess.run([sys.executable, "-c", code, module_dir], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


def test_reimport_returns_the_same_function_objects():
    before = {name: getattr(tavrin, name) for name in bound_operators()}
    saved = sys.modules.pop("tavrin")
    try:
        again = importlib.import_module("tavrin")
        assert {name: getattr(again, name) for name in before} == before
        assert all(getattr(again, name) is before[name] for name in before)
    finally:
        sys.modules["tavrin"] = saved


# ---- argument conversion ---------------------------------------------------------------------

def qk_scores_arguments():
    """A valid decode_qk_scores_fwd call: q, k_cache, block_table, seq_lens, scale, partition_size,
    kv_cache_dtype, k_scale."""
    q = torch.zeros(1, 1, 64, dtype=torch.float16)
    k_cache = torch.zeros(1, 16, 1, 64, dtype=torch.float16)
    block_table = torch.zeros(1, 1, dtype=torch.int32)
    seq_lens = torch.zeros(1, dtype=torch.int32)
    return [q, k_cache, block_table, seq_lens, 1.0, 256, "auto", 1.0]


def test_positional_call_is_accepted():
    scores = tavrin.decode_qk_scores_fwd(*qk_scores_arguments())
    assert scores.shape == (1, 1, 1, 256)


@pytest.mark.parametrize(
    "make_call",
    [
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a[:7], k_scale=a[7]), id="one-keyword"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(q=a[0], k_cache=a[1], block_table=a[2], seq_lens=a[3],
                                                           scale=a[4], partition_size=a[5], kv_cache_dtype=a[6],
                                                           k_scale=a[7]), id="all-keywords"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a[:7], arg7=a[7]), id="keyword-by-position-name"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a[:7]), id="missing-argument"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a, 1.0), id="extra-argument"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(None, *a[1:]), id="none-for-tensor"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a[:5], 2**31, *a[6:]), id="int32-overflow"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a[:5], 256.0, *a[6:]), id="float-for-int"),
        pytest.param(lambda a: tavrin.decode_qk_scores_fwd(*a[:6], 7, a[7]), id="int-for-str"),
        pytest.param(lambda a: tavrin.tp2_e4m3_scalar_fast_version(0), id="argument-to-query"),
    ],
)
def test_calls_the_binding_refuses(make_call):
    with pytest.raises(TypeError):
        make_call(qk_scores_arguments())


def test_int_converts_to_float_argument():
    arguments = qk_scores_arguments()
    arguments[4] = 2  # scale given as an int
    assert tavrin.decode_qk_scores_fwd(*arguments).dtype == torch.float32


def test_int64_argument_accepts_values_beyond_int32():
    """anchored_window is 64-bit: 2**31 reaches the entry function, which refuses it itself."""
    B, H, D, P = 1, 1, 64, 1
    arguments = [
        torch.zeros(B, H, D, dtype=torch.float16),            # q
        torch.zeros(1, 16, 1, D, dtype=torch.float16),         # k_cache
        torch.zeros(1, 16, 1, D, dtype=torch.float16),         # v_cache
        None,                                                  # out
        torch.zeros(B, 1, dtype=torch.int32),                  # block_table
        torch.ones(B, dtype=torch.int32),                      # seq_lens
        torch.zeros(B, H, P, D, dtype=torch.float16),          # tmp_out
        torch.zeros(B, H, P, dtype=torch.float32),             # max_logits
        torch.zeros(B, H, P, dtype=torch.float32),             # exp_sums
        torch.zeros(1, dtype=torch.int32),                     # active_num_partitions
        1.0, 256, 1, "auto", 1.0, 1.0, -1, -1,
        None,                                                  # anchor_lens
        2**31,                                                 # anchored_window
    ]
    with pytest.raises(RuntimeError) as error:
        tavrin.decode_paged_fwd(*arguments)
    assert str(error.value) == "anchored_window must fit in a non-negative int32"

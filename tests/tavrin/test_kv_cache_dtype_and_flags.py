"""The kv_cache_dtype string parser, seen through the decode operators, and the environment
switch readers, run through a small driver program compiled against their header."""

import os
import pathlib
import shutil
import subprocess

import pytest
import torch

import tavrin
from decode_entry_arguments import call_decode_paged, call_qk_scores, decode_paged_arguments, qk_scores_arguments

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]

# (string, code): code -1 means the string is refused.
PARSER_TABLE = [
    ("auto", 0), ("float16", 0), ("bfloat16", 0),
    ("fp8", 1), ("fp8_e4m3", 1),
    ("fp8_e5m2", 2),
    ("fp8_e4m3fn", -1), ("e4m3", -1), ("e5m2", -1), ("FP8", -1), ("Auto", -1), ("fp8_E5M2", -1),
    ("half", -1), ("fp16", -1), ("bf16", -1), ("int8", -1), ("", -1),
    ("auto ", -1), (" auto", -1), (" fp8", -1), ("fp8_e5m2\n", -1), ("fp8\0", -1), ("float16\0x", -1),
]


def parser_id(row):
    return repr(row[0])


def as_python_sees_it(text):
    """The message carries the string as passed, but the exception text reaches Python as a C
    string, which ends at an embedded NUL."""
    return text.split("\0")[0]


def decode_paged_code_of(kv_cache_dtype):
    """Classify a string through decode_paged_fwd's checks: UINT8 caches, positive scales, an FP32
    tmp_out and an FP16 max_logits make each code fail at a different check."""
    args = decode_paged_arguments(kv_cache_dtype="fp8", tmp_out_dtype=torch.float32)
    args["kv_cache_dtype"] = kv_cache_dtype
    args["max_logits"] = args["max_logits"].half()
    with pytest.raises(RuntimeError) as error:
        call_decode_paged(tavrin, args)
    message = str(error.value)
    outcomes = {
        "Unsupported kv_cache_dtype: " + as_python_sees_it(kv_cache_dtype): -1,
        "k_cache must be fp16": 0,
        "max_logits must be fp32": 1,                                    # FP32 tmp_out accepted: E4M3
        "tmp_out must be fp16, or fp32 for E4M3 scalar decode": 2,
    }
    assert message in outcomes, message
    return outcomes[message]


@pytest.mark.parametrize("kv_cache_dtype, code", PARSER_TABLE, ids=[parser_id(r) for r in PARSER_TABLE])
def test_decode_paged_parses_kv_cache_dtype(kv_cache_dtype, code):
    assert decode_paged_code_of(kv_cache_dtype) == code


@pytest.mark.parametrize("kv_cache_dtype, code", PARSER_TABLE, ids=[parser_id(r) for r in PARSER_TABLE])
def test_qk_scores_parses_kv_cache_dtype(kv_cache_dtype, code):
    """UINT8 cache with k_scale 0: FP16 codes fail the cache dtype check, FP8 codes the scale check."""
    args = qk_scores_arguments(kv_cache_dtype="fp8")
    args["kv_cache_dtype"] = kv_cache_dtype
    args["k_scale"] = 0.0
    expected = {
        -1: "Unsupported kv_cache_dtype: " + as_python_sees_it(kv_cache_dtype),
        0: "k_cache must be fp16",
        1: "fp8 k scale must be positive",
        2: "fp8 k scale must be positive",
    }[code]
    with pytest.raises(RuntimeError) as error:
        call_qk_scores(tavrin, args)
    assert str(error.value) == expected


# ---- environment switch readers --------------------------------------------------------------

DRIVER_SOURCE = r"""
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "env_flags.h"

int main(int argc, char** argv) {
    const char* reader = argv[1];
    if (std::strcmp(reader, "flag") == 0) std::printf("%d\n", env_flag_enabled("TAVRIN_TEST_SWITCH") ? 1 : 0);
    if (std::strcmp(reader, "default_on") == 0) std::printf("%d\n", env_flag_default_enabled("TAVRIN_TEST_SWITCH") ? 1 : 0);
    if (std::strcmp(reader, "int") == 0) std::printf("%d\n", env_int_clamped("TAVRIN_TEST_SWITCH", std::atoi(argv[2])));
    if (std::strcmp(reader, "scalar_fast") == 0) std::printf("%d\n", e4m3_scalar_fast_allowed_by_env() ? 1 : 0);
    return 0;
}
"""

UNSET = None
SWITCH = "TAVRIN_TEST_SWITCH"


@pytest.fixture(scope="module")
def env_driver(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the environment reader driver")
    directory = tmp_path_factory.mktemp("env_flags")
    source = directory / "driver.cpp"
    source.write_text(DRIVER_SOURCE)
    binary = directory / "driver"
    subprocess.run([compiler, "-std=c++17", f"-I{REPO_ROOT / 'tavrin' / 'kernel'}", str(source), "-o", str(binary)], check=True,
                   capture_output=True, timeout=120)

    def run(reader, variables, *extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
        env.update({name: value for name, value in variables.items() if value is not UNSET})
        result = subprocess.run([str(binary), reader, *extra], env=env, capture_output=True, text=True, check=True,
                                timeout=30)
        return int(result.stdout)

    return run


FLAG_TABLE = [
    # (value, env_flag_enabled, env_flag_default_enabled)
    (UNSET, 0, 1),
    ("", 1, 1),
    ("0", 0, 0),
    ("00", 1, 1),
    ("1", 1, 1),
    ("false", 1, 1),
    (" 0", 1, 1),
    ("0 ", 1, 1),
    ("off", 1, 1),
]


@pytest.mark.parametrize("value, enabled, default_enabled", FLAG_TABLE, ids=[repr(r[0]) for r in FLAG_TABLE])
def test_flag_readers(env_driver, value, enabled, default_enabled):
    assert env_driver("flag", {SWITCH: value}) == enabled
    assert env_driver("default_on", {SWITCH: value}) == default_enabled


INT_TABLE = [
    # (value, result with default 49152)
    (UNSET, 49152),
    ("", 1),
    ("abc", 1),
    ("0", 1),
    ("-7", 1),
    ("65536abc", 65536),
    ("  42", 42),
    ("+5", 5),
    ("12.5", 12),
    ("2147483647", 2147483647),
    ("2147483648", 1),            # low 32 bits are negative
    ("4294967297", 1),            # low 32 bits are 1
    ("4294967396", 100),          # low 32 bits are 100
    ("99999999999999999999", 1),  # saturates to LONG_MAX, whose low 32 bits are -1
]


@pytest.mark.parametrize("value, expected", INT_TABLE, ids=[repr(r[0]) for r in INT_TABLE])
def test_clamped_integer_reader(env_driver, value, expected):
    assert env_driver("int", {SWITCH: value}, "49152") == expected


SCALAR_FAST_TABLE = [
    # (TAVRIN_E4M3_SCALAR_FAST, TAVRIN_TP2_E4M3_SCALAR_FAST, allowed)
    (UNSET, UNSET, 1),
    (UNSET, "1", 1),
    (UNSET, "", 0),
    (UNSET, "0", 0),
    (UNSET, "true", 0),
    ("1", UNSET, 1),
    ("1", "0", 1),
    ("0", "1", 0),
    ("", "1", 0),
    ("true", UNSET, 0),
    ("11", "1", 0),
    ("1 ", UNSET, 0),
]


@pytest.mark.parametrize("primary, fallback, allowed", SCALAR_FAST_TABLE,
                         ids=[f"{r[0]!r}-{r[1]!r}" for r in SCALAR_FAST_TABLE])
def test_scalar_fast_environment_rule(env_driver, primary, fallback, allowed):
    variables = {"TAVRIN_E4M3_SCALAR_FAST": primary, "TAVRIN_TP2_E4M3_SCALAR_FAST": fallback}
    assert env_driver("scalar_fast", variables) == allowed

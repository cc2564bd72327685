"""The environment switches and settings of XQA decode: each reader's variable, rule and default, the parse
rules value by value, and the trace switches that are read once per process."""

import _tavrin_xqa_launchers_test as xqa
import pytest

from host_build import run_isolated

# (reader, variable, rule, default)
SETTINGS = [
    ("xqa_padded_smem_enabled", "TAVRIN_XQA_PADDED_SMEM", "default_on", 1),
    ("xqa_e4m3_batch_enabled", "TAVRIN_E4M3_BATCH_XQA", "default_on", 1),
    ("xqa_e4m3_batch_optimized_enabled", "TAVRIN_E4M3_BATCH_XQA_OPTIMIZED", "default_on", 1),
    ("xqa_e4m3_page800_fastpath_enabled", "TAVRIN_E4M3_PAGE800_FASTPATH", "default_on", 1),
    ("xqa_e5m2_g6_dual_cta_enabled", "TAVRIN_XQA_E5M2_G6_DUAL_CTA", "default_on", 1),
    ("xqa_e5m2_g6_split_reduce_enabled", "TAVRIN_XQA_E5M2_G6_SPLIT_REDUCE", "default_on", 1),
    ("xqa_e5m2_partition_page_ids_enabled", "TAVRIN_XQA_E5M2_PARTITION_PAGE_IDS", "default_on", 1),
    ("xqa_e5m2_pair_load_enabled", "TAVRIN_XQA_E5M2_PAIR_LOAD", "default_on", 1),
    ("xqa_e5m2_batch_wide_load_enabled", "TAVRIN_XQA_E5M2_BATCH_WIDE_LOAD", "default_on", 1),
    ("xqa_g6_p1024_auto_enabled", "TAVRIN_XQA_G6_P1024_AUTO", "default_on", 1),
    ("xqa_g6_p1024_sawtooth_enabled", "TAVRIN_XQA_G6_P1024_SAWTOOTH", "default_on", 1),
    ("xqa_g6_qk_pipeline_enabled", "TAVRIN_XQA_G6_QK_PIPELINE", "default_on", 1),
    ("xqa_e4m3_g6_p64_p256_auto_enabled", "TAVRIN_XQA_E4M3_G6_P64_P256_AUTO", "default_on", 1),
    ("xqa_e4m3_g6_wave_partitions_enabled", "TAVRIN_XQA_E4M3_G6_WAVE_PARTITIONS", "default_on", 1),
    ("xqa_e4m3_g6_merged_wave_launch_enabled", "TAVRIN_XQA_E4M3_G6_MERGED_WAVE_LAUNCH", "default_on", 1),
    ("xqa_batch_context_routing_enabled", "TAVRIN_XQA_BATCH_CONTEXT_ROUTING", "default_on", 1),
    ("xqa_block784_index_enabled", "TAVRIN_XQA_BLOCK784_INDEX", "default_on", 1),
    ("xqa_g6_dual_cta_enabled", "TAVRIN_XQA_G6_DUAL_CTA", "default_off", 0),
    ("xqa_g6_dual_cta_dense_enabled", "TAVRIN_XQA_G6_DUAL_CTA_DENSE", "default_off", 0),
    ("xqa_split_reduce_enabled", "TAVRIN_XQA_SPLIT_REDUCE", "default_off", 0),
    ("xqa_block16_layout_required", "TAVRIN_XQA_BLOCK16_LAYOUT_REQUIRE", "default_off", 0),
    ("xqa_aligned_padded_smem_enabled", "TAVRIN_XQA_ALIGNED_PADDED_SMEM", "default_off", 0),
    ("xqa_e4m3_page800_fastpath_trace_enabled", "TAVRIN_E4M3_PAGE800_FASTPATH_TRACE", "default_off", 0),
    ("xqa_batch_context_routing_trace_enabled", "TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE", "default_off", 0),
    ("xqa_mtp5_dual_cta_enabled", "TAVRIN_XQA_MTP5_DUAL_CTA", "unset_or_one", 1),
    ("decode_partition_size_overridden", "TAVRIN_DECODE_PARTITION_SIZE", "presence", 0),
    ("xqa_e5m2_p1024_begin", "TAVRIN_XQA_E5M2_P1024_BEGIN", "int", 61633),
    ("xqa_e5m2_scalar_xqa_seq_len", "TAVRIN_DECODE_FP8_XQA_MIN_SEQ_LEN", "int", 16384),
    ("xqa_e4m3_g6_p256_begin", "TAVRIN_XQA_E4M3_G6_P256_BEGIN", "int", 12288),
    ("xqa_e4m3_g6_dual_cta_begin", "TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN", "int", 32768),
    ("xqa_e4m3_g6_p512_begin", "TAVRIN_XQA_E4M3_G6_P512_BEGIN", "int", 49152),
    ("xqa_e4m3_g6_p896_begin", "TAVRIN_XQA_E4M3_G6_P896_BEGIN", "int", 98304),
    ("xqa_e4m3_g6_p1664_begin", "TAVRIN_XQA_E4M3_G6_P1664_BEGIN", "int", 196608),
    ("xqa_g6_p1024_sawtooth_p1024_mid_seq_len", "TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN", "int", 111104),
    ("xqa_g6_p1024_sawtooth_p256_long_seq_len", "TAVRIN_XQA_G6_P1024_SAWTOOTH_P256_LONG_SEQ_LEN", "int", 147841),
    ("xqa_g6_p1024_sawtooth_p1024_final_seq_len", "TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN", "int",
     258176),
    ("xqa_g6_qk_pipeline_warps", "TAVRIN_XQA_G6_QK_PIPELINE_WARPS", "enum", 8),
    ("xqa_split_reduce_dim_tile", "TAVRIN_XQA_SPLIT_REDUCE_D_TILE", "enum", 8),
    ("xqa_block16_layout_mode", "TAVRIN_XQA_BLOCK16_LAYOUT", "enum", 0),
]
ONCE_PER_PROCESS = [
    ("xqa_e5m2_g6_dual_cta_trace_enabled", "TAVRIN_XQA_E5M2_G6_DUAL_CTA_TRACE"),
    ("xqa_g6_p1024_auto_trace_enabled", "TAVRIN_XQA_G6_P1024_AUTO_TRACE"),
    ("xqa_e4m3_g6_p64_p256_auto_trace_enabled", "TAVRIN_XQA_E4M3_G6_P64_P256_AUTO_TRACE"),
    ("xqa_g6_qk_pipeline_trace_enabled", "TAVRIN_XQA_G6_QK_PIPELINE_TRACE"),
    ("xqa_g6_p1024_sawtooth_trace_enabled", "TAVRIN_XQA_G6_P1024_SAWTOOTH_TRACE"),
    ("xqa_block16_layout_trace_enabled", "TAVRIN_XQA_BLOCK16_LAYOUT_TRACE"),
    ("xqa_block784_index_trace_enabled", "TAVRIN_XQA_BLOCK784_INDEX_TRACE"),
    ("xqa_aligned_padded_smem_trace_enabled", "TAVRIN_XQA_ALIGNED_PADDED_SMEM_TRACE"),
]
UNSET = None

# Values and what each rule makes of them (the default stands for the setting's own default).
RULE_TABLE = {
    "default_on": [(UNSET, 1), ("", 1), ("0", 0), ("00", 0), ("0abc", 0), ("0x1", 0), ("1", 1), ("false", 1),
                   (" 0", 1), ("yes", 1)],
    "default_off": [(UNSET, 0), ("", 0), ("0", 0), ("1", 1), ("10", 1), ("1abc", 1), ("true", 0), ("yes", 0),
                    (" 1", 0)],
    "unset_or_one": [(UNSET, 1), ("1", 1), ("10", 1), ("", 0), ("2", 0), ("0", 0), ("true", 0)],
    "presence": [(UNSET, 0), ("", 1), ("0", 1), ("1024", 1)],
    "int": [(UNSET, "default"), ("", 1), ("abc", 1), ("0", 1), ("-7", 1), ("-5", 1), ("65536abc", 65536),
            ("  42", 42), ("+5", 5), ("100abc", 100), ("2147483647", 2147482624), ("2147483648", 1),
            ("4294967297", 1), ("4294967396", 100), ("99999999999999999999", 1)],
}
ENUM_TABLE = {
    "TAVRIN_XQA_G6_QK_PIPELINE_WARPS": [(UNSET, 8), ("6", 6), ("06x", 6), ("7", 8), ("8", 8), ("", 8),
                                        ("4294967302", 6)],
    "TAVRIN_XQA_SPLIT_REDUCE_D_TILE": [(UNSET, 8), ("8", 8), ("64", 8), ("abc", 8), ("16", 16), (" 32", 32),
                                       ("32", 32), ("-16", 8), ("", 8)],
    "TAVRIN_XQA_BLOCK16_LAYOUT": [(UNSET, 0), ("3", 0), ("0", 0), ("1", 1), ("2", 2), ("2x", 2), ("", 0)],
}


@pytest.fixture
def env(monkeypatch):
    def set_value(name, value):
        if value is UNSET:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    return set_value


def test_the_table_names_every_setting_once_with_its_rule_and_default():
    table = {name: (rule, default) for name, rule, default in xqa.env_settings()}
    assert len(table) == 47
    expected = {variable: (rule, default if rule in ("int", "enum") else 0) for _, variable, rule, default in SETTINGS}
    expected.update({variable: ("default_off", 0) for _, variable in ONCE_PER_PROCESS})
    assert table == expected


def test_every_reader_is_named_after_its_variable():
    readers = set(xqa.env_reader_names())
    assert readers == {r for r, *_ in SETTINGS} | {r for r, _ in ONCE_PER_PROCESS}


# One reader per rule runs the whole value table; every other reader is checked for its default and the one
# value that flips it, which shows it reads its own variable under its own rule.
RULE_REPRESENTATIVES = {
    "default_on": "xqa_padded_smem_enabled",
    "default_off": "xqa_split_reduce_enabled",
    "unset_or_one": "xqa_mtp5_dual_cta_enabled",
    "presence": "decode_partition_size_overridden",
    "int": "xqa_e4m3_g6_p512_begin",
}
FLIP = {"default_on": ("0", 0), "default_off": ("1", 1), "unset_or_one": ("", 0), "presence": ("", 1),
        "int": ("123", 123)}


def rule_cases():
    for reader, variable, rule, default in SETTINGS:
        if rule == "enum":
            values = ENUM_TABLE[variable]
        elif RULE_REPRESENTATIVES[rule] == reader:
            values = RULE_TABLE[rule]
        else:
            continue
        for value, expected in values:
            yield pytest.param(reader, variable, value, default if expected == "default" else expected,
                               id=f"{variable}={value!r}")


@pytest.mark.parametrize("reader, variable, value, expected", list(rule_cases()))
def test_rule_parses_value(env, reader, variable, value, expected):
    env(variable, value)
    assert xqa.env_reader(reader) == expected


@pytest.mark.parametrize("reader, variable, rule, default", [s for s in SETTINGS if s[2] != "enum"],
                         ids=[s[0] for s in SETTINGS if s[2] != "enum"])
def test_reader_reads_its_variable_under_its_rule(env, reader, variable, rule, default):
    env(variable, UNSET)
    assert xqa.env_reader(reader) == default
    value, flipped = FLIP[rule]
    env(variable, value)
    assert xqa.env_reader(reader) == flipped


def test_per_call_readers_see_a_change_of_the_environment(env):
    env("TAVRIN_XQA_SPLIT_REDUCE", "1")
    assert xqa.env_reader("xqa_split_reduce_enabled") == 1
    env("TAVRIN_XQA_SPLIT_REDUCE", "0")
    assert xqa.env_reader("xqa_split_reduce_enabled") == 0
    env("TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE", "1")
    assert xqa.env_reader("xqa_batch_context_routing_trace_enabled") == 1


def test_trace_switches_are_read_once_per_process():
    """The first call decides, by the default-off rule; a later change of the variable has no effect. Half of
    the switches start on ("1"), half unset; then every variable is flipped."""
    starts = {variable: ("1" if i % 2 == 0 else UNSET) for i, (_, variable) in enumerate(ONCE_PER_PROCESS)}
    code = ["import os"]
    for variable, first in starts.items():
        code.append(f"os.environ.pop({variable!r}, None)")
        if first is not UNSET:
            code.append(f"os.environ[{variable!r}] = {first!r}")
    code.append("import _tavrin_xqa_launchers_test as xqa")
    readers = [reader for reader, _ in ONCE_PER_PROCESS]
    code.append(f"first = [xqa.env_reader(r) for r in {readers!r}]")
    for variable, first in starts.items():
        code.append(f"os.environ[{variable!r}] = {'0' if first is not UNSET else '1'!r}")
    code.append(f"later = [xqa.env_reader(r) for r in {readers!r}]")
    code.append("print(first == later, *first)")
    result = run_isolated("\n".join(code) + "\n")
    assert result.returncode == 0, result.stderr
    expected = ["1" if starts[v] is not UNSET else "0" for _, v in ONCE_PER_PROCESS]
    assert result.stdout.split() == ["True", *expected]

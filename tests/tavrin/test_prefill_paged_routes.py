"""Which kernel instance prefill_paged_fwd launches, read from the layer's launch record: the D = 256
selection for every environment switch setting that matters against the shapes that decide it, the
geometry and dynamic shared memory of every launcher instance, and the empty problems that launch
nothing."""

import gpu_host_layer
import pytest
import torch

import tavrin
from prefill_arguments import call_prefill, prefill_arguments


def d256_call(*, block_size, M, kv_cache_dtype="auto", **changes):
    """A D = 256 prefill of one short sequence (4 keys), pages of block_size tokens."""
    args = prefill_arguments(B=1, H=2, H_kv=1, M=M, D=256, block_size=block_size, num_blocks=1, max_blocks=1,
                             kv_cache_dtype=kv_cache_dtype, seq_len=4)
    args.update(changes)
    return args


def low_smem(contig_fast=False, scalar_qk=False, bm32=False, stride_268=False, pipe_qk=False, pipe_pv=False,
             causal=True):
    b = lambda v: "true" if v else "false"  # noqa: E731
    return (f"flash_attention_forward_kernel_paged<256, true, {b(contig_fast)}, {b(scalar_qk)}, {b(bm32)}, false, "
            f"{b(causal)}, 0, {b(stride_268)}, {b(pipe_qk)}, {b(pipe_pv)}, false>")


def generic(causal=True, kv=0, anchored=False):
    b = lambda v: "true" if v else "false"  # noqa: E731
    return (f"flash_attention_forward_kernel_paged<256, false, false, false, false, false, {b(causal)}, {kv}, "
            f"false, false, false, {b(anchored)}>")


def phase(causal=True, all_p=True, pair=True):
    b = lambda v: "true" if v else "false"  # noqa: E731
    return f"flash_attention_forward_paged_d256_bm32_phase_kernel<{b(causal)}, {b(all_p)}, {b(pair)}>"


ON, OFF = "1", "0"
# (id, page size, M, environment, call changes, expected instance)
D256_ROUTES = [
    ("m1-page-32-always-generic", 32, 1, {"TAVRIN_PREFILL_D256_BM32": ON}, {}, generic()),
    ("page-8-generic", 8, 40, {}, {}, generic()),
    ("page-24-generic", 24, 40, {"TAVRIN_PREFILL_CONTIG_FAST": ON}, {}, generic()),
    ("page-16-forces-contig-fast", 16, 40, {"TAVRIN_PREFILL_CONTIG_FAST": OFF}, {}, low_smem(contig_fast=True)),
    ("page-32-defaults", 32, 40, {}, {}, low_smem()),
    ("page-32-low-smem-off", 32, 40, {"TAVRIN_PREFILL_D256_LOW_SMEM": OFF}, {}, generic()),
    ("page-32-low-smem-00-is-on", 32, 40, {"TAVRIN_PREFILL_D256_LOW_SMEM": "00"}, {}, low_smem()),
    ("page-32-low-smem-empty-is-on", 32, 40, {"TAVRIN_PREFILL_D256_LOW_SMEM": ""}, {}, low_smem()),
    ("page-32-non-causal", 32, 40, {}, {"is_causal": False}, low_smem(causal=False)),
    ("page-32-contig-fast", 32, 40, {"TAVRIN_PREFILL_CONTIG_FAST": ON}, {}, low_smem(contig_fast=True)),
    ("page-32-contig-fast-empty-string-is-on", 32, 40, {"TAVRIN_PREFILL_CONTIG_FAST": ""}, {},
     low_smem(contig_fast=True)),
    ("page-32-scalar-qk", 32, 40, {"TAVRIN_PREFILL_D256_SCALAR_QK": ON}, {}, low_smem(scalar_qk=True)),
    ("page-32-bm32", 32, 40, {"TAVRIN_PREFILL_D256_BM32": ON}, {}, low_smem(bm32=True)),
    ("page-32-all-three", 32, 40, {"TAVRIN_PREFILL_CONTIG_FAST": ON, "TAVRIN_PREFILL_D256_SCALAR_QK": ON,
                                   "TAVRIN_PREFILL_D256_BM32": ON}, {},
     low_smem(contig_fast=True, scalar_qk=True, bm32=True)),
    ("page-32-bm32-hides-stride-268", 32, 40, {"TAVRIN_PREFILL_D256_BM32": ON,
                                               "TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268": ON}, {}, low_smem(bm32=True)),
    ("page-64-stride-268-default-off", 64, 40, {}, {}, low_smem()),
    ("page-64-stride-268-on", 64, 40, {"TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268": ON}, {}, low_smem(stride_268=True)),
    ("page-32-pipeline-switches-change-nothing", 32, 40, {"TAVRIN_PREFILL_D256_SOFTWARE_PIPELINE": ON,
                                                          "TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268": ON}, {},
     low_smem(stride_268=True)),
    ("page-784-m32-phase", 784, 32, {}, {}, phase()),
    ("page-784-m32-non-causal-phase", 784, 32, {}, {"is_causal": False}, phase(causal=False)),
    ("page-784-all-p-off", 784, 32, {"TAVRIN_PREFILL_D256_BM32_ALL_P": OFF,
                                     "TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH": ON}, {}, phase(all_p=False, pair=False)),
    ("page-784-all-p-00-is-on", 784, 32, {"TAVRIN_PREFILL_D256_BM32_ALL_P": "00"}, {}, phase()),
    ("page-784-pair-scratch-off", 784, 32, {"TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH": OFF}, {}, phase(pair=False)),
    ("page-784-non-causal-pair-off", 784, 32, {"TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH": OFF}, {"is_causal": False},
     phase(causal=False, pair=False)),
    ("page-784-m31-pipelines", 784, 31, {}, {}, low_smem(stride_268=True, pipe_qk=True, pipe_pv=True)),
    ("page-784-window-left", 784, 32, {}, {"window_left": 128}, low_smem(stride_268=True, pipe_qk=True, pipe_pv=True)),
    ("page-784-window-right", 784, 32, {}, {"window_right": 0}, low_smem(stride_268=True, pipe_qk=True, pipe_pv=True)),
    ("page-784-phase-off", 784, 32, {"TAVRIN_PREFILL_D256_BM32_PHASE": OFF}, {},
     low_smem(stride_268=True, pipe_qk=True, pipe_pv=True)),
    ("page-784-low-smem-off-before-phase", 784, 32, {"TAVRIN_PREFILL_D256_LOW_SMEM": OFF}, {}, generic()),
    ("page-784-pipeline-qk-off", 784, 31, {"TAVRIN_PREFILL_D256_SW_PIPELINE_QK": OFF}, {},
     low_smem(stride_268=True, pipe_pv=True)),
    ("page-784-pipeline-pv-off", 784, 31, {"TAVRIN_PREFILL_D256_SW_PIPELINE_PV": OFF}, {},
     low_smem(stride_268=True, pipe_qk=True)),
    ("page-784-both-pipelines-off", 784, 31, {"TAVRIN_PREFILL_D256_SW_PIPELINE_QK": OFF,
                                              "TAVRIN_PREFILL_D256_SW_PIPELINE_PV": OFF}, {}, low_smem(stride_268=True)),
    ("page-784-software-pipeline-overrides", 784, 31, {"TAVRIN_PREFILL_D256_SOFTWARE_PIPELINE": ON,
                                                       "TAVRIN_PREFILL_D256_SW_PIPELINE_QK": OFF,
                                                       "TAVRIN_PREFILL_D256_SW_PIPELINE_PV": OFF}, {},
     low_smem(stride_268=True, pipe_qk=True, pipe_pv=True)),
    ("page-784-stride-268-off", 784, 31, {"TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268": OFF}, {}, low_smem()),
    ("page-784-scalar-qk-drops-pipelines", 784, 31, {"TAVRIN_PREFILL_D256_SCALAR_QK": ON}, {}, low_smem(scalar_qk=True)),
    ("anchored-generic-whatever-the-switches", 32, 40, {"TAVRIN_PREFILL_D256_LOW_SMEM": ON},
     {"anchored_window": 4, "anchor_lens": torch.zeros(1, dtype=torch.int32)}, generic(anchored=True)),
    ("anchored-page-784", 784, 32, {}, {"anchored_window": 4, "anchor_lens": torch.zeros(1, dtype=torch.int32)},
     generic(anchored=True)),
    ("e4m3-page-784-generic", 784, 32, {}, {"kv_cache_dtype": "fp8_e4m3"}, generic(kv=1)),
    ("e5m2-page-32-non-causal-generic", 32, 40, {"TAVRIN_PREFILL_D256_BM32": ON},
     {"kv_cache_dtype": "fp8_e5m2", "is_causal": False}, generic(causal=False, kv=2)),
]

def expected_geometry(instance):
    """Query rows per CTA and dynamic shared memory of a D = 256 instance."""
    if "phase" in instance:
        return 32, 0
    flags = instance.split("<")[1].rstrip(">").split(", ")
    if flags[1] == "false":
        return 32, 96640
    scalar_qk, bm32, stride_268, pipe_qk, pipe_pv = (flags[i] == "true" for i in (3, 4, 8, 9, 10))
    if scalar_qk:
        return (32, 75648) if bm32 else (16, 46336)
    if bm32:
        return 32, 71552
    if stride_268:
        return 16, 44928 if pipe_qk and pipe_pv else 36352
    return 16, 36096


@pytest.mark.parametrize("route", D256_ROUTES, ids=lambda r: r[0])
def test_d256_selection(route, prefill_env):
    _, block_size, M, env, changes, instance = route
    for name, value in env.items():
        prefill_env.setenv(name, value)
    cache_dtype = changes.get("kv_cache_dtype", "auto")
    args = d256_call(block_size=block_size, M=M, kv_cache_dtype=cache_dtype)
    args.update(changes)
    call_prefill(tavrin, args)
    (launch,) = gpu_host_layer.launches()
    assert launch["kernel"].endswith(instance), launch["kernel"]
    rows, smem = expected_geometry(instance)
    assert launch["grid"] == (-(-M // rows), 1, 2)
    assert launch["block"] == (512, 1, 1)
    assert launch["smem"] == smem


def test_switches_are_read_on_every_call(prefill_env):
    args = d256_call(block_size=32, M=40)
    kernels = []
    for value in (None, "1", "0", "1"):
        if value is None:
            prefill_env.delenv("TAVRIN_PREFILL_D256_BM32", raising=False)
        else:
            prefill_env.setenv("TAVRIN_PREFILL_D256_BM32", value)
        gpu_host_layer.clear_launches()
        call_prefill(tavrin, args)
        kernels.append(gpu_host_layer.launches()[0]["kernel"])
    assert [k.endswith(low_smem(bm32=True)) for k in kernels] == [False, True, False, True]


# ---- geometry of the smaller head dimensions ---------------------------------------------------------

# (D, query rows per CTA, dynamic shared memory)
SMALL_D_GEOMETRY = [(16, 16, 79360), (32, 32, 62336), (64, 64, 81536), (128, 32, 97920)]


@pytest.mark.parametrize("kv_cache_dtype, kv", [("auto", 0), ("fp8_e4m3", 1), ("fp8_e5m2", 2)])
@pytest.mark.parametrize("D, rows, smem", SMALL_D_GEOMETRY)
@pytest.mark.parametrize("causal", [True, False], ids=["causal", "non-causal"])
def test_generic_instances_and_geometry(D, rows, smem, kv_cache_dtype, kv, causal):
    M = rows + 1  # one row more than a CTA: two CTAs along x
    args = prefill_arguments(B=2, H=3, H_kv=1, M=M, D=D, kv_cache_dtype=kv_cache_dtype, seq_len=2)
    args["is_causal"] = causal
    call_prefill(tavrin, args)
    (launch,) = gpu_host_layer.launches()
    flag = "true" if causal else "false"
    assert launch["kernel"].endswith(
        f"flash_attention_forward_kernel_paged<{D}, false, false, false, false, false, {flag}, {kv}, "
        "false, false, false, false>"), launch["kernel"]
    assert (launch["grid"], launch["block"], launch["smem"]) == ((2, 1, 6), (512, 1, 1), smem)


@pytest.mark.parametrize("M, ctas", [(16, 1), (17, 2), (1, 1)])
def test_d16_row_tiles(M, ctas):
    call_prefill(tavrin, prefill_arguments(B=1, H=1, H_kv=1, M=M, D=16, seq_len=M))
    (launch,) = gpu_host_layer.launches()
    assert launch["grid"] == (ctas, 1, 1)


def test_dynamic_shared_memory_limit_is_raised_before_the_launch():
    """A 79,360-byte launch is above the 48 KB default: it only succeeds because the launcher raised
    the kernel's limit."""
    out = call_prefill(tavrin, prefill_arguments(D=16))
    assert gpu_host_layer.launches()[0]["smem"] == 79360
    assert gpu_host_layer.get_last_error() == 0
    assert out.shape == (2, 4, 3, 16)


# ---- empty problems launch nothing ---------------------------------------------------------------

EMPTY_PROBLEMS = [
    pytest.param(dict(M=0), id="no-query-rows"),
    pytest.param(dict(B=0), id="no-sequences"),
    pytest.param(dict(H=0), id="no-heads"),
    pytest.param(dict(M=0, D=256, block_size=784), id="no-query-rows-page-784"),
]


@pytest.mark.parametrize("shape", EMPTY_PROBLEMS)
@pytest.mark.parametrize("out_given", [False, True], ids=["out-allocated", "out-given"])
def test_empty_problem_returns_without_a_launch(shape, out_given):
    args = prefill_arguments(**shape)
    if out_given:
        args["out"] = torch.empty_like(args["q"])
    out = call_prefill(tavrin, args)
    assert out.shape == args["q"].shape and out.dtype == torch.float16
    if out_given:
        assert out is args["out"]
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0

"""fwd: dense attention forward against the FP64 reference (output and log-sum-exp), the launch of each kernel
instance, the environment switches read on every call, the edge cases of empty key sequences and rows without
keys, and launch failures reported with the CUDA error string."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from dense_arguments import call_fwd, dense_inputs, fwd_arguments
from reference import dense_attention_reference, float32_value

SCALAR_PV = "TAVRIN_PREFILL_SCALAR_PV"
WMMA_QK = "TAVRIN_DENSE_D256_WMMA_QK"
LOW_SMEM = "TAVRIN_DENSE_D256_LOW_SMEM"
SWITCHES = (SCALAR_PV, WMMA_QK, LOW_SMEM)

# Log-sum-exp of a row that sees no key: the base-2 instances (D <= 128) give (log2(1e-24) - 1e30) * ln 2 in
# FP32, the natural ones (D = 256) log2(1e-24) * ln 2 - 1e30; the huge term absorbs the small one.
EMPTY_LSE_BASE2 = (torch.tensor(-1e30, dtype=torch.float32) * torch.tensor(0.693147182, dtype=torch.float32)).item()
EMPTY_LSE_NATURAL = float32_value(-1e30)


def empty_lse(D):
    return EMPTY_LSE_NATURAL if D == 256 else EMPTY_LSE_BASE2


@pytest.fixture
def switches(monkeypatch):
    """Sets the dense forward switches for one test; every switch not named is unset."""
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)

    def set_switches(values):
        for name, value in values.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
    return set_switches


def run_forward(B, H, H_kv, Sq, Sk, D, causal=False, window_left=-1, window_right=-1, seed=0, scale=None):
    q, k, v = dense_inputs(B, H, H_kv, Sq, Sk, D, seed)
    scale = D ** -0.5 if scale is None else scale
    result = tavrin.fwd(q, k, v, None, None, 0.0, scale, causal, window_left, window_right, 0.0, False, None)
    expected_out, expected_lse = dense_attention_reference(q, k, v, scale, causal, window_left, window_right)
    return result, expected_out, expected_lse


def check_against_reference(result, expected_out, expected_lse, D):
    out, lse = result[0], result[1]
    torch.testing.assert_close(out.double(), expected_out, atol=3e-3, rtol=3e-3)
    # Rows without keys: the log-sum-exp of an empty key sequence.
    expected_lse = torch.where(torch.isinf(expected_lse), empty_lse(D), expected_lse)
    torch.testing.assert_close(lse.double(), expected_lse, atol=1e-4, rtol=1e-5)


# (id, D, switches, B, H, H_kv, Sq, Sk, causal, window_left, window_right)
FORWARD_CASES = [
    ("d16-two-key-tiles-gqa2", 16, {}, 1, 4, 2, 19, 530, False, -1, -1),
    ("d16-causal-sq-below-sk", 16, {}, 1, 1, 1, 21, 530, True, -1, -1),
    ("d16-causal-sq-above-sk", 16, {}, 1, 1, 1, 40, 3, True, -1, -1),
    ("d32-causal-square-batch2", 32, {}, 2, 2, 2, 70, 70, True, -1, -1),
    ("d32-left-window-sq-above-sk", 32, {}, 1, 2, 1, 90, 40, False, 8, -1),
    ("d32-single-key", 32, {}, 1, 2, 2, 5, 1, False, -1, -1),
    ("d64-causal-sq-above-sk", 64, {}, 1, 2, 1, 150, 40, True, -1, -1),
    ("d64-both-windows", 64, {}, 1, 2, 2, 130, 130, False, 20, 3),
    ("d64-gqa8-partial-tiles", 64, {}, 1, 8, 1, 17, 129, False, -1, -1),
    ("d64-scalar-pv-causal", 64, {SCALAR_PV: "1"}, 1, 2, 1, 65, 140, True, -1, -1),
    ("d128-causal-gqa2-two-tiles", 128, {}, 1, 4, 2, 40, 200, True, -1, -1),
    ("d128-causal-left-window", 128, {}, 1, 1, 1, 50, 190, True, 30, -1),
    ("d128-right-window", 128, {}, 1, 1, 1, 33, 190, False, -1, 5),
    ("d256-causal", 256, {}, 1, 2, 1, 40, 100, True, -1, -1),
    ("d256-both-windows", 256, {}, 1, 1, 1, 33, 70, False, 10, 10),
    ("d256-scalar-pv", 256, {SCALAR_PV: "1"}, 1, 2, 1, 35, 90, False, -1, -1),
    ("d256-low-smem-causal-sq-below-sk", 256, {LOW_SMEM: "1"}, 1, 2, 2, 20, 75, True, -1, -1),
    ("d256-scalar-qk-gqa2", 256, {WMMA_QK: "0"}, 1, 4, 2, 33, 65, False, -1, -1),
    ("d256-low-smem-scalar-qk-causal-window", 256, {LOW_SMEM: "1", WMMA_QK: "0"}, 1, 2, 1, 17, 50, True, 12, -1),
    ("d256-low-smem-left-window-sq-above-sk", 256, {LOW_SMEM: "1"}, 1, 1, 1, 40, 20, True, 4, -1),
]


@pytest.mark.parametrize("D, env, B, H, H_kv, Sq, Sk, causal, window_left, window_right",
                         [pytest.param(*case[1:], id=case[0]) for case in FORWARD_CASES])
def test_forward_matches_reference(switches, D, env, B, H, H_kv, Sq, Sk, causal, window_left, window_right):
    switches(env)
    result, expected_out, expected_lse = run_forward(B, H, H_kv, Sq, Sk, D, causal, window_left, window_right)
    check_against_reference(result, expected_out, expected_lse, D)


def test_forward_results_beyond_output_and_lse():
    out, lse, softmax_probs, rng_state = call_fwd(tavrin, fwd_arguments(B=2, H=3, H_kv=1, Sq=4, Sk=6, D=32))
    assert out.shape == (2, 3, 4, 32) and out.dtype == torch.float16
    assert lse.shape == (2, 3, 4) and lse.dtype == torch.float32
    assert softmax_probs.shape == (0,) and softmax_probs.dtype == torch.float16
    assert rng_state.dtype == torch.int64 and rng_state.tolist() == [0, 0]


def test_given_output_is_written_in_full_and_returned():
    expected = call_fwd(tavrin, fwd_arguments(Sq=37))[0]
    out = torch.full((1, 2, 37, 64), math.nan, dtype=torch.float16)
    result = call_fwd(tavrin, fwd_arguments(Sq=37, out=out))[0]
    assert result.data_ptr() == out.data_ptr()
    assert torch.equal(out, expected)


def test_causal_mask_with_right_window_zero_is_the_causal_mask():
    plain = call_fwd(tavrin, fwd_arguments(Sq=9, Sk=12, is_causal=True))
    windowed = call_fwd(tavrin, fwd_arguments(Sq=9, Sk=12, is_causal=True, window_size_right=0))
    assert torch.equal(plain[0], windowed[0]) and torch.equal(plain[1], windowed[1])


# ---- edge cases ------------------------------------------------------------------------------------

@pytest.mark.parametrize("D, env", [pytest.param(16, {}, id="d16"), pytest.param(128, {}, id="d128"),
                                    pytest.param(256, {}, id="d256"),
                                    pytest.param(256, {LOW_SMEM: "1", WMMA_QK: "0"}, id="d256-low-smem-scalar-qk")])
def test_empty_key_sequence(switches, D, env):
    switches(env)
    out = torch.full((1, 2, 5, D), math.nan, dtype=torch.float16)
    result = call_fwd(tavrin, fwd_arguments(Sq=5, Sk=0, D=D, is_causal=True, out=out))
    assert bool((result[0] == 0).all())
    assert result[1].tolist() == [[[empty_lse(D)] * 5] * 2]


@pytest.mark.parametrize("D", [64, 256])
def test_rows_that_see_no_key_get_zeros(D):
    """With Sq > Sk and a left window, the last rows see no key at all: their output is zero (instead of the
    mean of the processed values) and their log-sum-exp that of an empty key sequence."""
    q, k, v = dense_inputs(1, 2, 1, 6, 3, D, seed=4)
    out = torch.full((1, 2, 6, D), math.nan, dtype=torch.float16)
    result = tavrin.fwd(q, k, v, out, None, 0.0, 0.5, False, 1, -1, 0.0, False, None)
    expected_out, expected_lse = dense_attention_reference(q, k, v, 0.5, window_left=1)
    assert bool((out[:, :, 4:] == 0).all())  # rows 4 and 5: first visible key 3 or 4, of keys 0..2
    assert result[1][:, :, 4:].tolist() == [[[empty_lse(D)] * 2] * 2]
    check_against_reference(result, expected_out, expected_lse, D)


@pytest.mark.parametrize("D", [64, 256])
def test_nan_score_propagates_to_its_row_only(D):
    """Non-finite inputs are not filtered: a NaN query row has NaN scores, which the running maximum ignores
    but whose exponentials carry the NaN into that row's sum and output; the other rows are unaffected."""
    q, k, v = dense_inputs(1, 1, 1, 9, 20, D, seed=6)
    q[0, 0, 3, 5] = math.nan
    out, lse = tavrin.fwd(q, k, v, None, None, 0.0, D ** -0.5, True, -1, -1, 0.0, False, None)[:2]
    assert bool(out[0, 0, 3].isnan().all())
    rows = [i for i in range(9) if i != 3]
    expected_out, expected_lse = dense_attention_reference(q, k, v, D ** -0.5, True)
    torch.testing.assert_close(out[:, :, rows].double(), expected_out[:, :, rows], atol=3e-3, rtol=3e-3)
    torch.testing.assert_close(lse[:, :, rows].double(), expected_lse[:, :, rows], atol=1e-4, rtol=1e-5)


@pytest.mark.parametrize("shape", [pytest.param(dict(Sq=0), id="no-query-rows"), pytest.param(dict(B=0), id="no-batch"),
                                   pytest.param(dict(H=0, H_kv=1), id="no-heads")])
def test_nothing_to_compute_launches_nothing(shape):
    args = fwd_arguments(**{"B": 1, "H": 2, "H_kv": 1, "Sq": 5, **shape})
    out, lse, _, _ = call_fwd(tavrin, args)
    assert out.shape == args["q"].shape and lse.shape == args["q"].shape[:3]
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_stream_of_the_current_device_without_a_guard():
    call_fwd(tavrin, fwd_arguments())
    assert gpu_host_layer.stream_requests() == [False]


# ---- launches and switches -------------------------------------------------------------------------

# (D, switches, instance template arguments before IS_CAUSAL, rows per block, dynamic shared memory)
FORWARD_LAUNCHES = [
    pytest.param(16, {}, "16, false, false", 16, 79360, id="d16"),
    pytest.param(32, {}, "32, false, false", 32, 62336, id="d32"),
    pytest.param(64, {}, "64, false, false", 64, 81536, id="d64"),
    pytest.param(128, {}, "128, false, false", 32, 97920, id="d128"),
    pytest.param(256, {}, "256, false, true", 32, 96512, id="d256-default"),
    pytest.param(256, {WMMA_QK: "0"}, "256, false, false", 32, 96512, id="d256-scalar-qk"),
    pytest.param(256, {LOW_SMEM: "1"}, "256, true, true", 16, 46208, id="d256-low-smem"),
    pytest.param(256, {LOW_SMEM: "1", WMMA_QK: "0"}, "256, true, false", 16, 46208, id="d256-low-smem-scalar-qk"),
]


@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("D, env, instance, block_rows, shared_bytes", FORWARD_LAUNCHES)
def test_launch_of_each_instance(switches, D, env, instance, block_rows, shared_bytes, causal):
    switches(env)
    call_fwd(tavrin, fwd_arguments(B=2, H=3, H_kv=1, Sq=37, Sk=5, D=D, is_causal=causal))
    [launch] = gpu_host_layer.launches()
    assert launch["kernel"].endswith(f"flash_attention_forward_kernel<{instance}, {str(causal).lower()}>")
    assert launch["grid"] == (-(-37 // block_rows), 1, 6)
    assert launch["block"] == (512, 1, 1)
    assert launch["smem"] == shared_bytes


# (switch values, (LOW_SMEM, WMMA_QK) of the D = 256 instance)
D256_SWITCH_VALUES = [
    pytest.param({}, ("false", "true"), id="unset"),
    pytest.param({WMMA_QK: "0"}, ("false", "false"), id="wmma-qk-0"),
    pytest.param({WMMA_QK: ""}, ("false", "true"), id="wmma-qk-empty-is-on"),
    pytest.param({WMMA_QK: "00"}, ("false", "true"), id="wmma-qk-00-is-on"),
    pytest.param({WMMA_QK: "false"}, ("false", "true"), id="wmma-qk-false-is-on"),
    pytest.param({LOW_SMEM: ""}, ("true", "true"), id="low-smem-empty-is-on"),
    pytest.param({LOW_SMEM: "0"}, ("false", "true"), id="low-smem-0"),
    pytest.param({LOW_SMEM: "00", WMMA_QK: "0"}, ("true", "false"), id="low-smem-00-wmma-qk-0"),
]


@pytest.mark.parametrize("env, variant", D256_SWITCH_VALUES)
def test_d256_variant_switches(switches, env, variant):
    switches(env)
    call_fwd(tavrin, fwd_arguments(D=256))
    [launch] = gpu_host_layer.launches()
    assert launch["kernel"].endswith(f"flash_attention_forward_kernel<256, {variant[0]}, {variant[1]}, false>")


def test_switches_are_read_on_every_call(switches):
    kernels = []
    for env in ({}, {LOW_SMEM: "1"}, {LOW_SMEM: None, WMMA_QK: "0"}, {WMMA_QK: None}):
        switches(env)
        gpu_host_layer.clear_launches()
        call_fwd(tavrin, fwd_arguments(D=256))
        kernels.append(gpu_host_layer.launches()[0]["kernel"].split("<")[1])
    assert kernels == ["256, false, true, false>", "256, true, true, false>", "256, false, false, false>",
                       "256, false, true, false>"]


def scalar_pv_probe(D):
    """A single query row whose output tells the two ways of accumulating P.V apart on the host layer.

    q = 0 makes every score 0 and every probability exactly 1 over Sk = 2^e keys spanning two softmax steps,
    so l = 2^e and the output is sum(v) / 2^e. The first step brings O to 2^e + 2^(e-11) (an FP16 output of
    exactly 1 + 2^-11, halfway between two FP16 values); the second adds sixteen values 2^(e-26), each below
    half an FP32 unit of O. Tensor cores add them to O one at a time and each rounds away, leaving the tie,
    which rounds to 1.0; the scalar path sums the step first (2^(e-22)) and adds that once, so the output
    rounds up to 1 + 2^-10, as the exact result does."""
    step = {16: 512, 32: 256, 64: 128, 128: 176, 256: 32}[D]
    Sk = 1 << (2 * step - 1).bit_length()  # a power of two beyond the first step, with 16 keys to spare
    e = Sk.bit_length() - 1
    q = torch.zeros(1, 1, 1, D, dtype=torch.float16)
    k = torch.ones(1, 1, Sk, D, dtype=torch.float16)
    v = torch.zeros(1, 1, Sk, D, dtype=torch.float16)
    v[0, 0, 0, 0] = 2.0 ** e
    v[0, 0, 1, 0] = 2.0 ** (e - 11)
    v[0, 0, step:step + 16, 0] = 2.0 ** (e - 26)
    return q, k, v


SCALAR_PV_OUTPUT = 1.0 + 2.0 ** -10
TENSOR_CORE_PV_OUTPUT = 1.0


@pytest.mark.parametrize("scalar_pv", [False, True], ids=["tensor-core-pv", "scalar-pv"])
@pytest.mark.parametrize("D, env", [pytest.param(16, {}, id="d16"), pytest.param(32, {}, id="d32"),
                                    pytest.param(64, {}, id="d64"), pytest.param(128, {}, id="d128"),
                                    pytest.param(256, {}, id="d256"),
                                    pytest.param(256, {LOW_SMEM: "1", WMMA_QK: "0"}, id="d256-low-smem-scalar-qk")])
def test_scalar_pv_switch_reaches_every_instance(switches, D, env, scalar_pv):
    switches({**env, SCALAR_PV: "1" if scalar_pv else None})
    q, k, v = scalar_pv_probe(D)
    out = tavrin.fwd(q, k, v, None, None, 0.0, 1.0, False, -1, -1, 0.0, False, None)[0]
    assert out[0, 0, 0, 0].item() == (SCALAR_PV_OUTPUT if scalar_pv else TENSOR_CORE_PV_OUTPUT)
    assert bool((out[0, 0, 0, 1:] == 0).all())


# TAVRIN_PREFILL_SCALAR_PV is on when set and its first character is neither "0" nor the end of the string.
SCALAR_PV_VALUES = [
    pytest.param(None, False, id="unset"),
    pytest.param("0", False, id="0"),
    pytest.param("", False, id="empty"),
    pytest.param("00", False, id="00"),
    pytest.param("0abc", False, id="starts-with-0"),
    pytest.param("1", True, id="1"),
    pytest.param("true", True, id="true"),
    pytest.param("false", True, id="false"),
    pytest.param(" 0", True, id="blank-then-0"),
]


@pytest.mark.parametrize("value, on", SCALAR_PV_VALUES)
def test_scalar_pv_first_character_rule(switches, value, on):
    switches({SCALAR_PV: value})
    q, k, v = scalar_pv_probe(64)
    out = tavrin.fwd(q, k, v, None, None, 0.0, 1.0, False, -1, -1, 0.0, False, None)[0]
    assert out[0, 0, 0, 0].item() == (SCALAR_PV_OUTPUT if on else TENSOR_CORE_PV_OUTPUT)


# ---- launch failures -------------------------------------------------------------------------------

def test_launch_failure_raises_with_the_cuda_error():
    """A device that cannot give the kernel its shared memory: the attribute call fails, nothing is launched and
    the error is raised (and not left pending for the next caller)."""
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 64 * 1024)
    with pytest.raises(RuntimeError) as error:
        call_fwd(tavrin, fwd_arguments(D=64))
    assert str(error.value).startswith("CUDA error: invalid argument")
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_low_shared_memory_variant_runs_where_the_others_cannot(switches):
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 48 * 1024)
    switches({LOW_SMEM: "1"})
    result, expected_out, expected_lse = run_forward(1, 2, 1, 20, 40, 256, causal=True)
    check_against_reference(result, expected_out, expected_lse, 256)


def test_injected_attribute_failure_is_raised():
    gpu_host_layer.fail_next_attribute_call(1)
    with pytest.raises(RuntimeError) as error:
        call_fwd(tavrin, fwd_arguments(D=32))
    assert str(error.value).startswith("CUDA error: invalid argument")
    assert gpu_host_layer.launches() == []


def test_grid_beyond_the_device_limit_is_raised():
    """batch * heads beyond 65535 does not fit the grid's third extent: the launch error is reported."""
    with pytest.raises(RuntimeError) as error:
        call_fwd(tavrin, fwd_arguments(B=65536, H=1, H_kv=1, Sq=1, Sk=1, D=16))
    assert str(error.value).startswith("CUDA error: invalid configuration argument")
    assert gpu_host_layer.get_last_error() == 0

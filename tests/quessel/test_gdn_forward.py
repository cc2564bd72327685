"""gdn_forward: the dense gated-delta-rule recurrence against its FP64 reference, every instance,
and the edges of its numerics (subnormal decays, infinite and NaN gates, the BF16 store)."""
import itertools
import math

import gpu_host_layer
import pytest
import torch

import quessel
from gdn_fixtures import DTYPES, FORWARD_ORDER, KERNEL_TYPE, assert_matches, forward_arguments, positional
from gdn_reference import gdn_forward_reference


def run(arguments):
    return quessel.gdn_forward(*positional(arguments, FORWARD_ORDER))


def reference(arguments):
    a = arguments
    return gdn_forward_reference(a["q"], a["k"], a["v"], a["gate"], a["beta"], a["initial_state"], a["scale"],
                                 a["gate_is_linear"])


def launched_kernel():
    launches = gpu_host_layer.launches()
    assert len(launches) == 1
    return launches[0]


# Every instance: activation x gate x beta x state type (None: no initial state, FP32 instance),
# both flags. One token per sequence keeps the 216 launches short; the recurrence over several
# tokens is covered below.
INSTANCES = [
    pytest.param(act, gate, beta, state, flag, id=f"{act}-g{gate}-b{beta}-s{state}-{'linear' if flag else 'log'}")
    for act, gate, beta, state, flag in itertools.product(DTYPES, DTYPES, DTYPES, [*DTYPES, None], [False, True])
]


@pytest.mark.parametrize("act,gate,beta,state,flag", INSTANCES)
def test_every_instance_against_the_reference(act, gate, beta, state, flag):
    arguments = forward_arguments(B=1, T=2, Hq=1, Hv=1, act=DTYPES[act], gate_dtype=DTYPES[gate],
                                  beta_dtype=DTYPES[beta], gate_is_linear=flag,
                                  state_dtype=None if state is None else DTYPES[state])
    out, final = run(arguments)
    expected_out, expected_final = reference(arguments)
    assert out.dtype == DTYPES[act] and final.dtype == torch.float32
    assert_matches(out, expected_out)
    assert_matches(final, expected_final, torch.float32)
    state_type = KERNEL_TYPE[torch.float32 if state is None else DTYPES[state]]
    types = ", ".join(KERNEL_TYPE[DTYPES[x]] for x in (act, gate, beta)) + ", " + state_type
    assert launched_kernel()["kernel"] == f"quessel::gdn_forward_kernel<{types}, 128, 128, 4, 16, {str(flag).lower()}>"


@pytest.mark.parametrize("Hq,Hv", [(1, 1), (2, 8), (4, 8), (1, 3)], ids=["one-head", "groups-of-4", "groups-of-2",
                                                                         "one-qk-head-three-v"])
@pytest.mark.parametrize("flag", [False, True], ids=["log-gate", "linear-gate"])
def test_recurrence_over_several_tokens_and_grouped_heads(Hq, Hv, flag):
    arguments = forward_arguments(B=2, T=6, Hq=Hq, Hv=Hv, state_dtype=torch.float32, gate_is_linear=flag, seed=Hv)
    out, final = run(arguments)
    expected_out, expected_final = reference(arguments)
    assert_matches(out, expected_out)
    assert_matches(final, expected_final)


def test_grouped_heads_read_their_query_key_head():
    """Hq = 2, Hv = 8: heads 0-3 read q/k head 0, heads 4-7 head 1. Zeroing q/k head 1 must leave
    value heads 0-3 unchanged and make heads 4-7 output zero (from a zero state)."""
    arguments = forward_arguments(B=1, T=2, Hq=2, Hv=8, seed=3)
    arguments["initial_state"] = None
    out, _ = run(arguments)
    arguments["q"][:, :, 1] = 0
    arguments["k"][:, :, 1] = 0
    out_zeroed, _ = run(arguments)
    assert torch.equal(out_zeroed[:, :, :4], out[:, :, :4])
    assert torch.count_nonzero(out_zeroed[:, :, 4:]) == 0


@pytest.mark.parametrize("state_dtype", [None, torch.bfloat16], ids=["no-state", "bf16-state"])
def test_no_tokens(state_dtype):
    arguments = forward_arguments(B=2, T=0, Hv=2, state_dtype=state_dtype)
    out, final = run(arguments)
    assert out.shape == (2, 0, 2, 128)
    expected = torch.zeros(2, 2, 128, 128) if state_dtype is None else arguments["initial_state"].float()
    assert torch.equal(final, expected)


def test_without_final_state_the_initial_state_is_only_read():
    arguments = forward_arguments(state_dtype=torch.float16)
    arguments["return_final_state"] = False
    before = arguments["initial_state"].clone()
    out, final = run(arguments)
    assert final is None
    assert torch.equal(arguments["initial_state"], before)
    assert_matches(out, reference(arguments)[0])


def test_scale_is_narrowed_to_fp32_once():
    arguments = forward_arguments(B=1, T=2, Hv=1)
    arguments["scale"] = 0.1  # not an FP32 value: the kernel multiplies by float(0.1)
    out, _ = run(arguments)
    arguments["scale"] = float(torch.tensor(0.1, dtype=torch.float32))
    again, _ = run(arguments)
    assert torch.equal(out, again)


def one_hot_query_arguments(state_values, act=torch.float32):
    """One token with q = e_0, a unit linear gate and beta = 0: the output row is scale * S[0, :]
    of the initial state, exactly."""
    arguments = forward_arguments(B=1, T=1, Hq=1, Hv=1, act=act, gate_is_linear=True)
    arguments["q"].zero_()
    arguments["q"][..., 0] = 1
    arguments["gate"].fill_(1.0)
    arguments["beta"].zero_()
    state = torch.zeros(1, 1, 128, 128)
    state[0, 0, 0, : len(state_values)] = torch.tensor(state_values, dtype=torch.float64).float()
    arguments["initial_state"] = state
    arguments["scale"] = 1.0
    return arguments


def test_unit_gate_without_write_keeps_the_state():
    arguments = forward_arguments(B=1, T=1, Hv=1, state_dtype=torch.float32, gate_is_linear=True)
    arguments["gate"].fill_(1.0)
    arguments["beta"].zero_()
    out, final = run(arguments)
    assert torch.equal(final, arguments["initial_state"])
    assert_matches(out, reference(arguments)[0])


def test_zero_linear_gate_forgets_the_state():
    """gate 0: S becomes k (beta v)^T whatever it was."""
    arguments = forward_arguments(B=1, T=1, Hv=1, state_dtype=torch.float32, gate_is_linear=True)
    arguments["gate"].zero_()
    _, final = run(arguments)
    k, v, beta = arguments["k"][0, 0, 0], arguments["v"][0, 0, 0], arguments["beta"][0, 0, 0]
    assert torch.equal(final[0, 0], torch.outer(k, beta * v))


# (BF16 output of an exact FP32 result, its expected bits): ties go to the even neighbour, a NaN is
# stored as 0x7FFF, a value beyond the largest finite BF16 rounds to infinity.
BF16_STORES = [
    pytest.param(1.00390625, 0x3F80, id="tie-to-even-down"),
    pytest.param(1.01171875, 0x3F82, id="tie-to-even-up"),
    pytest.param(1.0048828125, 0x3F81, id="above-half-up"),
    pytest.param(-1.00390625, 0xBF80, id="negative-tie"),
    pytest.param(math.nan, 0x7FFF, id="nan"),
    pytest.param(3.4e38, 0x7F80, id="overflow-to-infinity"),
    pytest.param(3.3961e38, 0x7F7F, id="just-below-the-halfway-point-to-infinity"),
    pytest.param(2.0 ** -133, 0x0001, id="smallest-bf16-subnormal"),
]


@pytest.mark.parametrize("value,bits", BF16_STORES)
def test_bf16_store_rounding(value, bits):
    arguments = one_hot_query_arguments([value], act=torch.bfloat16)
    out, _ = run(arguments)
    assert out[0, 0, 0, 0].view(torch.int16).item() & 0xFFFF == bits


def test_fp16_store_rounds_to_nearest_even():
    values = [1.0 + 2.0 ** -11, 1.0 + 3 * 2.0 ** -11, 70000.0, 2.0 ** -25 * 3]
    out, _ = run(one_hot_query_arguments(values, act=torch.float16))
    assert out[0, 0, 0, :4].tolist() == [1.0, 1.0 + 2.0 ** -9, math.inf, 2.0 ** -24 * 2]


def decay_run(gate_value):
    """Two tokens: the first writes S = k (beta v)^T, the second decays it by exp(gate) and writes
    nothing (beta 0), so its output is scale * exp(gate) S^T q and the final state exp(gate) S."""
    arguments = forward_arguments(B=1, T=2, Hv=1, seed=5)
    arguments["v"][0, 0] *= 1000  # a state far above the subnormal range of its decayed values
    arguments["gate"][0, 0, 0] = 0.0
    arguments["gate"][0, 1, 0] = gate_value
    arguments["beta"][0, 1, 0] = 0.0
    out, final = run(arguments)
    _, after_first = gdn_forward_reference(*(arguments[n][:, :1] for n in ("q", "k", "v", "gate", "beta")), None,
                                           arguments["scale"], False)
    return out, final, after_first


def test_gate_of_minus_100_keeps_a_subnormal_decay():
    out, final, S = decay_run(-100.0)
    # exp(-100) = 3.72e-44 is an FP32 subnormal: the decay is its rounding, 27 x 2^-149 = 3.78e-44.
    decay = float(torch.tensor(math.exp(-100.0), dtype=torch.float32))
    assert decay == 27 * 2.0 ** -149
    large = S.abs() > 10  # d S above 2^-137: FP32 subnormals with 8 bits or more
    ratio = final.double()[large] / S[large]
    assert large.sum() > 1000
    assert ratio.min() > 0.99 * decay and ratio.max() < 1.01 * decay


def test_gate_of_minus_infinity_forgets_the_state():
    out, final, _ = decay_run(-math.inf)
    assert torch.count_nonzero(final) == 0
    assert torch.count_nonzero(out[0, 1]) == 0


def test_nan_gate_gives_nan_decay():
    out, final, _ = decay_run(math.nan)
    assert torch.isnan(final).all()
    assert torch.isnan(out[0, 1]).all()
    assert not torch.isnan(out[0, 0]).any()


# cg = 1, 2, 4, 8 from the override: the same results, block (32, cg, 1), grid z 32 / (2 cg).
@pytest.mark.parametrize("groups", [1, 2, 4, 8])
def test_column_groups_change_the_geometry_not_the_results(quessel_env, groups):
    arguments = forward_arguments(B=2, T=2, Hq=1, Hv=3, state_dtype=torch.float32)
    baseline, baseline_final = run(arguments)
    gpu_host_layer.clear_launches()
    quessel_env.setenv("QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK", str(groups))
    out, final = run(arguments)
    launch = launched_kernel()
    assert launch["block"] == (32, groups, 1) and launch["grid"] == (3, 2, 16 // groups) and launch["smem"] == 0
    assert torch.equal(out, baseline) and torch.equal(final, baseline_final)


def test_device_guard_is_in_force_when_the_stream_is_taken():
    run(forward_arguments(B=1, T=1, Hv=1))
    assert gpu_host_layer.stream_requests() == [True]

"""gdn_forward_vlk_varlen: packed sequences against per-sequence dense runs and the FP64 reference,
every instance, the offsets' edges (empty sequences, uncovered rows, offsets outside [0, T]) and a
caller's output tensor."""
import itertools

import gpu_host_layer
import pytest
import torch

import quessel
from gdn_fixtures import DTYPES, KERNEL_TYPE, VARLEN_ORDER, assert_matches, positional, varlen_arguments
from gdn_reference import varlen_reference


def run(arguments):
    return quessel.gdn_forward_vlk_varlen(*positional(arguments, VARLEN_ORDER))


def reference(arguments):
    a = arguments
    return varlen_reference(a["q"], a["k"], a["v"], a["gate"], a["beta"], a["initial_state"], a["cu_seqlens"],
                            a["scale"], a["gate_is_linear"])


def covered(cu_seqlens, T):
    """Token rows that belong to a sequence (offsets clamped to [0, T])."""
    rows = torch.zeros(T, dtype=torch.bool)
    offsets = [min(max(int(x), 0), T) for x in cu_seqlens]
    for start, end in zip(offsets, offsets[1:]):
        rows[start:max(start, end)] = True
    return rows


INSTANCES = [
    pytest.param(act, gate, beta, state, flag, id=f"{act}-g{gate}-b{beta}-s{state}-{'linear' if flag else 'log'}")
    for act, gate, beta, state, flag in itertools.product(DTYPES, DTYPES, DTYPES, [*DTYPES, None], [False, True])
]


@pytest.mark.parametrize("act,gate,beta,state,flag", INSTANCES)
def test_every_instance_against_the_reference(act, gate, beta, state, flag):
    arguments = varlen_arguments(lengths=(1, 1), Hq=1, Hv=1, act=DTYPES[act], gate_dtype=DTYPES[gate],
                                 beta_dtype=DTYPES[beta], gate_is_linear=flag,
                                 state_dtype=None if state is None else DTYPES[state])
    out, final = run(arguments)
    expected_out, expected_final = reference(arguments)
    assert_matches(out, expected_out)
    assert_matches(final, expected_final, torch.float32)
    state_type = KERNEL_TYPE[torch.float32 if state is None else DTYPES[state]]
    types = ", ".join(KERNEL_TYPE[DTYPES[x]] for x in (act, gate, beta)) + ", " + state_type
    [launch] = gpu_host_layer.launches()
    assert launch["kernel"] == (f"quessel::gdn_forward_vlk_varlen_kernel<{types}, 128, 128, 4, 16, "
                                f"{str(flag).lower()}>")


@pytest.mark.parametrize("flag", [False, True], ids=["log-gate", "linear-gate"])
def test_sequences_equal_their_dense_runs(flag):
    """Each packed sequence gives exactly what gdn_forward gives for it alone (same arithmetic), its
    state transposed."""
    lengths = (3, 1, 4)
    arguments = varlen_arguments(lengths=lengths, Hq=2, Hv=4, state_dtype=torch.bfloat16, gate_is_linear=flag)
    out, final = run(arguments)
    start = 0
    for n, length in enumerate(lengths):
        rows = slice(start, start + length)
        dense = [arguments[name][:, rows].contiguous() for name in ("q", "k", "v", "gate", "beta")]
        state = arguments["initial_state"][n : n + 1].transpose(-1, -2).contiguous()
        dense_out, dense_final = quessel.gdn_forward(*dense, state, arguments["scale"], True, flag)
        assert torch.equal(out[:, rows], dense_out)
        assert torch.equal(final[n], dense_final[0].transpose(-1, -2))
        start += length
    expected_out, expected_final = reference(arguments)
    assert_matches(out, expected_out)
    assert_matches(final, expected_final)


@pytest.mark.parametrize("state_dtype", [None, torch.float16], ids=["no-state", "fp16-state"])
def test_empty_sequence(state_dtype):
    arguments = varlen_arguments(lengths=(2, 0, 3), state_dtype=state_dtype)
    arguments["output"] = torch.full_like(arguments["v"], float("nan"))
    out, final = run(arguments)
    expected_final = torch.zeros(2, 128, 128) if state_dtype is None else arguments["initial_state"][1].float()
    assert torch.equal(final[1], expected_final)
    assert not out.isnan().any()
    assert_matches(out, reference(arguments)[0])


def test_rows_outside_the_offsets_are_not_written():
    """Offsets [0, 3, 5] over T = 8 (unvalidated): rows 5 to 7 keep what the output held."""
    arguments = varlen_arguments(lengths=(3, 2, 3))
    arguments["cu_seqlens"] = torch.tensor([0, 3, 5], dtype=torch.int32)
    arguments["initial_state"] = None
    arguments["output"] = torch.full_like(arguments["v"], float("nan"))
    out, _ = run(arguments)
    assert out.isnan()[0, 5:].all() and not out.isnan()[0, :5].any()


def test_given_output_is_returned_as_itself():
    arguments = varlen_arguments()
    arguments["output"] = torch.full_like(arguments["v"], float("nan"))
    out, final = run(arguments)
    assert out is arguments["output"]
    assert_matches(out, reference(arguments)[0])


def test_without_final_state():
    arguments = varlen_arguments(state_dtype=torch.float32)
    arguments["return_final_state"] = False
    before = arguments["initial_state"].clone()
    out, final = run(arguments)
    assert final is None and torch.equal(arguments["initial_state"], before)


# Offsets outside [0, T] are clamped to it by the kernel: no access leaves the tensors (the
# sanitizer build would stop at the first), a range that ends before it starts is empty.
OFFSETS_OUT_OF_RANGE = [
    pytest.param([-4, 2, 9], id="below-zero-and-past-the-end"),
    pytest.param([0, 2147483647, 3], id="huge-offset"),
    pytest.param([-2147483648, -5, 2], id="all-negative-then-inside"),
    pytest.param([0, 4, 1], id="decreasing"),
]


@pytest.mark.parametrize("offsets", OFFSETS_OUT_OF_RANGE)
def test_offsets_outside_the_tokens_are_clamped(offsets):
    arguments = varlen_arguments(lengths=(2, 3), state_dtype=torch.float32)  # T = 5
    arguments["cu_seqlens"] = torch.tensor(offsets, dtype=torch.int32)
    arguments["output"] = torch.full_like(arguments["v"], float("nan"))
    out, final = run(arguments)
    expected_out, expected_final = reference(arguments)
    rows = covered(arguments["cu_seqlens"], 5)
    assert_matches(out[:, rows], expected_out[:, rows])
    assert out[:, ~rows].isnan().all()
    assert_matches(final, expected_final)


def test_override_sets_the_geometry_not_the_results(quessel_env):
    """Hv 8 over 2 tokens: 1 column group from the table, 4 from the override, the same results."""
    arguments = varlen_arguments(lengths=(1, 1), Hq=1, Hv=8)
    arguments["initial_state"] = None
    out, _ = run(arguments)
    assert gpu_host_layer.launches()[0]["block"] == (32, 1, 1)
    quessel_env.setenv("QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK", "4")
    gpu_host_layer.clear_launches()
    again, _ = run(arguments)
    [launch] = gpu_host_layer.launches()
    assert launch["block"] == (32, 4, 1) and launch["grid"] == (8, 2, 4)
    assert torch.equal(out, again)

"""gdn_decode_mixed_qkv_global_state: one step per token on its pool slot, in place, against the
FP64 reference; every instance, strided pools and packed rows, tokens without a slot, the head
inference, the gate's edges and the argument checks in their order."""
import itertools
import math

import gpu_host_layer
import pytest
import torch

import quessel
from gdn_fixtures import (DECODE_ORDER, DTYPES, KERNEL_TYPE, META, assert_matches, assert_refused,
                          decode_arguments, heads_of, noncontiguous, positional, set_, with_pool)
from gdn_reference import global_state_reference

def run(arguments):
    return quessel.gdn_decode_mixed_qkv_global_state(*positional(arguments, DECODE_ORDER))




def reference(arguments):
    a = arguments
    return global_state_reference(a["mixed_qkv"], a["a"], a["b"], a["A_log"], a["dt_bias"], a["state"],
                                  a["state_indices"], a["scale"], a["l2_normalize_qk"], heads_of(a))


def check_against_reference(arguments):
    expected_out, expected_pool = reference(arguments)
    run(arguments)
    assert_matches(arguments["output"], expected_out)
    valid = [int(s) for s in arguments["state_indices"] if 0 <= int(s) < arguments["state"].shape[0]]
    untouched = [s for s in range(arguments["state"].shape[0]) if s not in valid]
    for s in valid:
        assert_matches(arguments["state"][s], expected_pool[s].double(), arguments["state"].dtype)
    for s in untouched:
        assert torch.equal(arguments["state"][s], expected_pool[s])


INSTANCES = [pytest.param(act, bias, state, id=f"{act}-dt{bias}-pool{state}")
             for act, bias, state in itertools.product(DTYPES, DTYPES, DTYPES)]


@pytest.mark.parametrize("act,bias,state", INSTANCES)
def test_every_instance_against_the_reference(act, bias, state):
    arguments = decode_arguments(tokens=2, H=1, HV=2, slots=3, indices=[2, 0], act=DTYPES[act],
                                 dt_bias_dtype=DTYPES[bias], state_dtype=DTYPES[state])
    check_against_reference(arguments)
    types = ", ".join(KERNEL_TYPE[DTYPES[x]] for x in (act, bias, state))
    [launch] = gpu_host_layer.launches()
    assert launch["kernel"] == f"quessel::gdn_decode_mixed_qkv_global_state_kernel<{types}, 128, 128, 4, 16>"


@pytest.mark.parametrize("l2", [True, False], ids=["l2-normalised", "unnormalised"])
def test_grouped_heads_with_and_without_normalisation(l2):
    arguments = decode_arguments(tokens=3, H=2, HV=4, slots=5, indices=[4, 1, 3], seed=7)
    arguments["l2_normalize_qk"] = l2
    check_against_reference(arguments)


def test_head_inference_sixteen_query_heads_over_thirty_two():
    """W = 8192 with HV = 32: H = 16, value heads 2g and 2g + 1 reading q/k head g."""
    arguments = decode_arguments(tokens=1, H=16, HV=32, slots=1, indices=[0], seed=3)
    assert arguments["mixed_qkv"].shape[1] == 8192
    check_against_reference(arguments)


def test_strided_pool_slice():
    """Every other page of a larger buffer: stride 0 is two pages; the pages between stay as they were."""
    arguments = decode_arguments(tokens=2, H=1, HV=2, slots=3, indices=[1, 2], state_dtype=torch.bfloat16)
    buffer = torch.randn(6, 2, 128, 128).to(torch.bfloat16)
    between = buffer[1::2].clone()
    buffer[::2] = arguments["state"]
    arguments["state"] = buffer[::2]
    assert arguments["state"].stride(0) == 2 * 2 * 128 * 128
    check_against_reference(arguments)
    assert torch.equal(buffer[1::2], between)


def test_mixed_qkv_as_a_column_slice():
    """Rows read at the wider buffer's stride: the same results as from a dense copy."""
    sliced = decode_arguments(tokens=3, H=1, HV=2, extra_columns=64)
    assert sliced["mixed_qkv"].stride(0) == 512 + 64
    dense = {name: value.clone() if isinstance(value, torch.Tensor) else value for name, value in sliced.items()}
    dense["mixed_qkv"] = sliced["mixed_qkv"].contiguous()
    run(sliced)
    run(dense)
    assert torch.equal(sliced["output"], dense["output"]) and torch.equal(sliced["state"], dense["state"])


@pytest.mark.parametrize("missing", [-1, 4, -2147483648, 2147483647], ids=["minus-one", "slots", "int-min", "int-max"])
def test_token_without_a_slot_gets_a_zero_row_and_touches_no_page(missing):
    arguments = decode_arguments(tokens=3, H=1, HV=2, slots=4, indices=[1, missing, 3], state_dtype=torch.float16)
    before = arguments["state"].clone()
    check_against_reference(arguments)
    assert torch.count_nonzero(arguments["output"][1]) == 0 and not arguments["output"][1].signbit().any()
    for s in (0, 2):
        assert torch.equal(arguments["state"][s].view(torch.int16), before[s].view(torch.int16))


def test_pool_without_slots():
    arguments = decode_arguments(tokens=2, H=1, HV=2, slots=0, indices=[0, -1])
    run(arguments)
    assert torch.count_nonzero(arguments["output"]) == 0


def test_l2_normalisation_of_a_zero_query_gives_a_zero_output():
    arguments = decode_arguments(tokens=1, H=1, HV=2, indices=[0])
    arguments["mixed_qkv"][:, :128] = 0
    check_against_reference(arguments)
    assert torch.count_nonzero(arguments["output"]) == 0


@pytest.mark.parametrize("x", [19.5, 20.0, 20.5, 40.0], ids=["below", "at-20-log1p", "above-identity", "far-above"])
def test_softplus_around_its_threshold(x):
    """a + dt_bias = x with A_log = log 0.05: the decay exp(-0.05 softplus(x))."""
    arguments = decode_arguments(tokens=1, H=1, HV=2, indices=[0])
    arguments["a"].fill_(x - 0.5)
    arguments["dt_bias"].fill_(0.5)
    arguments["A_log"].fill_(math.log(0.05))
    check_against_reference(arguments)


def test_decay_stays_subnormal():
    """exp(A_log) softplus large enough for a decay of about 2^-140: the decayed state keeps it."""
    arguments = decode_arguments(tokens=1, H=1, HV=2, indices=[0])
    arguments["a"].fill_(-0.5)
    arguments["dt_bias"].fill_(0.5)  # softplus(0) = log 2
    arguments["A_log"].fill_(math.log(140.0))  # g = -140 log 2: a decay of 2^-140
    arguments["b"].fill_(-200.0)  # beta 0: the step only decays the state
    arguments["state"][0] = 1.0
    run(arguments)
    page = arguments["state"][0]
    assert (page > 0).all() and (page < 2.0 ** -130).all()
    assert page.double().div(2.0 ** -140).sub(1).abs().max() < 0.01


@pytest.mark.parametrize("groups", [1, 2, 4, 8])
def test_column_groups_change_the_geometry_not_the_results(quessel_env, groups):
    base = decode_arguments(tokens=2, H=1, HV=3, slots=2, indices=[1, 0])
    baseline = {name: value.clone() if isinstance(value, torch.Tensor) else value for name, value in base.items()}
    run(baseline)
    gpu_host_layer.clear_launches()
    quessel_env.setenv("QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK", str(groups))
    run(base)
    [launch] = gpu_host_layer.launches()
    assert launch["block"] == (32, groups, 1) and launch["grid"] == (3, 2, 16 // groups)
    assert torch.equal(base["output"], baseline["output"]) and torch.equal(base["state"], baseline["state"])
    assert gpu_host_layer.stream_requests() == [True]


# ---- argument checks ---------------------------------------------------------------------------



def with_width(a, W):
    a["mixed_qkv"] = torch.zeros(a["mixed_qkv"].shape[0], W, dtype=a["mixed_qkv"].dtype)




# (id, mutation of a valid call: 2 tokens, H 1, HV 2, 4 slots, message)
DECODE_CASES = [
    ("mixed-qkv-not-on-device", set_(mixed_qkv=lambda a: a["mixed_qkv"].to(META)), "mixed_qkv must be a CUDA tensor"),
    ("mixed-qkv-rank-3", set_(mixed_qkv=lambda a: a["mixed_qkv"][None]), "mixed_qkv has wrong rank"),
    ("mixed-qkv-transposed", set_(mixed_qkv=lambda a: a["mixed_qkv"].t().contiguous().t()),
     "mixed_qkv must have dense columns"),
    ("mixed-qkv-rows-overlap", set_(mixed_qkv=lambda a: a["mixed_qkv"].as_strided((2, 512), (100, 1))),
     "mixed_qkv row stride must be >= logical width"),
    ("a-not-on-device", set_(a=lambda a: a["a"].to(META)), "a must be a CUDA tensor"),
    ("b-not-contiguous", set_(b=lambda a: noncontiguous(a["b"])), "b must be contiguous"),
    ("a-log-rank-2", set_(A_log=lambda a: a["A_log"][None]), "A_log has wrong rank"),
    ("dt-bias-rank-0", set_(dt_bias=lambda a: a["dt_bias"][0]), "dt_bias has wrong rank"),
    ("state-rank-3", set_(state=lambda a: a["state"][0]), "state has wrong rank"),
    ("state-not-on-device", set_(state=lambda a: a["state"].to(META)), "state must be a CUDA tensor"),
    ("state-indices-rank-2", set_(state_indices=lambda a: a["state_indices"][None]), "state_indices has wrong rank"),
    ("output-rank-2-before-a-dtype", set_(output=lambda a: a["output"][0], a=lambda a: a["a"].half()),
     "output has wrong rank"),
    ("output-not-contiguous", set_(output=lambda a: noncontiguous(a["output"])), "output must be contiguous"),
    ("mixed-qkv-fp64", set_(mixed_qkv=lambda a: a["mixed_qkv"].double()), "mixed_qkv must be fp16, bf16, or fp32"),
    ("a-int32", set_(a=lambda a: a["a"].int()), "a must be fp16, bf16, or fp32"),
    ("state-fp64", set_(state=lambda a: a["state"].double()), "state must be fp16, bf16, or fp32"),
    ("output-int16", set_(output=lambda a: a["output"].short()), "output must be fp16, bf16, or fp32"),
    ("a-fp16", set_(a=lambda a: a["a"].half()), "a must match mixed_qkv dtype"),
    ("b-bf16", set_(b=lambda a: a["b"].bfloat16()), "b must match mixed_qkv dtype"),
    ("output-fp16", set_(output=lambda a: a["output"].half()), "output must match mixed_qkv dtype"),
    ("a-log-fp16", set_(A_log=lambda a: a["A_log"].half()), "A_log must be float32"),
    ("dt-bias-fp64", set_(dt_bias=lambda a: a["dt_bias"].double()), "dt_bias must be fp16, bf16, or fp32"),
    ("state-indices-int64", set_(state_indices=lambda a: a["state_indices"].long()), "state_indices must be int32"),
    ("no-tokens-before-head-size", lambda a: (with_pool(a, K=64), a.update(
        mixed_qkv=a["mixed_qkv"][:0], a=a["a"][:0], b=a["b"][:0], state_indices=a["state_indices"][:0],
        output=a["output"][:0])), "decode tokens must be positive"),
    ("k-64-before-sizes", lambda a: (with_pool(a, K=64), a.update(a=a["a"][:1])),
     "SM70 Quessel decode currently supports K=V=128"),
    ("v-64", lambda a: with_pool(a, V=64), "SM70 Quessel decode currently supports K=V=128"),
    ("pool-permuted", set_(state=lambda a: a["state"].transpose(2, 3)),
     "state inner layout must be [slots,Hv,V,K] with contiguous [Hv,V,K] pages"),
    ("pool-heads-strided", set_(state=lambda a: torch.zeros(4, 4, 128, 128)[:, ::2]),
     "state inner layout must be [slots,Hv,V,K] with contiguous [Hv,V,K] pages"),
    ("a-one-token", set_(a=lambda a: a["a"][:1]), "a/b must match mixed_qkv token count"),
    ("b-three-heads", set_(b=lambda a: torch.zeros(2, 3)), "a/b must have HV columns matching state"),
    ("dt-bias-three", set_(dt_bias=lambda a: torch.zeros(3)), "A_log/dt_bias must have HV elements"),
    ("state-indices-three", set_(state_indices=torch.zeros(3, dtype=torch.int32)),
     "state_indices must have one entry per decode token"),
    ("output-three-heads", set_(output=lambda a: torch.zeros(2, 3, 128)), "output must have shape [tokens, Hv, V]"),
    ("width-8191", lambda a: (with_pool(a, HV=32), a.update(a=torch.zeros(2, 32), b=torch.zeros(2, 32),
                                                             A_log=torch.zeros(32), dt_bias=torch.zeros(32),
                                                             output=torch.zeros(2, 32, 128)), with_width(a, 8191)),
     "invalid packed mixed_qkv last dimension"),
    ("width-of-v-alone", lambda a: with_width(a, 256), "invalid packed mixed_qkv last dimension"),
    ("width-odd-rest", lambda a: with_width(a, 256 + 3), "invalid packed mixed_qkv last dimension"),
    ("width-260-rest", lambda a: with_width(a, 256 + 260), "packed Q dimension must be divisible by K"),
    ("four-heads-over-six", lambda a: (with_pool(a, HV=6), a.update(a=torch.zeros(2, 6), b=torch.zeros(2, 6),
                                                                     A_log=torch.zeros(6), dt_bias=torch.zeros(6),
                                                                     output=torch.zeros(2, 6, 128)),
                                       with_width(a, 1792)), "invalid H/HV inferred from mixed_qkv and state"),
    ("slot-stride-below-a-page", set_(state=lambda a: torch.zeros(5 * 2 * 128 * 128).as_strided(
        (4, 2, 128, 128), (2 * 128 * 128 - 128, 128 * 128, 128, 1))), "state slot stride must be >= Hv*V*K"),
    ("pool-of-one-expanded-page", set_(state=lambda a: a["state"][:1].expand(4, -1, -1, -1)),
     "state slot stride must be >= Hv*V*K"),
]




@pytest.mark.parametrize("mutate,message", [pytest.param(m, msg, id=i) for i, m, msg in DECODE_CASES])
def test_refuses(mutate, message):
    arguments = decode_arguments(tokens=2, H=1, HV=2, slots=4)
    mutate(arguments)
    assert_refused(lambda: run(arguments), message, [arguments["output"], arguments["state"]])


def test_one_slot_may_have_any_stride():
    arguments = decode_arguments(tokens=1, H=1, HV=2, slots=1, indices=[0])
    arguments["state"] = arguments["state"].as_strided(arguments["state"].shape, (128, 128 * 128, 128, 1))
    check_against_reference(arguments)


@pytest.mark.parametrize("value", ["3", "", " 4"], ids=["invalid", "empty-is-unset", "blank-then-4"])
def test_override_variable(quessel_env, value):
    arguments = decode_arguments()
    quessel_env.setenv("QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK", value)
    if value == "3":
        message = "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8"
        assert_refused(lambda: run(arguments), message, [arguments["output"], arguments["state"]])
    else:
        run(arguments)
        assert gpu_host_layer.launches()[0]["block"] == (32, 4 if value else 2, 1)


def test_too_many_tokens_is_the_launch_error():
    arguments = decode_arguments(tokens=1, H=1, HV=1, slots=0, indices=[0], act=torch.float16)
    tokens = 65536
    arguments.update(mixed_qkv=torch.zeros(tokens, 384, dtype=torch.float16),
                     a=torch.zeros(tokens, 1, dtype=torch.float16), b=torch.zeros(tokens, 1, dtype=torch.float16),
                     state_indices=torch.zeros(tokens, dtype=torch.int32),
                     output=torch.zeros(tokens, 1, 128, dtype=torch.float16), state=torch.zeros(0, 1, 128, 128))
    with pytest.raises(RuntimeError) as error:
        run(arguments)
    assert str(error.value) == "gdn_decode_mixed_qkv_global_state launch: invalid configuration argument"

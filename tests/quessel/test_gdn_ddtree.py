"""gdn_decode_mixed_qkv_ddtree_state: the walk over each sequence's draft tree against the FP64
reference walk, every instance, the clamping of root and parent columns, invalid slots, malformed
and over-long sequences, a chain equal to repeated decode steps, and the checks in their order."""
import itertools

import gpu_host_layer
import pytest
import torch

import quessel
from gdn_fixtures import (DDTREE_ORDER, DECODE_ORDER, DTYPES, KERNEL_TYPE, META, assert_matches, assert_refused,
                          coarser, ddtree_arguments, decode_arguments, heads_of, noncontiguous, positional, set_,
                          with_pool)
from gdn_reference import ddtree_reference

def run(arguments):
    return quessel.gdn_decode_mixed_qkv_ddtree_state(*positional(arguments, DDTREE_ORDER))




def tree(arguments, state_indices, parent_ids, num_accepted_tokens, cu_seqlens):
    arguments.update(state_indices=torch.tensor(state_indices, dtype=torch.int32),
                     parent_ids=torch.tensor(parent_ids, dtype=torch.int32),
                     num_accepted_tokens=torch.tensor(num_accepted_tokens, dtype=torch.int32),
                     cu_seqlens=torch.tensor(cu_seqlens, dtype=torch.int32))
    return arguments


def check_against_reference(arguments):
    a = arguments
    expected_out, expected_pool = ddtree_reference(
        a["mixed_qkv"], a["a"], a["b"], a["A_log"], a["dt_bias"], a["state"], a["state_indices"], a["parent_ids"],
        a["num_accepted_tokens"], a["cu_seqlens"], a["output"], a["scale"], a["l2_normalize_qk"], heads_of(a))
    before = a["state"].clone()
    run(arguments)
    written = ~expected_out.isnan().all(-1).all(-1)
    # Children continue from the stored states: a rounding of the pool's type that the FP64 walk
    # takes the other way shows in their rows at that type's precision.
    assert_matches(a["output"][written], expected_out[written], coarser(a["output"].dtype, a["state"].dtype))
    assert a["output"][~written].isnan().all()
    for slot in range(a["state"].shape[0]):
        if torch.equal(expected_pool[slot], before[slot]):
            assert torch.equal(a["state"][slot], before[slot]), f"slot {slot} changed"
        else:
            assert_matches(a["state"][slot], expected_pool[slot].double(), a["state"].dtype)


INSTANCES = [pytest.param(act, bias, state, id=f"{act}-dt{bias}-pool{state}")
             for act, bias, state in itertools.product(DTYPES, DTYPES, DTYPES)]


@pytest.mark.parametrize("act,bias,state", INSTANCES)
def test_every_instance_against_the_reference(act, bias, state):
    arguments = ddtree_arguments(lengths=(2, 1), C=2, H=1, HV=1, slots=4, act=DTYPES[act],
                                 dt_bias_dtype=DTYPES[bias], state_dtype=DTYPES[state])
    check_against_reference(arguments)
    types = ", ".join(KERNEL_TYPE[DTYPES[x]] for x in (act, bias, state))
    [launch] = gpu_host_layer.launches()
    assert launch["kernel"] == f"quessel::gdn_decode_mixed_qkv_ddtree_state_kernel<{types}, 128, 128, 4, 16>"
    assert launch["grid"] == (1, 2, 8) and launch["block"] == (32, 2, 1)


@pytest.mark.parametrize("pool", ["fp32", "fp16", "bf16"])
def test_branching_tree(pool):
    """Sequence 0: a root with two children, each with a child of its own (parents 0, 0, 1, 2),
    starting from its accepted slot 9; sequence 1: two siblings under a root from slot 11."""
    arguments = ddtree_arguments(lengths=(5, 3), C=5, H=2, HV=4, slots=12, state_dtype=DTYPES[pool], seed=4)
    tree(arguments,
         state_indices=[[0, 1, 2, 3, 9], [5, 6, 7, 8, 11]],
         parent_ids=[[-1, 0, 0, 1, 2], [-1, 0, 0, 0, 0]],
         num_accepted_tokens=[5, 5],
         cu_seqlens=[0, 5, 8])
    check_against_reference(arguments)


ROOT_AND_PARENT_CASES = [
    # (num_accepted_tokens of sequence 0, parent_ids row of sequence 0)
    pytest.param([0], [7, 0, 1], id="no-accepted-token-roots-at-column-0"),
    pytest.param([1], [7, 0, 1], id="one-accepted-token-roots-at-column-0"),
    pytest.param([-2147483648], [7, 0, 1], id="int-min-accepted"),
    pytest.param([9], [7, 0, 1], id="above-C-roots-at-the-last-column"),
    pytest.param([2], [0, -5, 9], id="parents-clamped-to-first-and-last-column"),
    pytest.param([2], [0, 1, 2], id="parents-are-the-nodes-themselves"),
    pytest.param([2], [0, 2147483647, -2147483648], id="extreme-parents"),
]


@pytest.mark.parametrize("accepted,parents", ROOT_AND_PARENT_CASES)
def test_root_and_parent_columns_are_clamped(accepted, parents):
    arguments = ddtree_arguments(lengths=(3,), C=3, H=1, HV=2, slots=4)
    tree(arguments, state_indices=[[0, 1, 2]], parent_ids=[parents], num_accepted_tokens=accepted,
         cu_seqlens=[0, 3])
    check_against_reference(arguments)


INVALID_SLOT_CASES = [
    # (state_indices, num_accepted_tokens) with parent_ids [0, 0, 1]
    pytest.param([[0, -1, 2]], [2], id="root-source-invalid-starts-from-zero"),
    pytest.param([[0, 7, 2]], [2], id="root-source-beyond-the-pool"),
    pytest.param([[0, -1, 2]], [1], id="middle-target-invalid-its-child-starts-from-zero"),
    pytest.param([[-1, -1, -1]], [1], id="no-valid-slot-outputs-still-written"),
]


@pytest.mark.parametrize("slots,accepted", INVALID_SLOT_CASES)
def test_invalid_source_and_target_slots(slots, accepted):
    arguments = ddtree_arguments(lengths=(3,), C=3, H=1, HV=2, slots=4)
    tree(arguments, state_indices=slots, parent_ids=[[0, 0, 1]], num_accepted_tokens=accepted, cu_seqlens=[0, 3])
    check_against_reference(arguments)


MALFORMED_SEQUENCES = [
    pytest.param([0, 2, 2, 5], id="empty-sequence"),
    pytest.param([0, 2, 5, 3], id="end-before-start"),
    pytest.param([-1, 2, 3, 5], id="negative-start"),
    pytest.param([0, 2, 4, 6], id="end-beyond-the-tokens"),
    pytest.param([0, 2147483647, 3, 5], id="huge-offset"),
    pytest.param([-2147483648, 2147483647, 3, 5], id="extreme-offsets"),
]


@pytest.mark.parametrize("offsets", MALFORMED_SEQUENCES)
def test_malformed_sequences_are_skipped_whole(offsets):
    arguments = ddtree_arguments(lengths=(2, 1, 2), C=3, H=1, HV=1, slots=9)
    arguments["cu_seqlens"] = torch.tensor(offsets, dtype=torch.int32)
    check_against_reference(arguments)


INT_MIN, INT_MAX = -(2**31), 2**31 - 1
PAIR_TOKENS = 4
OFFSET_VALUES = [("int-min", INT_MIN), ("minus-1", -1), ("0", 0), ("1", 1), ("tokens-1", PAIR_TOKENS - 1),
                 ("tokens", PAIR_TOKENS), ("tokens+1", PAIR_TOKENS + 1), ("int-max", INT_MAX)]
OFFSET_PAIRS = [pytest.param(first, end, id=f"{first_id}-to-{end_id}")
                for (first_id, first), (end_id, end) in itertools.product(OFFSET_VALUES, repeat=2)]


def bits(t):
    return t.contiguous().view(torch.uint8).clone()


@pytest.mark.parametrize("first,end", OFFSET_PAIRS)
def test_every_offset_pair(first, end):
    """One sequence over 4 rows with C = 5 and 8 slots, its offsets from every pairing of the
    extremes: a length below 1, a negative start or an end past the rows skips it, the rows and the
    whole pool unchanged to the bit, also where end - start does not fit in 32 bits (1 to INT_MIN,
    INT_MAX to INT_MIN); any other pair runs its rows as the reference walk does."""
    arguments = ddtree_arguments(lengths=(PAIR_TOKENS,), C=PAIR_TOKENS + 1, H=1, HV=1, slots=8)
    arguments["cu_seqlens"] = torch.tensor([first, end], dtype=torch.int32)
    if end - first < 1 or first < 0 or end > PAIR_TOKENS:
        output, pool = bits(arguments["output"]), bits(arguments["state"])
        run(arguments)
        assert torch.equal(bits(arguments["output"]), output)
        assert torch.equal(bits(arguments["state"]), pool)
    else:
        check_against_reference(arguments)


def test_nodes_beyond_the_columns_keep_their_rows():
    """A sequence of 4 rows over C = 2 columns: rows 2 and 3 are not processed."""
    arguments = ddtree_arguments(lengths=(4,), C=2, H=1, HV=2, slots=2)
    check_against_reference(arguments)
    assert arguments["output"][2:].isnan().all() and not arguments["output"][:2].isnan().any()


@pytest.mark.parametrize("pool", ["fp32", "fp16", "bf16"])
def test_linear_chain_equals_repeated_decode_steps(pool):
    """parent_ids[j] = j - 1 from the accepted column 0: node j reads the slot node j - 1 wrote.
    The pooled-state decode, run once per token on one slot, makes the same states and rows bit
    for bit (with a narrow pool both continue from the rounded stored state)."""
    nodes = 4
    arguments = ddtree_arguments(lengths=(nodes,), C=nodes, H=1, HV=2, slots=nodes, state_dtype=DTYPES[pool])
    tree(arguments, state_indices=[list(range(nodes))], parent_ids=[[-1, 0, 1, 2]], num_accepted_tokens=[1],
         cu_seqlens=[0, nodes])
    start = arguments["state"][0].clone()
    decode = {name: arguments[name] for name in ("a", "b", "A_log", "dt_bias", "scale", "l2_normalize_qk")}
    rows, states = [], []
    pool_one = start[None].clone()
    for t in range(nodes):
        step = dict(decode, mixed_qkv=arguments["mixed_qkv"][t : t + 1], a=arguments["a"][t : t + 1],
                    b=arguments["b"][t : t + 1], state=pool_one, state_indices=torch.zeros(1, dtype=torch.int32),
                    output=torch.empty(1, 2, 128, dtype=arguments["output"].dtype))
        quessel.gdn_decode_mixed_qkv_global_state(*positional(step, DECODE_ORDER))
        rows.append(step["output"][0])
        states.append(pool_one[0].clone())
    run(arguments)
    assert torch.equal(arguments["output"], torch.stack(rows))
    assert torch.equal(arguments["state"], torch.stack(states))


# ---- argument checks ---------------------------------------------------------------------------





def with_heads(a, HV, W):
    with_pool(a, HV=HV)
    tokens = a["a"].shape[0]
    a.update(a=torch.zeros(tokens, HV), b=torch.zeros(tokens, HV), A_log=torch.zeros(HV), dt_bias=torch.zeros(HV),
             output=torch.zeros(tokens, HV, 128), mixed_qkv=torch.zeros(tokens, W))


# (id, mutation of a valid call: 2 sequences of 3 and 2 rows, C 4, H 1, HV 2, message). The
# messages of the tree decode are its own where they differ from the pooled-state decode's.
DDTREE_CASES = [
    ("mixed-qkv-not-on-device", set_(mixed_qkv=lambda a: a["mixed_qkv"].to(META)), "mixed_qkv must be a CUDA tensor"),
    ("mixed-qkv-transposed", set_(mixed_qkv=lambda a: a["mixed_qkv"].t().contiguous().t()),
     "mixed_qkv must have dense columns"),
    ("a-rank-1", set_(a=lambda a: a["a"][0]), "a has wrong rank"),
    ("state-rank-5", set_(state=lambda a: a["state"][None]), "state has wrong rank"),
    ("state-indices-rank-1", set_(state_indices=lambda a: a["state_indices"][0]), "state_indices has wrong rank"),
    ("parent-ids-not-contiguous", set_(parent_ids=lambda a: noncontiguous(a["parent_ids"])),
     "parent_ids must be contiguous"),
    ("num-accepted-rank-2", set_(num_accepted_tokens=lambda a: a["num_accepted_tokens"][None]),
     "num_accepted_tokens has wrong rank"),
    ("cu-seqlens-not-on-device", set_(cu_seqlens=lambda a: a["cu_seqlens"].to(META)),
     "cu_seqlens must be a CUDA tensor"),
    ("output-rank-2", set_(output=lambda a: a["output"][0]), "output has wrong rank"),
    ("b-fp64", set_(b=lambda a: a["b"].double()), "b must be fp16, bf16, or fp32"),
    ("output-fp16", set_(output=lambda a: a["output"].half()), "output must match mixed_qkv dtype"),
    ("a-log-fp64", set_(A_log=lambda a: a["A_log"].double()), "A_log must be float32"),
    ("dt-bias-int32", set_(dt_bias=lambda a: a["dt_bias"].int()), "dt_bias must be fp16, bf16, or fp32"),
    ("state-indices-int64", set_(state_indices=lambda a: a["state_indices"].long()), "state_indices must be int32"),
    ("parent-ids-int64", set_(parent_ids=lambda a: a["parent_ids"].long()), "parent_ids must be int32"),
    ("num-accepted-int16", set_(num_accepted_tokens=lambda a: a["num_accepted_tokens"].short()),
     "num_accepted_tokens must be int32"),
    ("cu-seqlens-int64", set_(cu_seqlens=lambda a: a["cu_seqlens"].long()), "cu_seqlens must be int32"),
    ("no-tokens", set_(mixed_qkv=lambda a: a["mixed_qkv"][:0], state_indices=torch.zeros(0, 4, dtype=torch.int32)),
     "decode tokens must be positive"),
    ("no-sequences", set_(state_indices=torch.zeros(0, 4, dtype=torch.int32)),
     "state_indices must have at least one row"),
    ("no-columns", set_(state_indices=torch.zeros(2, 0, dtype=torch.int32)),
     "state_indices must have at least one state token column"),
    ("k-64", lambda a: with_pool(a, K=64), "SM70 Quessel DDTree decode currently supports K=V=128"),
    ("pool-permuted", set_(state=lambda a: a["state"].transpose(2, 3)),
     "state inner layout must be [slots,Hv,V,K] with contiguous [Hv,V,K] pages"),
    ("parent-ids-other-shape", set_(parent_ids=torch.zeros(2, 3, dtype=torch.int32)),
     "parent_ids must match state_indices shape"),
    ("num-accepted-three", set_(num_accepted_tokens=torch.zeros(3, dtype=torch.int32)),
     "num_accepted_tokens must have one entry per sequence"),
    ("cu-seqlens-short", set_(cu_seqlens=torch.zeros(2, dtype=torch.int32)), "cu_seqlens must have N + 1 entries"),
    ("a-other-tokens", set_(a=lambda a: a["a"][:2]), "a/b must match mixed_qkv token count"),
    ("b-other-heads", set_(b=lambda a: torch.zeros(5, 3)), "a/b must have HV columns matching state"),
    ("a-log-other-heads", set_(A_log=torch.zeros(3)), "A_log/dt_bias must have HV elements"),
    ("output-other-tokens", set_(output=lambda a: a["output"][:4]), "output must have shape [tokens, Hv, V]"),
    ("width-of-v-alone", lambda a: a.update(mixed_qkv=torch.zeros(5, 256)), "mixed_qkv width must be q + k + v"),
    ("width-odd", lambda a: a.update(mixed_qkv=torch.zeros(5, 257)), "mixed_qkv width must be q + k + v"),
    ("width-260-rest", lambda a: a.update(mixed_qkv=torch.zeros(5, 516)), "q/k packed width must be divisible by K"),
    ("four-heads-over-six", lambda a: with_heads(a, 6, 1792), "Hv must be divisible by Hq"),
    ("slot-stride-below-a-page", set_(state=lambda a: torch.zeros(13 * 2 * 128 * 128).as_strided(
        (12, 2, 128, 128), (128, 128 * 128, 128, 1))), "state slot stride must be >= Hv*V*K"),
]


@pytest.mark.parametrize("mutate,message", [pytest.param(m, msg, id=i) for i, m, msg in DDTREE_CASES])
def test_refuses(mutate, message):
    arguments = ddtree_arguments(lengths=(3, 2), C=4, H=1, HV=2, slots=12)
    mutate(arguments)
    assert_refused(lambda: run(arguments), message, [arguments["output"], arguments["state"]])


# ---- the tree decode's own override ------------------------------------------------------------

DDTREE_VARIABLE = "QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK"
GENERAL_VARIABLE = "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK"


@pytest.mark.parametrize("ddtree,general,groups", [
    pytest.param("2", "3", 2, id="tree-variable-decides-over-an-invalid-general-one"),
    pytest.param("8", "4", 8, id="tree-variable-decides-over-a-valid-general-one"),
    pytest.param("", "4", 4, id="empty-tree-variable-falls-back-to-the-general-one"),
    pytest.param(None, "1", 1, id="general-variable-alone"),
    pytest.param(None, None, 2, id="tuning-table"),
])
def test_column_groups_of_the_tree_decode(quessel_env, ddtree, general, groups):
    for name, value in ((DDTREE_VARIABLE, ddtree), (GENERAL_VARIABLE, general)):
        if value is not None:
            quessel_env.setenv(name, value)
    run(ddtree_arguments())
    [launch] = gpu_host_layer.launches()
    assert launch["block"] == (32, groups, 1) and launch["grid"][2] == 16 // groups


@pytest.mark.parametrize("ddtree,general,message", [
    ("5", "2", "QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8"),
    (None, "0x4", "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8"),
], ids=["invalid-tree-variable", "invalid-general-variable-without-tree-variable"])
def test_invalid_override_of_the_tree_decode(quessel_env, ddtree, general, message):
    if ddtree is not None:
        quessel_env.setenv(DDTREE_VARIABLE, ddtree)
    quessel_env.setenv(GENERAL_VARIABLE, general)
    with pytest.raises(RuntimeError) as error:
        run(ddtree_arguments())
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


def test_the_tree_variable_leaves_the_other_operators_alone(quessel_env):
    quessel_env.setenv(DDTREE_VARIABLE, "8")
    quessel.gdn_decode_mixed_qkv_global_state(*positional(decode_arguments(), DECODE_ORDER))
    assert gpu_host_layer.launches()[0]["block"] == (32, 2, 1)
    quessel_env.setenv(DDTREE_VARIABLE, "5")
    quessel.gdn_decode_mixed_qkv_global_state(*positional(decode_arguments(), DECODE_ORDER))
    assert quessel.resolve_column_groups_per_block(1, 1, 2) == 2


def test_too_many_sequences_is_the_launch_error():
    arguments = ddtree_arguments(lengths=(1,), C=1, H=1, HV=1, slots=0)
    N = 65536
    arguments.update(state_indices=torch.zeros(N, 1, dtype=torch.int32),
                     parent_ids=torch.zeros(N, 1, dtype=torch.int32), num_accepted_tokens=torch.zeros(N, dtype=torch.int32),
                     cu_seqlens=torch.zeros(N + 1, dtype=torch.int32), state=torch.zeros(0, 1, 128, 128))
    with pytest.raises(RuntimeError) as error:
        run(arguments)
    assert str(error.value) == "gdn_decode_mixed_qkv_ddtree_state launch: invalid configuration argument"

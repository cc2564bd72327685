"""The argument checks of gdn_forward and gdn_forward_vlk_varlen: each refusal's exact message, in
the operators' order (a row breaks two rules where the order matters), nothing launched and no
tensor of the caller changed; and the launch errors the runtime reports."""
import gpu_host_layer
import pytest
import torch

import quessel
from gdn_fixtures import (FORWARD_ORDER, META, VARLEN_ORDER, assert_refused, forward_arguments,
                          noncontiguous, positional, varlen_arguments)



def resized(t, dim, size):
    shape = list(t.shape)
    shape[dim] = size
    return torch.zeros(shape, dtype=t.dtype)


def set_heads(a, Hq=None, Hv=None, K=None, V=None):
    """Rebuilds q, k (Hq, K) and v, gate, beta (Hv, V) with new head counts or sizes."""
    q = a["q"]
    B, T = q.shape[:2]
    Hq = q.shape[2] if Hq is None else Hq
    K = q.shape[3] if K is None else K
    Hv = a["v"].shape[2] if Hv is None else Hv
    V = a["v"].shape[3] if V is None else V
    a["q"] = torch.zeros(B, T, Hq, K, dtype=q.dtype)
    a["k"] = torch.zeros(B, T, Hq, K, dtype=q.dtype)
    a["v"] = torch.zeros(B, T, Hv, V, dtype=q.dtype)
    a["gate"] = torch.zeros(B, T, Hv, dtype=a["gate"].dtype)
    a["beta"] = torch.zeros(B, T, Hv, dtype=a["beta"].dtype)


def both(update):
    """A mutation that applies `update` (a dict of new values) in place."""
    return lambda a: a.update(update(a))


# (id, mutation of a valid call, message). Checks shared by both operators.
COMMON_CASES = [
    ("q-not-on-device", both(lambda a: {"q": a["q"].to(META)}), "q must be a CUDA tensor"),
    ("q-off-device-and-wrong-rank", both(lambda a: {"q": a["q"][0].to(META)}), "q must be a CUDA tensor"),
    ("q-not-contiguous", both(lambda a: {"q": noncontiguous(a["q"])}), "q must be contiguous"),
    ("q-not-contiguous-and-wrong-rank", both(lambda a: {"q": noncontiguous(a["q"][0])}), "q must be contiguous"),
    ("q-rank-3", both(lambda a: {"q": a["q"][0]}), "q has wrong rank"),
    ("k-not-on-device", both(lambda a: {"k": a["k"].to(META)}), "k must be a CUDA tensor"),
    ("v-rank-5", both(lambda a: {"v": a["v"][None]}), "v has wrong rank"),
    ("gate-rank-4", both(lambda a: {"gate": a["gate"][..., None]}), "gate has wrong rank"),
    ("gate-not-contiguous", both(lambda a: {"gate": noncontiguous(a["gate"])}), "gate must be contiguous"),
    ("beta-rank-4-before-q-dtype", both(lambda a: {"beta": a["beta"][..., None], "q": a["q"].double()}),
     "beta has wrong rank"),
    ("q-fp64", both(lambda a: {"q": a["q"].double()}), "q must be fp16, bf16, or fp32"),
    ("q-int32", both(lambda a: {"q": a["q"].int()}), "q must be fp16, bf16, or fp32"),
    ("k-bf16-before-gate-fp64", both(lambda a: {"q": a["q"].half(), "k": a["k"].bfloat16(), "v": a["v"].half(),
                                               "gate": a["gate"].double()}), "k must match q dtype"),
    ("v-fp16", both(lambda a: {"v": a["v"].half()}), "v must match q dtype"),
    ("gate-fp64", both(lambda a: {"gate": a["gate"].double()}), "gate must be fp16, bf16, or fp32"),
    ("gate-int32", both(lambda a: {"gate": a["gate"].int()}), "gate must be fp16, bf16, or fp32"),
    ("beta-int64", both(lambda a: {"beta": a["beta"].long()}), "beta must be fp16, bf16, or fp32"),
    ("k-longer", both(lambda a: {"k": resized(a["k"], 1, a["k"].shape[1] + 1)}), "q and k must have the same shape"),
    ("q-and-k-of-other-heads", both(lambda a: {"k": resized(a["k"], 2, 2)}), "q and k must have the same shape"),
    ("beta-other-heads", both(lambda a: {"beta": resized(a["beta"], 2, 3)}), "beta must have the same shape as gate"),
    ("no-query-heads", lambda a: set_heads(a, Hq=0), "Hq must be positive"),
    ("hv-not-multiple", lambda a: set_heads(a, Hq=3, Hv=8), "Hv must be divisible by Hq"),
    ("k-64", lambda a: set_heads(a, K=64), "SM70 Quessel backend currently supports K=V=128"),
    ("v-64-before-initial-state", lambda a: (set_heads(a, V=64), a.update(initial_state=a["q"].to(META))),
     "SM70 Quessel backend currently supports K=V=128"),
    ("initial-state-not-on-device", both(lambda a: {"initial_state": a["initial_state"].to(META)}),
     "initial_state must be a CUDA tensor"),
    ("initial-state-not-contiguous", both(lambda a: {"initial_state": noncontiguous(a["initial_state"])}),
     "initial_state must be contiguous"),
    ("initial-state-rank-3", both(lambda a: {"initial_state": a["initial_state"][0]}),
     "initial_state has wrong rank"),
    ("initial-state-fp64", both(lambda a: {"initial_state": a["initial_state"].double()}),
     "initial_state must be fp16, bf16, or fp32"),
]

DENSE_CASES = [
    ("v-other-batch", both(lambda a: {"v": resized(a["v"], 0, 3)}), "v must have shape [B, T, Hv, V] matching q/k"),
    ("v-other-length", both(lambda a: {"v": resized(a["v"], 1, 5)}), "v must have shape [B, T, Hv, V] matching q/k"),
    ("gate-longer", both(lambda a: {"gate": resized(a["gate"], 1, 4)}), "gate must have shape [B, T, Hv]"),
    ("gate-other-heads", both(lambda a: {"gate": resized(a["gate"], 2, 3)}), "gate must have shape [B, T, Hv]"),
    ("initial-state-v-64", both(lambda a: {"initial_state": resized(a["initial_state"], 3, 64)}),
     "initial_state must have shape [B, Hv, K, V]"),
]

VARLEN_CASES = [
    ("cu-seqlens-not-on-device", both(lambda a: {"cu_seqlens": a["cu_seqlens"].to(META)}),
     "cu_seqlens must be a CUDA tensor"),
    ("cu-seqlens-rank-2", both(lambda a: {"cu_seqlens": a["cu_seqlens"][None]}), "cu_seqlens has wrong rank"),
    ("cu-seqlens-rank-before-q-dtype", both(lambda a: {"cu_seqlens": a["cu_seqlens"][None], "q": a["q"].double()}),
     "cu_seqlens has wrong rank"),
    ("beta-fp64-before-cu-seqlens-int64", both(lambda a: {"beta": a["beta"].double(),
                                                          "cu_seqlens": a["cu_seqlens"].long()}),
     "beta must be fp16, bf16, or fp32"),
    ("cu-seqlens-int64-before-shapes", both(lambda a: {"cu_seqlens": a["cu_seqlens"].long(),
                                                       "k": resized(a["k"], 1, 9)}), "cu_seqlens must be int32"),
    ("starts-at-1-before-shapes", both(lambda a: {"validate_cu_seqlens": True,
                                                  "cu_seqlens": torch.tensor([1, 2, 5], dtype=torch.int32),
                                                  "k": resized(a["k"], 1, 9)}), "cu_seqlens must start at 0"),
    ("ends-early-before-batch", lambda a: (set_batch(a, 2), a.update(
        validate_cu_seqlens=True, cu_seqlens=torch.tensor([0, 2, 4], dtype=torch.int32))),
     "cu_seqlens must end at the flattened token count"),
    ("batch-2", lambda a: set_batch(a, 2), "gdn_forward_vlk_varlen expects flattened q/k/v with batch=1"),
    ("no-sequence", both(lambda a: {"cu_seqlens": torch.tensor([0], dtype=torch.int32)}),
     "cu_seqlens must contain at least one sequence"),
    ("no-offsets-unvalidated", both(lambda a: {"cu_seqlens": torch.zeros(0, dtype=torch.int32)}),
     "cu_seqlens must contain at least one sequence"),
    ("v-other-batch", both(lambda a: {"v": resized(a["v"], 0, 2)}), "v must have shape [1, T, Hv, V] matching q/k"),
    ("v-other-length", both(lambda a: {"v": resized(a["v"], 1, 4)}), "v must have shape [1, T, Hv, V] matching q/k"),
    ("gate-other-batch", both(lambda a: {"gate": resized(a["gate"], 0, 2)}), "gate must have shape [1, T, Hv]"),
    ("initial-state-k-64", both(lambda a: {"initial_state": resized(a["initial_state"], 3, 64)}),
     "initial_state must have shape [N, Hv, V, K]"),
    ("initial-state-one-sequence-short", both(lambda a: {"initial_state": resized(a["initial_state"], 0, 1)}),
     "initial_state must have shape [N, Hv, V, K]"),
    ("output-not-on-device", both(lambda a: {"output": a["v"].to(META)}), "output must be a CUDA tensor"),
    ("output-not-contiguous", both(lambda a: {"output": noncontiguous(a["v"])}), "output must be contiguous"),
    ("output-rank-3", both(lambda a: {"output": a["v"][0].clone()}), "output has wrong rank"),
    ("output-fp32-for-fp16", both(lambda a: {"q": a["q"].half(), "k": a["k"].half(), "v": a["v"].half(),
                                             "output": torch.zeros_like(a["v"])}), "output must match v dtype"),
    ("output-longer", both(lambda a: {"output": resized(a["v"], 1, 6)}), "output must have shape [1, T, Hv, V]"),
]


def set_batch(a, batch):
    for name in ("q", "k"):
        a[name] = torch.zeros(batch, *a[name].shape[1:], dtype=a[name].dtype)


def case_params(cases):
    return [pytest.param(mutate, message, id=name) for name, mutate, message in cases]




@pytest.mark.parametrize("mutate,message", case_params(COMMON_CASES + DENSE_CASES))
def test_gdn_forward_refuses(mutate, message):
    arguments = forward_arguments(B=2, T=3, Hq=1, Hv=2, state_dtype=torch.float32)
    mutate(arguments)
    assert_refused(lambda: quessel.gdn_forward(*positional(arguments, FORWARD_ORDER)), message)


@pytest.mark.parametrize("mutate,message", case_params(COMMON_CASES + VARLEN_CASES))
def test_gdn_forward_vlk_varlen_refuses(mutate, message):
    arguments = varlen_arguments(lengths=(2, 3), Hq=1, Hv=2, state_dtype=torch.float32)
    arguments["output"] = torch.full_like(arguments["v"], float("nan"))
    mutate(arguments)
    assert_refused(lambda: quessel.gdn_forward_vlk_varlen(*positional(arguments, VARLEN_ORDER)), message,
                   [arguments["output"]])


def test_varlen_validation_of_empty_offsets_is_the_tensor_library_index_error():
    arguments = varlen_arguments()
    arguments.update(cu_seqlens=torch.zeros(0, dtype=torch.int32), validate_cu_seqlens=True)
    with pytest.raises(IndexError):
        quessel.gdn_forward_vlk_varlen(*positional(arguments, VARLEN_ORDER))


def test_varlen_validation_of_a_single_zero_offset_passes_both_reads():
    arguments = varlen_arguments()
    for name in ("q", "k", "v", "gate", "beta"):
        arguments[name] = arguments[name][:, :0].contiguous()
    arguments.update(cu_seqlens=torch.zeros(1, dtype=torch.int32), validate_cu_seqlens=True, initial_state=None)
    assert_refused(lambda: quessel.gdn_forward_vlk_varlen(*positional(arguments, VARLEN_ORDER)),
                   "cu_seqlens must contain at least one sequence")


def test_validated_offsets_are_accepted():
    arguments = varlen_arguments(lengths=(2, 3))
    arguments["validate_cu_seqlens"] = True
    out, _ = quessel.gdn_forward_vlk_varlen(*positional(arguments, VARLEN_ORDER))
    assert not out.isnan().any()


# ---- the column-group variable: read after every argument check --------------------------------

@pytest.mark.parametrize("value", ["3", "0", "-2", "x4", "0x4", "16"])
def test_invalid_override_raises_after_the_checks(quessel_env, value):
    quessel_env.setenv("QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK", value)
    message = "QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK must be one of 1, 2, 4, 8"
    dense = forward_arguments()
    assert_refused(lambda: quessel.gdn_forward(*positional(dense, FORWARD_ORDER)), message)
    varlen = varlen_arguments()
    assert_refused(lambda: quessel.gdn_forward_vlk_varlen(*positional(varlen, VARLEN_ORDER)), message)
    # An argument error still comes first.
    dense["q"] = dense["q"].double()
    assert_refused(lambda: quessel.gdn_forward(*positional(dense, FORWARD_ORDER)), "q must be fp16, bf16, or fp32")


# ---- launches the runtime refuses -----------------------------------------------------------------

def empty_rows(arguments, dim, size):
    for name in ("q", "k", "v", "gate", "beta"):
        arguments[name] = resized(arguments[name], dim, size)


@pytest.mark.parametrize("case", ["no-sequences", "no-value-heads", "65536-sequences"])
def test_gdn_forward_launch_errors(case):
    arguments = forward_arguments(B=1, T=2, Hq=1, Hv=1)
    arguments.update(initial_state=None, return_final_state=False)  # no 4 GB state for 65536 sequences
    if case == "no-sequences":
        empty_rows(arguments, 0, 0)
    elif case == "no-value-heads":
        for name in ("v", "gate", "beta"):
            arguments[name] = resized(arguments[name], 2, 0)
    else:
        empty_rows(arguments, 0, 65536)
        empty_rows(arguments, 1, 0)
    with pytest.raises(RuntimeError) as error:
        quessel.gdn_forward(*positional(arguments, FORWARD_ORDER))
    assert str(error.value) == "gdn_forward launch: invalid configuration argument"
    assert gpu_host_layer.peek_last_error() == 0


def test_gdn_forward_vlk_varlen_launch_error_without_value_heads():
    arguments = varlen_arguments(lengths=(2, 1))
    arguments["initial_state"] = None
    for name in ("v", "gate", "beta"):
        arguments[name] = resized(arguments[name], 2, 0)
    with pytest.raises(RuntimeError) as error:
        quessel.gdn_forward_vlk_varlen(*positional(arguments, VARLEN_ORDER))
    assert str(error.value) == "gdn_forward_vlk_varlen launch: invalid configuration argument"

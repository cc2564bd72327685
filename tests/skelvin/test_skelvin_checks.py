"""skelvin.forward and _forward_prevalidated: every check message word for word in the order the
checks run, the value checks that only forward makes (after the argument checks, before anything is
allocated or launched), and the limits."""
import math

import pytest
import torch

import gpu_host_layer
import skelvin
from velk_arguments import both, capability, meta, replace, strided
from velk_reference import TILE, random_operands

Q_MESSAGE = "SM70 sparse attention requires contiguous FP16 [B,64*N,H,128]"
QKV_MESSAGE = "SM70 sparse Q/K/V must share shape, device, dtype and layout"
GRAD_MESSAGE = "SM70 sparse attention is inference-only"
SCALE_MESSAGE = "SM70 sparse attention scale must be finite and positive"
LIMITS_MESSAGE = "SM70 sparse attention shape exceeds index limits"
MAP_MESSAGE = "SM70 sparse attention block map must be bool [B,H,N,N]"
SIZES_MESSAGE = "SM70 sparse attention block sizes must be int32 [N]"
SM70_MESSAGE = "SM70 sparse attention requires SM70"
VALUES_MESSAGE = "SM70 sparse attention block sizes must be in [1,64]"
SELECTION_MESSAGE = "SM70 sparse attention requires a selected key for every query block"


def valid_call():
    """q, k, v [1, 128, 2, 128] (two tiles), every key tile selected, full tiles."""
    q, k, v = random_operands(1, 2 * TILE, 2 * TILE, 2, seed=1)
    return {"q": q, "k": k, "v": v, "block_map": torch.ones(1, 2, 2, 2, dtype=torch.bool),
            "block_sizes": torch.full((2,), TILE, dtype=torch.int32), "scale": 0.1}


def halves(*shape):
    return torch.zeros(*shape, dtype=torch.float16)


def unused_storage(*shape):
    """A tensor that is never read: its memory is reserved but not touched."""
    fill = torch.utils.deterministic.fill_uninitialized_memory
    torch.utils.deterministic.fill_uninitialized_memory = False
    try:
        return torch.empty(*shape, dtype=torch.float16)
    finally:
        torch.utils.deterministic.fill_uninitialized_memory = fill


def sizes_with(*values):
    return replace(block_sizes=torch.tensor(values, dtype=torch.int32))


def batch_heads_65536(args):
    q = unused_storage(1, TILE, 65536, 128)
    args.update(q=q, k=q, v=q)


def map_row_empty(args):
    block_map = args["block_map"].clone()
    block_map[0, 1, 1] = False
    args["block_map"] = block_map


# (id, mutation of a valid call, message), in the order the checks run; rows with two faults show
# that the earlier check wins.
ARGUMENT_CHECKS = [
    ("q-not-on-device", replace(q=meta), Q_MESSAGE),
    ("q-three-dims", replace(q=halves(128, 2, 128)), Q_MESSAGE),
    ("q-fp32", replace(q=lambda t: t.float()), Q_MESSAGE),
    ("q-not-contiguous", replace(q=strided), Q_MESSAGE),
    ("q-empty-batch", replace(q=halves(0, 128, 2, 128)), Q_MESSAGE),
    ("q-empty-sequence", replace(q=halves(1, 0, 2, 128)), Q_MESSAGE),
    ("q-sequence-not-whole-tiles", replace(q=halves(1, 100, 2, 128)), Q_MESSAGE),
    ("q-no-heads", replace(q=halves(1, 128, 0, 128)), Q_MESSAGE),
    ("q-head-dim-64", replace(q=halves(1, 128, 2, 64)), Q_MESSAGE),
    ("q-and-k-wrong", replace(q=halves(1, 128, 2, 64), k=meta), Q_MESSAGE),
    ("k-not-on-device", replace(k=meta), QKV_MESSAGE),
    ("k-other-shape", replace(k=halves(1, 192, 2, 128)), QKV_MESSAGE),
    ("k-fp32", replace(k=lambda t: t.float()), QKV_MESSAGE),
    ("k-not-contiguous", replace(k=strided), QKV_MESSAGE),
    ("v-not-on-device", replace(v=meta), QKV_MESSAGE),
    ("v-other-shape", replace(v=halves(2, 128, 2, 128)), QKV_MESSAGE),
    ("v-bf16", replace(v=lambda t: t.bfloat16()), QKV_MESSAGE),
    ("v-not-contiguous-and-grad", replace(v=strided, q=lambda t: t.clone().requires_grad_()), QKV_MESSAGE),
    ("q-requires-grad", replace(q=lambda t: t.clone().requires_grad_()), GRAD_MESSAGE),
    ("v-requires-grad", replace(v=lambda t: t.clone().requires_grad_()), GRAD_MESSAGE),
    ("grad-and-scale", replace(k=lambda t: t.clone().requires_grad_(), scale=math.nan), GRAD_MESSAGE),
    ("scale-zero", replace(scale=0.0), SCALE_MESSAGE),
    ("scale-negative", replace(scale=-1.0), SCALE_MESSAGE),
    ("scale-nan", replace(scale=math.nan), SCALE_MESSAGE),
    ("scale-inf", replace(scale=-math.inf), SCALE_MESSAGE),
    ("scale-above-fp32-max", replace(scale=3.5e38), SCALE_MESSAGE),
    ("batch-heads-65536", batch_heads_65536, LIMITS_MESSAGE),
    ("map-uint8", replace(block_map=lambda t: t.to(torch.uint8)), MAP_MESSAGE),
    ("map-extra-column", replace(block_map=torch.ones(1, 2, 2, 3, dtype=torch.bool)), MAP_MESSAGE),
    ("map-other-heads", replace(block_map=torch.ones(1, 1, 2, 2, dtype=torch.bool)), MAP_MESSAGE),
    ("map-three-dims", replace(block_map=torch.ones(2, 2, 2, dtype=torch.bool)), MAP_MESSAGE),
    ("map-not-contiguous", replace(block_map=torch.ones(1, 2, 2, 4, dtype=torch.bool)[..., ::2]), MAP_MESSAGE),
    ("map-not-on-device", replace(block_map=meta), MAP_MESSAGE),
    ("map-and-sizes", replace(block_map=lambda t: t.int(), block_sizes=lambda t: t.long()), MAP_MESSAGE),
    ("sizes-int64", replace(block_sizes=lambda t: t.long()), SIZES_MESSAGE),
    ("sizes-one-more", sizes_with(64, 64, 64), SIZES_MESSAGE),
    ("sizes-two-dims", replace(block_sizes=lambda t: t.view(1, 2)), SIZES_MESSAGE),
    ("sizes-not-contiguous", replace(block_sizes=torch.full((4,), 64, dtype=torch.int32)[::2]), SIZES_MESSAGE),
    ("sizes-not-on-device", replace(block_sizes=meta), SIZES_MESSAGE),
    ("capability-7.5", capability(7, 5), SM70_MESSAGE),
    ("capability-8.0", capability(8, 0), SM70_MESSAGE),
]


def call(operator, args):
    return getattr(skelvin, operator)(args["q"], args["k"], args["v"], args["block_map"], args["block_sizes"],
                                      args["scale"])


def expect_refusal(operator, args, message):
    with pytest.raises(RuntimeError) as error:
        call(operator, args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("operator", ["forward", "_forward_prevalidated"])
@pytest.mark.parametrize("mutate,message", [c[1:] for c in ARGUMENT_CHECKS], ids=[c[0] for c in ARGUMENT_CHECKS])
def test_argument_refusal(operator, mutate, message):
    args = valid_call()
    mutate(args)
    expect_refusal(operator, args, message)


# (id, mutation, message): the value checks, which only forward makes.
VALUE_CHECKS = [
    ("size-0", sizes_with(64, 0), VALUES_MESSAGE),
    ("size-negative", sizes_with(-1, 64), VALUES_MESSAGE),
    ("size-65", sizes_with(65, 64), VALUES_MESSAGE),
    ("empty-map-row", map_row_empty, SELECTION_MESSAGE),
    ("size-and-empty-row", both(sizes_with(0, 64), map_row_empty), VALUES_MESSAGE),
    ("capability-before-values", both(capability(7, 5), sizes_with(0, 64)), SM70_MESSAGE),
]


@pytest.mark.parametrize("mutate,message", [c[1:] for c in VALUE_CHECKS], ids=[c[0] for c in VALUE_CHECKS])
def test_value_refusal_of_forward(mutate, message):
    args = valid_call()
    mutate(args)
    expect_refusal("forward", args, message)


@pytest.mark.parametrize("mutate", [c[1] for c in VALUE_CHECKS[:5]], ids=[c[0] for c in VALUE_CHECKS[:5]])
def test_prevalidated_makes_no_value_checks(mutate):
    args = valid_call()
    mutate(args)
    gpu_host_layer.set_block_filter([])
    call("_forward_prevalidated", args)
    assert [r["kernel"].split("::")[-1] for r in gpu_host_layer.launches()] == ["pack_block_map", "sparse_attention"]


@pytest.mark.parametrize("operator", ["forward", "_forward_prevalidated"])
def test_scale_fp32_max_and_one_tile_are_accepted(operator):
    args = valid_call()
    args.update(q=args["q"][:, :TILE].contiguous(), k=args["k"][:, :TILE].contiguous(),
                v=args["v"][:, :TILE].contiguous(), block_map=torch.ones(1, 2, 1, 1, dtype=torch.bool),
                block_sizes=torch.tensor([1], dtype=torch.int32), scale=3.4028234663852886e38)
    out = call(operator, args)
    assert out.shape == args["q"].shape

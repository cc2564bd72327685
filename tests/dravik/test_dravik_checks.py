"""dravik.forward's argument checks: every message word for word, in the order the checks run, the
values at the edges of what is accepted, and nothing allocated or launched on a refusal."""
import math

import pytest
import torch

import dravik
import gpu_host_layer
from velk_arguments import both, capability, meta, replace
from velk_reference import random_operands

FP32_MAX = 3.4028234663852886e38


def valid_call():
    q, k, v = random_operands(1, 5, 7, 2, seed=1)
    return {"q": q, "k": k, "v": v, "scale": 0.1, "key_tile": 0, "query_tile": 64}


def call(args):
    return dravik.forward(args["q"], args["k"], args["v"], args["scale"], key_tile=args["key_tile"],
                          query_tile=args["query_tile"])


def sizes(*shape):
    return torch.zeros(*shape, dtype=torch.float16)


def requiring_grad(t):
    return t.clone().requires_grad_()




Q_MESSAGE = "Velk Tavrin requires CUDA FP16 BSND tensors"
DEVICE_MESSAGE = "Velk Q/K/V must share device and FP16 dtype"
SHAPE_MESSAGE = "Velk Tavrin requires non-empty D128 MHA"
SCALE_MESSAGE = "Velk attention scale must be finite and positive"
GRAD_MESSAGE = "Velk Tavrin is an inference-only operator"
KEY_TILE_MESSAGE = "Velk attention key tile must be 0, 64 or 128"
QUERY_TILE_MESSAGE = "Velk attention query tile must be 64 or 128"
SM70_MESSAGE = "Velk Tavrin requires SM70"
LIMITS_MESSAGE = "Velk attention shape exceeds kernel index limits"

# (id, mutation of a valid call [q 1x5x2x128, k and v 1x7x2x128], message), in the order the checks run;
# rows with two faults show that the earlier check wins.
CHECKS = [
    ("q-not-on-device", replace(q=meta), Q_MESSAGE),
    ("q-three-dims", replace(q=sizes(5, 2, 128)), Q_MESSAGE),
    ("q-fp32", replace(q=lambda t: t.float()), Q_MESSAGE),
    ("q-fp32-and-k-elsewhere", replace(q=lambda t: t.float(), k=meta), Q_MESSAGE),
    ("k-not-on-device", replace(k=meta), DEVICE_MESSAGE),
    ("v-not-on-device", replace(v=meta), DEVICE_MESSAGE),
    ("k-fp32", replace(k=lambda t: t.float()), DEVICE_MESSAGE),
    ("v-bf16", replace(v=lambda t: t.bfloat16()), DEVICE_MESSAGE),
    ("v-elsewhere-and-wrong-shape", replace(v=lambda t: meta(sizes(1, 3, 2, 64))), DEVICE_MESSAGE),
    ("q-empty-batch", replace(q=sizes(0, 5, 2, 128)), SHAPE_MESSAGE),
    ("q-empty-sequence", replace(q=sizes(1, 0, 2, 128)), SHAPE_MESSAGE),
    ("q-no-heads", replace(q=sizes(1, 5, 0, 128)), SHAPE_MESSAGE),
    ("q-head-dim-64", replace(q=sizes(1, 5, 2, 64)), SHAPE_MESSAGE),
    ("k-three-dims", replace(k=sizes(7, 2, 128), v=sizes(7, 2, 128)), SHAPE_MESSAGE),
    ("k-empty-sequence", replace(k=sizes(1, 0, 2, 128), v=sizes(1, 0, 2, 128)), SHAPE_MESSAGE),
    ("k-other-batch", replace(k=sizes(2, 7, 2, 128), v=sizes(2, 7, 2, 128)), SHAPE_MESSAGE),
    ("k-grouped-heads", replace(k=sizes(1, 7, 1, 128), v=sizes(1, 7, 1, 128)), SHAPE_MESSAGE),
    ("k-head-dim-64", replace(k=sizes(1, 7, 2, 64), v=sizes(1, 7, 2, 64)), SHAPE_MESSAGE),
    ("v-other-length", replace(v=sizes(1, 8, 2, 128)), SHAPE_MESSAGE),
    ("v-extra-dim", replace(v=sizes(1, 7, 2, 128, 1)), SHAPE_MESSAGE),
    ("shape-and-scale", replace(q=sizes(1, 5, 2, 64), scale=0.0), SHAPE_MESSAGE),
    ("scale-zero", replace(scale=0.0), SCALE_MESSAGE),
    ("scale-negative", replace(scale=-0.1), SCALE_MESSAGE),
    ("scale-nan", replace(scale=math.nan), SCALE_MESSAGE),
    ("scale-inf", replace(scale=math.inf), SCALE_MESSAGE),
    ("scale-above-fp32-max", replace(scale=3.5e38), SCALE_MESSAGE),
    ("scale-and-grad", replace(scale=-1.0, q=requiring_grad), SCALE_MESSAGE),
    ("q-requires-grad", replace(q=requiring_grad), GRAD_MESSAGE),
    ("k-requires-grad", replace(k=requiring_grad), GRAD_MESSAGE),
    ("v-requires-grad", replace(v=requiring_grad), GRAD_MESSAGE),
    ("grad-and-key-tile", replace(v=requiring_grad, key_tile=32), GRAD_MESSAGE),
    ("key-tile-32", replace(key_tile=32), KEY_TILE_MESSAGE),
    ("key-tile-256", replace(key_tile=256), KEY_TILE_MESSAGE),
    ("key-tile-negative", replace(key_tile=-64), KEY_TILE_MESSAGE),
    ("key-tile-and-query-tile", replace(key_tile=1, query_tile=1), KEY_TILE_MESSAGE),
    ("query-tile-0", replace(query_tile=0), QUERY_TILE_MESSAGE),
    ("query-tile-32", replace(query_tile=32), QUERY_TILE_MESSAGE),
    ("query-tile-256", replace(query_tile=256), QUERY_TILE_MESSAGE),
    ("query-tile-and-capability", both(replace(query_tile=96), capability(7, 5)), QUERY_TILE_MESSAGE),
    ("capability-7.5", capability(7, 5), SM70_MESSAGE),
    ("capability-8.0", capability(8, 0), SM70_MESSAGE),
    ("capability-6.0", capability(6, 0), SM70_MESSAGE),
    ("capability-and-limits", both(capability(7, 5), replace(q=sizes(1, 1, 65536, 128), k=sizes(1, 1, 65536, 128),
                                                                 v=sizes(1, 1, 65536, 128))), SM70_MESSAGE),
    ("batch-heads-65536", replace(q=sizes(1, 1, 65536, 128), k=sizes(1, 1, 65536, 128), v=sizes(1, 1, 65536, 128)),
     LIMITS_MESSAGE),
    ("batch-heads-65536-as-batch", replace(q=sizes(32768, 1, 2, 128), k=sizes(32768, 1, 2, 128),
                                           v=sizes(32768, 1, 2, 128)), LIMITS_MESSAGE),
]


@pytest.mark.parametrize("mutate,message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_refusal_message(mutate, message):
    args = valid_call()
    mutate(args)
    with pytest.raises(RuntimeError) as error:
        call(args)
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.attribute_calls() == []


# (id, mutation): values at the edges of what is accepted.
ACCEPTED = [
    ("scale-fp32-max", replace(scale=FP32_MAX)),
    ("scale-smallest-double", replace(scale=5e-324)),
    ("key-length-differs", replace(k=lambda t: t[:, :3].contiguous(), v=lambda t: t[:, :3].contiguous())),
    ("key-tile-64", replace(key_tile=64)),
    ("key-tile-128-query-tile-128", replace(key_tile=128, query_tile=128)),
]


@pytest.mark.parametrize("mutate", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted(mutate):
    args = valid_call()
    mutate(args)
    out = call(args)
    assert out.shape == args["q"].shape and out.dtype == torch.float16
    assert len(gpu_host_layer.launches()) == 1


def test_batch_heads_65535_passes_the_limit():
    """B * H = 65,535 is the largest grid the kernels take; the launch is recorded, not run."""
    gpu_host_layer.set_block_filter([])
    q = sizes(3, 1, 21845, 128)
    out = dravik.forward(q, q, q, 1.0)
    assert [r["grid"] for r in gpu_host_layer.launches()] == [(1, 65535, 1)]
    assert out.shape == q.shape

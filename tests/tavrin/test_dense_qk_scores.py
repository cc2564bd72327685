"""qk_scores_fwd: the scaled pre-softmax scores of dense attention. At D = 256 every score is one FP32 fused
multiply-add chain over d = 0 .. 255 times the scale, so it is checked bit for bit; tensor-core head dimensions
against the FP64 reference. Masked entries hold the float nearest to -1e30, whether the kernel wrote them or
they kept the fill."""

import gpu_host_layer
import pytest
import torch

import tavrin
from dense_arguments import call_qk_scores, dense_inputs, qk_scores_arguments
from reference import MASKED_SCORE, dense_scores, dense_visible_keys, expand_kv_heads, float32_fma_chain, float32_value

MASKED = float32_value(MASKED_SCORE)


def scores_of(B, H, H_kv, Sq, Sk, D, causal, scale=None, seed=0):
    q, k, _ = dense_inputs(B, H, H_kv, Sq, Sk, D, seed)
    scale = D ** -0.5 if scale is None else scale
    return q, k, scale, tavrin.qk_scores_fwd(q, k, scale, causal)


def check_mask(scores, Sq, Sk, causal):
    visible = dense_visible_keys(Sq, Sk, causal).expand_as(scores)
    masked = scores[~visible]
    assert bool((masked == MASKED).all()), "every masked entry is the float nearest to -1e30"
    assert bool(torch.isfinite(scores[visible]).all()) and bool((scores[visible] != MASKED).all())
    return visible


# (id, B, H, H_kv, Sq, Sk, causal)
SCALAR_CASES = [
    ("square", 1, 2, 2, 40, 40, False),
    ("causal-sq-below-sk-partial-tiles", 1, 2, 1, 37, 150, True),
    ("causal-sq-above-sk", 1, 1, 1, 70, 20, True),
    ("gqa4-batch2", 2, 4, 1, 9, 65, False),
    ("gqa-4-over-2", 1, 4, 2, 9, 40, False),
]


@pytest.mark.parametrize("B, H, H_kv, Sq, Sk, causal", [pytest.param(*c[1:], id=c[0]) for c in SCALAR_CASES])
def test_d256_scores_are_the_fused_multiply_add_chain_bit_for_bit(B, H, H_kv, Sq, Sk, causal):
    q, k, scale, scores = scores_of(B, H, H_kv, Sq, Sk, 256, causal, scale=0.0625 * 1.1)
    chain = float32_fma_chain(q[:, :, :, None, :], expand_kv_heads(k, H)[:, :, None, :, :])
    expected = chain * torch.tensor(scale, dtype=torch.float32)
    visible = check_mask(scores, Sq, Sk, causal)
    assert torch.equal(scores[visible], expected[visible])


# (id, D, B, H, H_kv, Sq, Sk, causal)
TENSOR_CORE_CASES = [
    ("d16-two-key-tiles", 16, 1, 2, 1, 20, 600, False),
    ("d16-causal-skipped-tiles", 16, 1, 1, 1, 600, 600, True),
    ("d32-causal-sq-below-sk-gqa2", 32, 1, 4, 2, 33, 300, True),
    ("d64-causal-sq-above-sk", 64, 2, 2, 2, 150, 60, True),
    ("d128-sk-177", 128, 1, 2, 1, 33, 177, False),
    ("d128-causal-square", 128, 1, 1, 1, 70, 70, True),
]


@pytest.mark.parametrize("D, B, H, H_kv, Sq, Sk, causal", [pytest.param(*c[1:], id=c[0]) for c in TENSOR_CORE_CASES])
def test_tensor_core_scores_match_reference(D, B, H, H_kv, Sq, Sk, causal):
    q, k, scale, scores = scores_of(B, H, H_kv, Sq, Sk, D, causal)
    assert scores.shape == (B, H, Sq, Sk) and scores.dtype == torch.float32 and scores.is_contiguous()
    visible = check_mask(scores, Sq, Sk, causal)
    expected = dense_scores(q, k, scale)
    torch.testing.assert_close(scores.double()[visible], expected[visible], atol=1e-5, rtol=1e-5)


# (D, Sq, Sk, expected grid): BM x BN tiles of the dense forward kernel; BN is 176 at D = 128.
QK_LAUNCHES = [
    pytest.param(16, 17, 513, (2, 2, 6), id="d16"),
    pytest.param(32, 33, 256, (2, 1, 6), id="d32"),
    pytest.param(64, 64, 129, (1, 2, 6), id="d64"),
    pytest.param(128, 33, 176, (2, 1, 6), id="d128-sk-176"),
    pytest.param(128, 33, 177, (2, 2, 6), id="d128-sk-177"),
    pytest.param(256, 32, 65, (1, 2, 6), id="d256"),
]
QK_SHARED_BYTES = {16: 79360, 32: 62336, 64: 81536, 128: 97920, 256: 96512}


@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("D, Sq, Sk, grid", QK_LAUNCHES)
def test_launch_of_each_instance(D, Sq, Sk, grid, causal):
    call_qk_scores(tavrin, qk_scores_arguments(B=2, H=3, H_kv=1, Sq=Sq, Sk=Sk, D=D, is_causal=causal))
    [launch] = gpu_host_layer.launches()
    assert launch["kernel"].endswith(f"flash_attention_qk_scores_kernel<{D}, {str(causal).lower()}>")
    assert launch["grid"] == grid and launch["block"] == (512, 1, 1) and launch["smem"] == QK_SHARED_BYTES[D]


@pytest.mark.parametrize("shape", [pytest.param(dict(Sk=0), id="no-keys"), pytest.param(dict(Sq=0), id="no-rows"),
                                   pytest.param(dict(B=0), id="no-batch")])
def test_nothing_to_compute_launches_nothing(shape):
    args = qk_scores_arguments(**{"B": 1, "Sq": 5, "Sk": 7, **shape})
    scores = call_qk_scores(tavrin, args)
    assert scores.shape == (*args["q"].shape[:3], args["k"].shape[2])
    assert gpu_host_layer.launches() == []


def test_stream_of_the_current_device_without_a_guard():
    call_qk_scores(tavrin, qk_scores_arguments())
    assert gpu_host_layer.stream_requests() == [False]


def test_launch_failure_raises_with_the_cuda_error():
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 64 * 1024)
    with pytest.raises(RuntimeError) as error:
        call_qk_scores(tavrin, qk_scores_arguments(D=64))
    assert str(error.value).startswith("CUDA error: invalid argument")
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_grid_beyond_the_device_limit_is_raised():
    with pytest.raises(RuntimeError) as error:
        call_qk_scores(tavrin, qk_scores_arguments(B=65536, H=1, H_kv=1, Sq=1, Sk=1, D=16))
    assert str(error.value).startswith("CUDA error: invalid configuration argument")

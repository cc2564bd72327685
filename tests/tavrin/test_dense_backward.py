"""bwd: gradients of dense attention from the forward pass's output and log-sum-exp, against torch.autograd of
the FP64 reference where the two passes share their causal mask, and against the backward kernels' own formulas
where they do not (causal with Sk > Sq); the launches of the dq and dk/dv kernels, outputs given by the caller,
empty sequences and launch failures."""

import math

import gpu_host_layer
import pytest
import torch

import tavrin
from dense_arguments import bwd_arguments, call_bwd, dense_inputs
from reference import dense_attention_reference, dense_backward_formula_reference

# Every call here must succeed, which bwd allows only outside deterministic mode.


def forward_and_gradients(B, H, Sq, Sk, D, causal, seed=0, scale=None, dq=None, dk=None, dv=None, H_kv=None):
    q, k, v = dense_inputs(B, H, H if H_kv is None else H_kv, Sq, Sk, D, seed)
    dout = torch.randn(B, H, Sq, D, generator=torch.Generator().manual_seed(seed + 7)).to(torch.float16)
    scale = D ** -0.5 if scale is None else scale
    out, lse = tavrin.fwd(q, k, v, None, None, 0.0, scale, causal, -1, -1, 0.0, False, None)[:2]
    gpu_host_layer.clear_launches()
    grads = tavrin.bwd(dout, q, k, v, out, lse, dq, dk, dv, None, 0.0, scale, causal, -1, -1, 0.0, False, None,
                       None)
    return (q, k, v, dout, out, lse, scale), grads


def autograd_gradients(q, k, v, dout, scale, causal):
    q64, k64, v64 = (t.to(torch.float64).requires_grad_() for t in (q, k, v))
    out, _ = dense_attention_reference(q64, k64, v64, scale, causal)
    out.backward(dout.to(torch.float64))
    return q64.grad, k64.grad, v64.grad


def assert_gradient_close(got, expected):
    """FP16 gradients built from FP16-rounded probabilities: compared relative to the largest entry."""
    bound = 4e-3 * max(expected.abs().max().item(), 1e-3)
    torch.testing.assert_close(got.to(torch.float64), expected, atol=bound, rtol=0)


# (id, D, B, H, Sq, Sk, causal): tiles are BM / KT = 16/256, 32/128, 64/80, 32/112, 32/32 query rows / keys per
# step of the dq kernel and BN / QT = 32/224, 32/192, 32/128, 16/144, 16/64 keys / query rows per step of the dk/dv
# kernel for D = 16 .. 256; the sizes leave partial tiles and several steps.
AUTOGRAD_CASES = [
    ("d16-two-steps-each", 16, 1, 2, 250, 270, False),
    ("d16-causal-square", 16, 1, 1, 100, 100, True),
    ("d32-causal-sq-above-sk", 32, 1, 2, 200, 140, True),
    ("d32-batch2", 32, 2, 1, 45, 37, False),
    ("d64-batch2", 64, 2, 1, 130, 90, False),
    ("d64-causal-square", 64, 1, 2, 85, 85, True),
    ("d128-causal-sq-above-sk", 128, 1, 2, 150, 120, True),
    ("d128-sk-above-sq", 128, 1, 1, 40, 130, False),
    ("d256-causal-sq-above-sk", 256, 1, 2, 70, 50, True),
    ("d256-sk-above-sq", 256, 1, 1, 33, 70, False),
]


@pytest.mark.parametrize("D, B, H, Sq, Sk, causal", [pytest.param(*c[1:], id=c[0]) for c in AUTOGRAD_CASES])
def test_gradients_match_autograd(D, B, H, Sq, Sk, causal):
    (q, k, v, dout, _, _, scale), (dq, dk, dv, softmax_d) = forward_and_gradients(B, H, Sq, Sk, D, causal)
    for got, expected in zip((dq, dk, dv), autograd_gradients(q, k, v, dout, scale, causal)):
        assert_gradient_close(got, expected)
    assert softmax_d.dtype == torch.float32 and softmax_d.shape == (B, H, Sq) and bool((softmax_d == 0).all())


@pytest.mark.parametrize("D, Sq, Sk", [pytest.param(64, 20, 50, id="d64"), pytest.param(256, 10, 40, id="d256")])
def test_causal_with_more_keys_than_queries_aligns_the_first_row_with_the_first_key(D, Sq, Sk):
    """The forward pass lets query row i see keys up to i + Sk - Sq; the backward kernels keep their own mask,
    key j visible to row i when j <= i, with the forward pass's log-sum-exp. Keys from Sq on are visible to no
    row, so their gradients are exactly zero."""
    (q, k, v, dout, out, lse, scale), (dq, dk, dv, _) = forward_and_gradients(1, 2, Sq, Sk, D, True, seed=3)
    expected = dense_backward_formula_reference(dout, q, k, v, out, lse, scale, causal=True)
    for got, want in zip((dq, dk, dv), expected):
        assert_gradient_close(got, want)
    assert bool((dk[:, :, Sq:] == 0).all()) and bool((dv[:, :, Sq:] == 0).all())


def test_grouped_query_kv_accepted_by_fwd_is_refused_by_bwd():
    """The backward kernels read k and v with q's head index; k and v with fewer heads would be read beyond
    their end, so bwd refuses them before launching anything."""
    q, k, v = dense_inputs(1, 4, 2, 9, 9, 64, seed=1)
    out, lse = tavrin.fwd(q, k, v, None, None, 0.0, 0.125, True, -1, -1, 0.0, False, None)[:2]
    gpu_host_layer.clear_launches()
    with pytest.raises(RuntimeError) as error:
        tavrin.bwd(out, q, k, v, out, lse, None, None, None, None, 0.0, 0.125, True, -1, -1, 0.0, False, None, None)
    assert str(error.value) == "bwd needs k and v with as many heads as q (grouped-query k/v are not supported)"
    assert gpu_host_layer.launches() == []


def test_given_gradients_are_written_in_full_and_returned():
    expected = forward_and_gradients(1, 2, 37, 41, 32, True)[1]
    given = [torch.full((1, 2, S, 32), math.nan, dtype=torch.float16) for S in (37, 41, 41)]
    result = forward_and_gradients(1, 2, 37, 41, 32, True, dq=given[0], dk=given[1], dv=given[2])[1]
    for returned, buffer, want in zip(result[:3], given, expected[:3]):
        assert returned.data_ptr() == buffer.data_ptr()
        assert torch.equal(buffer, want)


def test_right_window_zero_with_causal_is_the_causal_mask():
    args = bwd_arguments(Sq=9, Sk=9, is_causal=True)
    plain = call_bwd(tavrin, args)
    windowed = call_bwd(tavrin, {**args, "window_size_right": 0})
    assert all(torch.equal(a, b) for a, b in zip(plain, windowed))


# ---- empty sequences -------------------------------------------------------------------------------

def test_no_keys_writes_zero_dq_and_launches_only_the_dq_kernel():
    dq = torch.full((1, 2, 5, 64), math.nan, dtype=torch.float16)
    dq_out, dk, dv, _ = call_bwd(tavrin, bwd_arguments(Sq=5, Sk=0, dq=dq))
    assert bool((dq == 0).all()) and dk.shape == (1, 2, 0, 64) and dv.shape == (1, 2, 0, 64)
    assert [launch["kernel"].split("::")[-1] for launch in gpu_host_layer.launches()] == [
        "flash_attention_backward_dq_kernel<64, false>"]


def test_no_queries_writes_zero_dk_dv_and_launches_only_the_dkv_kernel():
    dk = torch.full((1, 2, 7, 64), math.nan, dtype=torch.float16)
    dv = torch.full((1, 2, 7, 64), math.nan, dtype=torch.float16)
    dq, _, _, softmax_d = call_bwd(tavrin, bwd_arguments(Sq=0, Sk=7, dk=dk, dv=dv, is_causal=True))
    assert bool((dk == 0).all()) and bool((dv == 0).all()) and dq.shape == (1, 2, 0, 64)
    assert softmax_d.shape == (1, 2, 0)
    assert [launch["kernel"].split("::")[-1] for launch in gpu_host_layer.launches()] == [
        "flash_attention_backward_dkv_kernel<64, true>"]


def test_no_batch_launches_nothing():
    result = call_bwd(tavrin, bwd_arguments(B=0))
    assert [t.shape[0] for t in result] == [0, 0, 0, 0]
    assert gpu_host_layer.launches() == []


def test_stream_of_the_current_device_without_a_guard():
    call_bwd(tavrin, bwd_arguments())
    assert gpu_host_layer.stream_requests() == [False]


# ---- launches --------------------------------------------------------------------------------------

# (D, dq rows per block, dq shared bytes, dk/dv keys per block, dk/dv threads, dk/dv shared bytes)
BACKWARD_LAUNCHES = [
    pytest.param(16, 16, 61568, 32, 448, 93440, id="d16"),
    pytest.param(32, 32, 55552, 32, 384, 93696, id="d32"),
    pytest.param(64, 64, 93952, 32, 256, 88064, id="d64"),
    pytest.param(128, 32, 96256, 16, 384, 94080, id="d128"),
    pytest.param(256, 32, 94976, 16, 512, 97280, id="d256"),
]


@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("D, dq_rows, dq_bytes, dkv_keys, dkv_threads, dkv_bytes", BACKWARD_LAUNCHES)
def test_launches_dq_then_dkv(D, dq_rows, dq_bytes, dkv_keys, dkv_threads, dkv_bytes, causal):
    call_bwd(tavrin, bwd_arguments(B=2, H=3, Sq=37, Sk=41, D=D, is_causal=causal))
    dq_launch, dkv_launch = gpu_host_layer.launches()
    flag = str(causal).lower()
    assert dq_launch["kernel"].endswith(f"flash_attention_backward_dq_kernel<{D}, {flag}>")
    assert dq_launch["grid"] == (-(-37 // dq_rows), 1, 6) and dq_launch["block"] == (512, 1, 1)
    assert dq_launch["smem"] == dq_bytes
    assert dkv_launch["kernel"].endswith(f"flash_attention_backward_dkv_kernel<{D}, {flag}>")
    assert dkv_launch["grid"] == (-(-41 // dkv_keys), 1, 6) and dkv_launch["block"] == (dkv_threads, 1, 1)
    assert dkv_launch["smem"] == dkv_bytes


def test_failed_dq_launch_is_raised_before_the_dkv_launch():
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 64 * 1024)
    with pytest.raises(RuntimeError) as error:
        call_bwd(tavrin, bwd_arguments(D=64))
    assert str(error.value).startswith("CUDA error: invalid argument")
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_failed_dkv_launch_is_raised():
    """D = 32: the dq kernel fits 64 KB of shared memory and runs, the dk/dv kernel does not."""
    gpu_host_layer.set_device_property("sharedMemPerBlockOptin", 64 * 1024)
    with pytest.raises(RuntimeError) as error:
        call_bwd(tavrin, bwd_arguments(D=32))
    assert str(error.value).startswith("CUDA error: invalid argument")
    assert [launch["kernel"].split("::")[-1] for launch in gpu_host_layer.launches()] == [
        "flash_attention_backward_dq_kernel<32, false>"]

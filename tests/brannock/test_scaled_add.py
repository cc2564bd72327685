"""scaled_add_: output[r, offset + c] = fma(alpha, delta[r, c] x scales[r], output[r, offset + c]) in
place, FP32 arithmetic rounded to the output type, only inside the slice."""
import math

import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import FLT_MAX, assert_checks_in_order, assert_same_values, on_meta, scaled_add_reference

LAYOUT = "SM70 scaled addition requires contiguous CUDA [M,N] output"
DTYPE = "SM70 scaled addition output must be FP16 or FP32"
DELTA = "SM70 scaled addition requires matching FP32 [M,K] delta"
SLICE = "SM70 scaled addition slice is outside output"
ALPHA = "SM70 scaled addition alpha must be finite FP32"
GRAD = "SM70 scaled addition is inference-only"
GATE = "SM70 scaled addition requires SM70"
SCALES = "SM70 scaled addition needs one FP32 scale per row"
OVERLAP = ("unsupported operation: some elements of the input tensor and the written-to tensor refer to a single "
           "memory location. Please clone() the tensor before performing the operation.")


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=["fp16", "fp32"])
def test_worked_examples(dtype):
    out = torch.ones(1, 3, dtype=dtype)
    assert brannock.scaled_add_(out, torch.tensor([[0.5]]), torch.tensor([2.0]), 3.0, offset=1) is out
    assert out.tolist() == [[1.0, 4.0, 1.0]]
    out = torch.ones(1, 3, dtype=dtype)
    brannock.scaled_add_(out, torch.tensor([[0.5]]), None, 3.0, offset=1)
    assert out.tolist() == [[1.0, 2.5, 1.0]]


def random_case(m, n, k, dtype, seed):
    g = torch.Generator().manual_seed(seed)
    output = (torch.randn(m, n, generator=g) * 8).to(dtype)
    delta = torch.randn(m, k, generator=g) * torch.pow(2.0, torch.randint(-30, 10, (m, k), generator=g).float())
    scales = torch.pow(2.0, torch.randint(0, 12, (m,), generator=g).float()) * (1 + torch.rand(m, generator=g))
    return output, delta, scales


# (id, M, N, K, offset, scales form, alpha)
CASES = [
    ("left-edge", 5, 9, 4, 0, "rows", 0.7),
    ("right-edge", 5, 9, 4, 5, "rows", -1.3),
    ("middle-column-scales", 6, 40, 17, 11, "column", 3.0),
    ("whole-row-no-scales", 3, 300, 300, 0, None, 1e-3),
    ("many-rows", 70, 5, 3, 1, "rows", 2.5),
    ("alpha-zero", 2, 4, 2, 2, "rows", 0.0),
]


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=["fp16", "fp32"])
@pytest.mark.parametrize("m, n, k, offset, scales_form, alpha", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_against_the_reference(m, n, k, offset, scales_form, alpha, dtype):
    output, delta, scales = random_case(m, n, k, dtype, seed=m + n + k + offset)
    scales = {None: None, "rows": scales, "column": scales.reshape(m, 1)}[scales_form]
    expected = scaled_add_reference(output, delta, scales, alpha, offset)
    brannock.scaled_add_(output, delta, scales, alpha, offset)
    assert_same_values(output, expected)
    kernel = "sm70_diffusion::scaled_add_rows<__half>" if dtype == torch.float16 else "sm70_diffusion::scaled_add_rows<float>"
    assert gpu_host_layer.launches() == [
        {"kernel": kernel, "grid": ((m * k + 255) // 256, 1, 1), "block": (256, 1, 1), "smem": 0}]


def test_unit_scales_give_the_result_of_no_scales():
    output, delta, _ = random_case(4, 10, 6, torch.float16, seed=3)
    with_ones, without = output.clone(), output.clone()
    brannock.scaled_add_(with_ones, delta, torch.ones(4), 0.37, 2)
    brannock.scaled_add_(without, delta, None, 0.37, 2)
    assert torch.equal(with_ones, without)


def test_product_rounds_before_the_fused_multiply_add():
    # delta x scale = 1 + 2^-23 + 2^-46 rounds to 1 + 2^-23 before the fma; fused it would not.
    out = torch.zeros(1, 1)
    d, s = 1.0 + 2.0 ** -23, 1.0 + 2.0 ** -23
    brannock.scaled_add_(out, torch.tensor([[d]]), torch.tensor([s]), 1.0, 0)
    assert out.item() == float(torch.tensor(d) * torch.tensor(s))
    # The fma itself rounds once: alpha x v + x with x = -(alpha x v rounded) leaves the exact error.
    out = torch.tensor([[-1.0 - 2.0 ** -22]])
    v = 1.0 + 2.0 ** -23
    brannock.scaled_add_(out, torch.tensor([[v]]), None, v, 0)
    assert out.item() == 2.0 ** -46


def test_fp16_overflow_and_subnormal_results():
    out = torch.tensor([[60000.0, 0.0]]).half()
    brannock.scaled_add_(out, torch.tensor([[10000.0, 2.0 ** -25 * 3]]), None, 1.0, 0)
    assert out[0, 0].item() == math.inf
    assert out[0, 1].item() == 2.0 ** -23  # 3 x 2^-25 rounds to the nearest even FP16 subnormal


@pytest.mark.parametrize("shape, offset", [((0, 4), 0), ((3, 0), 0), ((3, 0), 5)], ids=["M=0", "K=0", "K=0-offset=N"])
def test_nothing_to_add_returns_without_a_launch(shape, offset):
    output = torch.ones(shape[0], 5)
    assert brannock.scaled_add_(output, torch.ones(shape), torch.ones(shape[0]), 2.0, offset) is output
    assert torch.equal(output, torch.ones(shape[0], 5))
    assert gpu_host_layer.launches() == []


@pytest.mark.parametrize("alpha", [FLT_MAX, -FLT_MAX], ids=["flt-max", "minus-flt-max"])
def test_largest_alpha_accepted(alpha):
    output, delta = torch.tensor([[1.0, 2.0]]), torch.tensor([[0.0, 2.0 ** -126]])
    expected = scaled_add_reference(output, delta, None, alpha, 0)
    brannock.scaled_add_(output, delta, None, alpha, 0)
    assert_same_values(output, expected)
    # FLT_MAX x 2^-126 = 4 - 2^-22: plus 2 a tie that rounds to even, 6; minus 2 exact.
    assert output[0, 1].item() == (6.0 if alpha > 0 else -2.0 + 2.0 ** -22)


OUT = torch.zeros(3, 5)
D = torch.ones(3, 2)
S = torch.ones(3)


def grad(t):
    return t.clone().requires_grad_(True)


# (id, output, delta, scales, alpha, offset, message)
REFUSED = [
    ("output-not-on-device", on_meta(OUT), D, S, 1.0, 0, LAYOUT),
    ("output-1-d", torch.zeros(5), D, S, 1.0, 0, LAYOUT),
    ("output-3-d", torch.zeros(3, 5, 1), D, S, 1.0, 0, LAYOUT),
    ("output-not-contiguous", torch.zeros(5, 3).t(), D, S, 1.0, 0, LAYOUT),
    ("output-bf16", OUT.bfloat16(), D, S, 1.0, 0, DTYPE),
    ("output-int32", OUT.int(), D, S, 1.0, 0, DTYPE),
    ("output-fp64", OUT.double(), D, S, 1.0, 0, DTYPE),
    ("delta-not-on-device", OUT, on_meta(D), S, 1.0, 0, DELTA),
    ("delta-1-d", OUT, torch.ones(3), S, 1.0, 0, DELTA),
    ("delta-not-contiguous", OUT, torch.ones(2, 3).t(), S, 1.0, 0, DELTA),
    ("delta-fp16", OUT, D.half(), S, 1.0, 0, DELTA),
    ("delta-wrong-rows", OUT, torch.ones(4, 2), S, 1.0, 0, DELTA),
    ("offset-past-the-right-edge", OUT, D, S, 1.0, 4, SLICE),
    ("offset-negative", OUT, D, S, 1.0, -1, SLICE),
    ("offset-beyond-n", OUT, torch.ones(3, 0), S, 1.0, 6, SLICE),
    ("delta-wider-than-output", OUT, torch.ones(3, 6), S, 1.0, 0, SLICE),
    ("alpha-nan", OUT, D, S, math.nan, 0, ALPHA),
    ("alpha-inf", OUT, D, S, math.inf, 0, ALPHA),
    ("alpha-minus-inf", OUT, D, S, -math.inf, 0, ALPHA),
    ("alpha-1e39", OUT, D, S, 1e39, 0, ALPHA),
    ("alpha-just-above-flt-max", OUT, D, S, math.nextafter(FLT_MAX, math.inf), 0, ALPHA),
    ("output-requires-grad", grad(OUT), D, S, 1.0, 0, GRAD),
    ("delta-requires-grad", OUT, grad(D), S, 1.0, 0, GRAD),
    ("scales-one-too-many", OUT, D, torch.ones(4), 1.0, 0, SCALES),
    ("scales-fp16", OUT, D, S.half(), 1.0, 0, SCALES),
    ("scales-not-on-device", OUT, D, on_meta(S), 1.0, 0, SCALES),
    ("scales-not-contiguous", OUT, D, torch.ones(6)[::2], 1.0, 0, SCALES),
    ("scales-require-grad", OUT, D, grad(S), 1.0, 0, SCALES),
]


@pytest.mark.parametrize("output, delta, scales, alpha, offset, message", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_refused_arguments(output, delta, scales, alpha, offset, message):
    before = output.detach().clone() if output.device.type != "meta" else None
    with pytest.raises(RuntimeError) as e:
        brannock.scaled_add_(output, delta, scales, alpha, offset)
    assert str(e.value) == message
    assert gpu_host_layer.launches() == []
    if before is not None:
        assert torch.equal(output.detach(), before)


def test_overlapping_delta_is_refused():
    output = torch.zeros(1, 4)
    delta = output.view(-1)[:2].view(1, 2)
    with pytest.raises(RuntimeError) as e:
        brannock.scaled_add_(output, delta, None, 1.0, 2)
    assert str(e.value) == OVERLAP


def test_overlapping_scales_are_refused():
    output = torch.zeros(2, 4)
    with pytest.raises(RuntimeError) as e:
        brannock.scaled_add_(output, torch.ones(2, 1), output.view(-1)[6:8], 1.0, 0)
    assert str(e.value) == OVERLAP
    assert torch.equal(output, torch.zeros(2, 4))


def test_grad_refusal_comes_before_the_gate():
    gpu_host_layer.set_device_capability(7, 5)
    with pytest.raises(RuntimeError, match=f"^{GRAD}$"):
        brannock.scaled_add_(grad(OUT), D, S, 1.0, 0)


def test_gate_comes_before_the_scales_check():
    gpu_host_layer.set_device_capability(7, 5)
    with pytest.raises(RuntimeError, match=f"^{GATE}$"):
        brannock.scaled_add_(OUT.clone(), D, torch.ones(7).half(), 1.0, 0)


def test_checks_run_in_order():
    gpu_host_layer.set_device_capability(8, 0)
    args = {"output": torch.zeros(5, 3).int().t(), "delta": torch.ones(4, 9).half(), "scales": grad(torch.ones(4)),
            "alpha": math.inf, "offset": -1}
    call = lambda a: brannock.scaled_add_(a["output"], a["delta"], a["scales"], a["alpha"], a["offset"])  # noqa: E731
    out = assert_checks_in_order(call, args, [
        (LAYOUT, lambda a: a.update(output=torch.zeros(3, 5).int())),
        (DTYPE, lambda a: a.update(output=grad(torch.zeros(3, 5)))),
        (DELTA, lambda a: a.update(delta=torch.ones(3, 9))),
        (SLICE, lambda a: a.update(offset=0)),
        (SLICE, lambda a: a.update(delta=grad(torch.ones(3, 2)))),
        (ALPHA, lambda a: a.update(alpha=2.0)),
        (GRAD, lambda a: a.update(output=torch.zeros(3, 5))),
        (GRAD, lambda a: a.update(delta=torch.ones(3, 2))),
        (GATE, lambda a: gpu_host_layer.set_device_capability(7, 0)),
        (SCALES, lambda a: a.update(scales=torch.ones(3))),
    ])
    assert out.tolist() == [[2.0, 2.0, 0.0, 0.0, 0.0]] * 3

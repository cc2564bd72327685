"""dequantize: INT8 weights times FP32 row scales -> FP16 in the weight's own storage order."""
import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import assert_checks_in_order, assert_same_values, dequantize_reference, on_meta


def random_weight(rows, cols, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(-128, 128, (rows, cols), dtype=torch.int8, generator=g)


def random_scale(rows, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(rows, generator=g) * torch.pow(2.0, torch.randint(-20, 8, (rows,), generator=g).float())


# (id, weight, scale shape, kernel, output strides)
LAYOUTS = [
    ("row-major", lambda: random_weight(3, 5, 0), (3,), "brannock::dequantize_rows", (5, 1)),
    ("column-major", lambda: random_weight(5, 3, 1).t(), (3,), "brannock::dequantize_columns", (1, 3)),
    ("row-major-wide", lambda: random_weight(7, 300, 2), (7, 1), "brannock::dequantize_rows", (300, 1)),
    ("column-major-tall", lambda: random_weight(300, 7, 3).t(), (7, 1), "brannock::dequantize_columns", (1, 7)),
    # R = 1 or C = 1: contiguous in either pattern, so the row-major path and a contiguous output.
    ("one-row-from-transpose", lambda: random_weight(9, 1, 4).t(), (1,), "brannock::dequantize_rows", (9, 1)),
    ("one-column-from-transpose", lambda: random_weight(1, 9, 5).t(), (9,), "brannock::dequantize_rows", (1, 1)),
    ("one-column", lambda: random_weight(9, 1, 6), (9, 1), "brannock::dequantize_rows", (1, 1)),
]


@pytest.mark.parametrize("make_weight, scale_shape, kernel, strides", [l[1:] for l in LAYOUTS],
                         ids=[l[0] for l in LAYOUTS])
def test_values_and_storage_order(make_weight, scale_shape, kernel, strides):
    weight = make_weight()
    scale = random_scale(weight.shape[0], 7).reshape(scale_shape)
    out = brannock.dequantize(weight, scale)
    assert out.dtype == torch.float16 and out.shape == weight.shape and out.stride() == strides
    assert_same_values(out, dequantize_reference(weight, scale))
    assert [launch["kernel"] for launch in gpu_host_layer.launches()] == [kernel]
    assert gpu_host_layer.launches()[0]["grid"] == ((weight.numel() + 255) // 256, 1, 1)


def test_column_major_output_holds_the_same_values_per_logical_element():
    weight = random_weight(5, 3, 8)
    scale = random_scale(3, 9)
    rows = brannock.dequantize(weight.t().contiguous(), scale)
    columns = brannock.dequantize(weight.t(), scale)
    assert rows.is_contiguous() and columns.stride() == (1, 3)
    assert torch.equal(rows, columns)


# (id, weight value, scale, expected FP16 value)
ELEMENTS = [
    ("-128-times-half", -128, 0.5, -64.0),
    ("127-times-1e-3", 127, 1e-3, float(torch.tensor(127 * torch.tensor(1e-3).item()).half())),
    ("overflow-to-inf", 127, 1000.0, float("inf")),
    ("subnormal-fp16", 1, 2.0 ** -24, 2.0 ** -24),
    ("nan-scale", 3, float("nan"), float("nan")),
]


@pytest.mark.parametrize("value, scale, expected", [e[1:] for e in ELEMENTS], ids=[e[0] for e in ELEMENTS])
def test_single_elements(value, scale, expected):
    out = brannock.dequantize(torch.tensor([[value]], dtype=torch.int8), torch.tensor([scale]))
    torch.testing.assert_close(out.float(), torch.tensor([[expected]]), rtol=0, atol=0, equal_nan=True)


def test_127_times_1e_3_is_the_fp16_nearest_to_the_fp32_product():
    out = brannock.dequantize(torch.tensor([[127]], dtype=torch.int8), torch.tensor([1e-3]))
    product = torch.tensor(127.0) * torch.tensor(1e-3, dtype=torch.float32)
    assert out.item() == product.half().item()


def test_empty_weight_returns_an_empty_output_without_a_launch():
    for weight in (torch.empty(0, 4, dtype=torch.int8), torch.empty(4, 0, dtype=torch.int8)):
        out = brannock.dequantize(weight, torch.ones(weight.shape[0]))
        assert out.shape == weight.shape and out.dtype == torch.float16
    assert gpu_host_layer.launches() == []


STORAGE = "Velk INT8 weight requires dense row-major or column-major CUDA storage"
CONTIGUOUS = "Velk requires contiguous CUDA tensors"
VOLTA = "Velk SM70 operator requires Volta"
INT8 = "Velk weight must be a signed INT8 matrix"
SCALES = "Velk requires same-device FP32 row scales"

W = torch.ones(3, 5, dtype=torch.int8)
S = torch.ones(3)

# (id, weight, scale, message)
REFUSED = [
    ("row-slice", torch.ones(3, 8, dtype=torch.int8)[:, :5], S, STORAGE),
    ("column-stride-too-large", torch.ones(6, 5, dtype=torch.int8)[::2], S, STORAGE),
    ("column-major-row-slice", torch.ones(5, 6, dtype=torch.int8).t()[:3], S, STORAGE),
    ("weight-not-on-device", on_meta(W), on_meta(S), STORAGE),
    ("weight-1-d", torch.ones(15, dtype=torch.int8), S, STORAGE),
    ("weight-3-d", torch.ones(3, 5, 1, dtype=torch.int8), S, STORAGE),
    ("scale-not-on-device", W, on_meta(S), CONTIGUOUS),
    ("scale-strided", W, torch.ones(6)[::2], CONTIGUOUS),
    ("uint8-weight", torch.ones(3, 5, dtype=torch.uint8), S, INT8),
    ("fp16-weight", torch.ones(3, 5).half(), S, INT8),
    ("scale-one-too-many", W, torch.ones(4), SCALES),
    ("scale-one-too-few", W, torch.ones(2, 1), SCALES),
    ("scale-fp16", W, torch.ones(3).half(), SCALES),
    ("scale-fp64", W, torch.ones(3, dtype=torch.float64), SCALES),
]


@pytest.mark.parametrize("weight, scale, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_arguments(weight, scale, message):
    with pytest.raises(RuntimeError) as e:
        brannock.dequantize(weight, scale)
    assert str(e.value) == message
    assert gpu_host_layer.launches() == []


def test_checks_run_in_order():
    """Arguments wrong in every checked way; each fix uncovers the next message."""
    gpu_host_layer.set_device_capability(7, 5)
    args = {"weight": on_meta(torch.ones(3, 5)), "scale": on_meta(torch.ones(4, dtype=torch.float64))}
    out = assert_checks_in_order(lambda a: brannock.dequantize(a["weight"], a["scale"]), args, [
        (STORAGE, lambda a: a.update(weight=torch.ones(3, 5))),
        (CONTIGUOUS, lambda a: a.update(scale=torch.ones(4, dtype=torch.float64))),
        (VOLTA, lambda a: gpu_host_layer.set_device_capability(7, 0)),
        (INT8, lambda a: a.update(weight=torch.ones(3, 5, dtype=torch.int8))),
        (SCALES, lambda a: a.update(scale=torch.ones(3))),
    ])
    assert out.shape == (3, 5)

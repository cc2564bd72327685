"""prepare_fp16: FP32 rows -> FP16 rows with power-of-two row scales, against the reference."""
import math
import os

import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import FLT_MAX, assert_same_values, prepare_fp16_reference

NAN, INF = math.nan, math.inf
SUBNORMAL = 2.0 ** -140  # an FP32 subnormal

# (id, one row, expected scale, expected FP16 values or None for "the reference's")
ROWS = [
    ("zeros", [0.0, 0.0, -0.0], 1.0, [0.0, 0.0, 0.0]),
    ("max-2047", [2047.0, -3.0, 1.0], 1.0, [2047.0, -3.0, 1.0]),
    ("max-2048", [1.0, -2048.0], 2.0, [0.5, -1024.0]),
    ("3000-and-minus-1.5", [3000.0, -1.5], 2.0, [1500.0, -0.75]),
    ("1e6", [1e6, 7.0], 512.0, None),
    ("nan-row-unscaled", [NAN, 1e5, 3.0], 1.0, [NAN, INF, 3.0]),
    ("inf-row-unscaled", [-INF, 1e5, 2.5], 1.0, [-INF, INF, 2.5]),
    ("largest-float", [FLT_MAX, 1.0], 2.0 ** 117, None),
    ("subnormal-maximum", [SUBNORMAL, -SUBNORMAL / 2], 1.0, [0.0, -0.0]),
    ("just-below-2048", [2047.9998779296875], 1.0, [2048.0]),
    ("power-of-two-2^20", [2.0 ** 20, -5.0], 1024.0, [1024.0, -0.0048828125]),
]


@pytest.mark.parametrize("row, scale, values", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_row_scales_and_values(row, scale, values):
    x = torch.tensor([row], dtype=torch.float32)
    out, scales = brannock.prepare_fp16(x)
    assert out.dtype == torch.float16 and out.shape == x.shape and out.is_contiguous()
    assert scales.dtype == torch.float32 and scales.shape == (1, 1)
    assert scales.item() == scale
    expected, expected_scales = prepare_fp16_reference(x)
    assert expected_scales.item() == scale
    assert_same_values(out, expected)
    if values is not None:
        torch.testing.assert_close(out.float(), torch.tensor([values]), rtol=0, atol=0, equal_nan=True)


def test_random_rows_match_the_reference_bit_for_bit():
    g = torch.Generator().manual_seed(1)
    # Rows of very different magnitudes, wider than a block, some with a NaN.
    x = torch.randn(37, 700, generator=g) * torch.pow(10.0, torch.randint(-30, 31, (37, 1), generator=g).float())
    x[5, 311] = NAN
    x[9, :] = 0
    out, scales = brannock.prepare_fp16(x)
    expected, expected_scales = prepare_fp16_reference(x)
    assert torch.equal(scales, expected_scales)
    assert_same_values(out, expected)
    finite = torch.isfinite(x).all(dim=1)
    scaled_max = (x[finite].abs() / scales[finite]).amax(dim=1)
    assert (scaled_max < 2048).all()
    assert ((scales[finite].flatten() == 1) | (scaled_max >= 1024)).all()


def test_launch_geometry():
    brannock.prepare_fp16(torch.ones(5, 3))
    assert gpu_host_layer.launches() == [
        {"kernel": "brannock::prepare_fp16_rows", "grid": (5, 1, 1), "block": (256, 1, 1), "smem": 0}]


def test_empty_rows_return_empty_tensors_without_a_launch():
    out, scales = brannock.prepare_fp16(torch.empty(0, 8))
    assert out.shape == (0, 8) and out.dtype == torch.float16
    assert scales.shape == (0, 1) and scales.dtype == torch.float32
    assert gpu_host_layer.launches() == []


MESSAGE = "Velk FP16 preparation requires a FP32 matrix with nonempty rows"
REFUSED = [
    ("no-columns", torch.empty(4, 0)),
    ("fp16", torch.ones(2, 2).half()),
    ("fp64", torch.ones(2, 2, dtype=torch.float64)),
    ("3-d", torch.ones(2, 2, 2)),
    ("1-d", torch.ones(4)),
]


@pytest.mark.parametrize("x", [r[1] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_inputs(x):
    with pytest.raises(RuntimeError) as e:
        brannock.prepare_fp16(x)
    assert str(e.value) == MESSAGE


@pytest.mark.skipif(not os.environ.get("GPU_HOST_SCHEDULE", "forward").startswith("forward"),
                    reason="65537 rows of 256 threads take about a minute on the host layer: once, in the forward run")
def test_more_rows_than_blocks():
    # 65535 blocks: the first two take a second row each.
    x = torch.ones(65537, 1)
    x[0, 0], x[65535, 0], x[65536, 0] = 3000.0, 5000.0, 1e6
    out, scales = brannock.prepare_fp16(x)
    assert gpu_host_layer.launches()[0]["grid"] == (65535, 1, 1)
    expected, expected_scales = prepare_fp16_reference(x)
    assert torch.equal(scales, expected_scales)
    assert torch.equal(out, expected)
    assert scales[65535].item() == 4.0 and scales[65536].item() == 512.0

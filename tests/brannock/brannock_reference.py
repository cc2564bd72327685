"""Plain references of the brannock operators (PyTorch on the CPU), and the helpers their tests share.

Where an operator's result is defined to the bit (preparation, dequantisation, rotation, the scaled
addition), the reference performs the same FP32 operations in the same order, each rounded as the
operator rounds it; the GEMMs are compared with an FP64 product.
"""
import math

import gpu_host_blas
import pytest
import torch

FLT_MAX = 3.4028234663852886e38

# cuBLAS statuses and numbers the tests name.
STATUS_INVALID_VALUE = 7
STATUS_EXECUTION_FAILED = 13
STATUS_INTERNAL_ERROR = 14
STATUS_NOT_SUPPORTED = 15
CUDA_R_32F, CUDA_R_16F = 0, 2


def on_meta(tensor):
    """The tensor's twin on the meta device: in the host build, a tensor not on the device."""
    return torch.empty_like(tensor, device="meta")


def misaligned(tensor):
    """A view of `tensor`'s values whose data starts one element past a 16-byte boundary."""
    flat = torch.empty(tensor.numel() + 8, dtype=tensor.dtype)
    view = flat[1:1 + tensor.numel()].view(tensor.shape)
    view.copy_(tensor)
    return view


def assert_same_values(got, expected):
    """Bit for bit, except that any NaN matches any NaN (the device's canonical NaN is not the CPU's)."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    nan = torch.isnan(expected)
    assert torch.equal(torch.isnan(got), nan)
    bits = {torch.float16: torch.int16, torch.float32: torch.int32}[got.dtype]
    assert torch.equal(got[~nan].view(bits), expected[~nan].view(bits))


def assert_checks_in_order(call, args, steps):
    """`args` (a dict) starts wrong in every way the steps mend: before each step's fix, call(args)
    raises that step's message exactly; after the last fix it succeeds. Shows the checks' order."""
    for message, fix in steps:
        with pytest.raises(RuntimeError) as e:
            call(args)
        assert str(e.value) == message
        fix(args)
    return call(args)


# ---- FP16 preparation ---------------------------------------------------------------------------

def prepare_fp16_reference(x):
    """(FP16 values, FP32 [R, 1] scales): per row, the largest magnitude m (NaN counting as
    infinity), its frexp exponent e (0 for zero, infinity and NaN), scale 2^(e - 11) when e > 11
    else 1, and every value divided by the scale in FP32, rounded once to FP16."""
    magnitude = x.abs().nan_to_num(nan=math.inf, posinf=math.inf)
    row_max = magnitude.amax(dim=1) if x.shape[1] else torch.zeros(x.shape[0])
    _, exponent = torch.frexp(row_max.double())
    exponent = torch.where(torch.isfinite(row_max) & (row_max > 0), exponent, torch.zeros_like(exponent))
    scales = torch.where(exponent > 11, torch.pow(2.0, (exponent - 11).double()), torch.ones_like(row_max.double()))
    scales = scales.float().reshape(-1, 1)
    return (x / scales).half(), scales


# ---- dequantisation -----------------------------------------------------------------------------

def dequantize_reference(weight, scale):
    """FP16 [R, C]: each INT8 value times its row's FP32 scale, one FP32 product rounded to FP16."""
    return (weight.float() * scale.reshape(-1, 1).float()).half()


# ---- rotation -----------------------------------------------------------------------------------

def h4_stage(values, dim):
    """One stage along `dim` (of extent 4): rows ((a + b) + c) - d, ((a + b) - c) + d,
    ((a - b) + c) + d, ((b - a) + c) + d, each an FP32 operation in this order."""
    a, b, c, d = values.unbind(dim)
    return torch.stack([((a + b) + c) - d, ((a + b) - c) + d, ((a - b) + c) + d, ((b - a) + c) + d], dim)


def rotate_reference(x):
    """The 256-group rotation in FP32, stage by stage over the base-4 digits d0 (lowest) to d3 of
    the element index within its group, then times 1/16 and rounded once to FP16."""
    groups = x.float().reshape(-1, 4, 4, 4, 4)  # [group, d3, d2, d1, d0]
    for dim in (4, 3, 2, 1):
        groups = h4_stage(groups, dim)
    return (groups * 0.0625).half().reshape(x.shape)


def rotation_matrix():
    """The 256 x 256 transform in FP64: (1/16) H4 x H4 x H4 x H4 (Kronecker product over the digits)."""
    h4 = torch.tensor([[1, 1, 1, -1], [1, 1, -1, 1], [1, -1, 1, 1], [-1, 1, 1, 1]], dtype=torch.float64)
    m = h4
    for _ in range(3):
        m = torch.kron(h4, m)
    return m / 16


# ---- GEMMs --------------------------------------------------------------------------------------

def gemm_reference(input, weight):
    """input x weight^T in FP64."""
    return input.double() @ weight.double().T


def assert_gemm_close(out, input, weight):
    """An FP32 result within FP32 accumulation error of the FP64 product; an FP16 result within
    that and half an FP16 ulp."""
    expected = gemm_reference(input, weight)
    bound = input.double().abs() @ weight.double().abs().T
    tolerance = bound * (input.shape[1] + 2) * 2.0 ** -24
    if out.dtype == torch.float16:
        tolerance = tolerance + expected.abs() * 2.0 ** -11 + 2.0 ** -25
    assert ((out.double() - expected).abs() <= tolerance).all(), (out.double() - expected).abs().max()


def column_major(weight):
    """The same [n, k] values stored column-major (strides (1, n)): the transpose of a contiguous
    [k, n] tensor."""
    return weight.t().contiguous().t()


# ---- scaled row addition -------------------------------------------------------------------------

def fma_f32(a, b, c):
    """The FP32 fused multiply-add a x b + c with one rounding, elementwise: the product is exact in
    FP64, the sum is taken in FP64 rounded to odd (its exact error from TwoSum decides), and rounding
    that to FP32 is then the correctly rounded result (FP64 has more than 2 x 24 + 2 bits)."""
    p = a.double() * b.double()
    c = c.double()
    s = p + c
    t = s - p
    error = (p - (s - t)) + (c - t)
    even = (s.view(torch.int64) & 1) == 0
    toward = torch.where(error > 0, torch.full_like(s, math.inf), torch.full_like(s, -math.inf))
    s = torch.where((error != 0) & even, torch.nextafter(s, toward), s)
    return s.float()


def scaled_add_reference(output, delta, scales, alpha, offset):
    """A new tensor: columns offset .. offset + K - 1 of each row r become fma(alpha, delta[r, c] x
    scales[r], output[r, offset + c]) in FP32 (the product rounded first), rounded to the output type."""
    expected = output.clone()
    k = delta.shape[1]
    value = delta if scales is None else delta * scales.reshape(-1, 1).float()
    alpha32 = torch.full_like(value, alpha, dtype=torch.float32)
    fused = fma_f32(alpha32, value, output[:, offset:offset + k].float())
    expected[:, offset:offset + k] = fused.to(output.dtype)
    return expected


# ---- the cuBLAS stand-in's record ----------------------------------------------------------------

def blas_calls(*functions):
    """(function, status, arguments) of the recorded calls, of these functions only when named."""
    return [c for c in gpu_host_blas.calls() if not functions or c[0] in functions]


def blas_functions():
    return [c[0] for c in gpu_host_blas.calls()]

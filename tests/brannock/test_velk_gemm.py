"""gemm: output = input x weight^T through one cublasGemmEx on the thread's handle, with the math mode
switched to FP32 reductions for that call only."""
import gpu_host_blas
import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import (CUDA_R_16F, CUDA_R_32F, STATUS_EXECUTION_FAILED, STATUS_INTERNAL_ERROR,
                                STATUS_INVALID_VALUE, assert_checks_in_order, assert_gemm_close, blas_calls,
                                blas_functions, on_meta)

TENSOR_OP_MATH = 1
FP32_REDUCTIONS = 17  # tensor-op math, reduced-precision reductions disallowed
TF32_TENSOR_OP_MATH = 3


def operands(m, n, k, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(m, k, generator=g).half(), torch.randn(n, k, generator=g).half()


@pytest.mark.parametrize("output_fp32", [False, True], ids=["fp16-out", "fp32-out"])
@pytest.mark.parametrize("m, n, k", [(4, 3, 8), (1, 1, 1), (17, 33, 70), (5, 2, 300)], ids=str)
def test_product_against_the_reference(m, n, k, output_fp32):
    a, b = operands(m, n, k, seed=m + n + k)
    out = brannock.gemm(a, b, output_fp32)
    assert out.shape == (m, n) and out.is_contiguous()
    assert out.dtype == (torch.float32 if output_fp32 else torch.float16)
    assert_gemm_close(out, a, b)


@pytest.mark.parametrize("output_fp32", [False, True], ids=["fp16-out", "fp32-out"])
def test_gemm_ex_arguments(output_fp32):
    a, b = operands(4, 3, 8)
    out = brannock.gemm(a, b, output_fp32=output_fp32)
    (_, status, args), = blas_calls("cublasGemmEx")
    assert status == 0
    # Column-major views: weight K x N (ld K) transposed, times input K x M (ld K), into N x M (ld N).
    assert args == {
        "transa": 1, "transb": 0, "m": 3, "n": 4, "k": 8, "alpha": 1.0, "A": b.data_ptr(), "Atype": CUDA_R_16F,
        "lda": 8, "B": a.data_ptr(), "Btype": CUDA_R_16F, "ldb": 8, "beta": 0.0, "C": out.data_ptr(),
        "Ctype": CUDA_R_32F if output_fp32 else CUDA_R_16F, "ldc": 3, "computeType": 68, "algo": 99,
        "math_mode": FP32_REDUCTIONS}


@pytest.mark.parametrize("before", [0, TENSOR_OP_MATH, TF32_TENSOR_OP_MATH, FP32_REDUCTIONS])
def test_math_mode_restored_after_a_good_gemm(before):
    gpu_host_blas.set_math_mode(before)
    brannock.gemm(*operands(2, 2, 2))
    assert blas_functions() == ["cublasGetMathMode", "cublasSetMathMode", "cublasGemmEx", "cublasSetMathMode"]
    assert [c[2]["mode"] for c in blas_calls("cublasSetMathMode")] == [FP32_REDUCTIONS, before]
    assert gpu_host_blas.math_mode() == before


@pytest.mark.parametrize("shapes", [((0, 8), (3, 8)), ((4, 8), (0, 8)), ((0, 0), (0, 0))], ids=["M=0", "N=0", "both"])
def test_empty_product_never_touches_cublas(shapes):
    a, b = torch.ones(shapes[0]).half(), torch.ones(shapes[1]).half()
    out = brannock.gemm(a, b, True)
    assert out.shape == (shapes[0][0], shapes[1][0]) and out.dtype == torch.float32
    assert blas_functions() == []


@pytest.mark.parametrize("output_fp32", [False, True], ids=["fp16-out", "fp32-out"])
def test_k_zero_gives_zeros_without_cublas(output_fp32):
    out = brannock.gemm(torch.ones(4, 0).half(), torch.ones(3, 0).half(), output_fp32)
    assert out.shape == (4, 3) and torch.equal(out, torch.zeros(4, 3, dtype=out.dtype))
    assert blas_functions() == []


# The failure table: (id, failures to inject as (function, status, skip), message, calls made,
# math mode afterwards given 3 before).
FAILURES = [
    ("read-mode", [("cublasGetMathMode", STATUS_INTERNAL_ERROR, 0)], "cannot read cuBLAS math mode",
     ["cublasGetMathMode"], TF32_TENSOR_OP_MATH),
    ("enable-fp32-reductions", [("cublasSetMathMode", STATUS_INVALID_VALUE, 0)], "cannot enable FP32 GEMM reductions",
     ["cublasGetMathMode", "cublasSetMathMode"], TF32_TENSOR_OP_MATH),
    ("gemm", [("cublasGemmEx", STATUS_EXECUTION_FAILED, 0)], "Velk FP16 GEMM failed: 13",
     ["cublasGetMathMode", "cublasSetMathMode", "cublasGemmEx", "cublasSetMathMode"], TF32_TENSOR_OP_MATH),
    ("gemm-invalid-value", [("cublasGemmEx", STATUS_INVALID_VALUE, 0)], "Velk FP16 GEMM failed: 7",
     ["cublasGetMathMode", "cublasSetMathMode", "cublasGemmEx", "cublasSetMathMode"], TF32_TENSOR_OP_MATH),
    ("gemm-then-restore", [("cublasGemmEx", STATUS_EXECUTION_FAILED, 0), ("cublasSetMathMode", STATUS_INTERNAL_ERROR, 1)],
     "Velk FP16 GEMM failed: 13",
     ["cublasGetMathMode", "cublasSetMathMode", "cublasGemmEx", "cublasSetMathMode"], FP32_REDUCTIONS),
    ("restore-after-good-gemm", [("cublasSetMathMode", STATUS_INTERNAL_ERROR, 1)], "cannot restore cuBLAS math mode",
     ["cublasGetMathMode", "cublasSetMathMode", "cublasGemmEx", "cublasSetMathMode"], FP32_REDUCTIONS),
]


@pytest.mark.parametrize("failures, message, calls, mode_after", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failure_table(failures, message, calls, mode_after):
    gpu_host_blas.set_math_mode(TF32_TENSOR_OP_MATH)
    for function, status, skip in failures:
        gpu_host_blas.fail_call(function, status, skip)
    with pytest.raises(RuntimeError) as e:
        brannock.gemm(*operands(4, 3, 8))
    assert str(e.value) == message
    assert blas_functions() == calls
    assert gpu_host_blas.math_mode() == mode_after


SHAPE = "Velk GEMM requires matching FP16 [M,K] and [N,K] matrices"
CONTIGUOUS = "Velk requires contiguous CUDA tensors"
VOLTA = "Velk SM70 operator requires Volta"
A, B = torch.ones(4, 8).half(), torch.ones(3, 8).half()

# (id, input, weight, message)
REFUSED = [
    ("k-mismatch", A, torch.ones(3, 7).half(), SHAPE),
    ("fp32-weight", A, torch.ones(3, 8), SHAPE),
    ("fp32-input", torch.ones(4, 8), B, SHAPE),
    ("bf16-input", torch.ones(4, 8, dtype=torch.bfloat16), B, SHAPE),
    ("1-d-input", torch.ones(8).half(), B, SHAPE),
    ("3-d-weight", A, torch.ones(3, 8, 1).half(), SHAPE),
    ("transposed-weight", A, torch.ones(8, 3).half().t(), CONTIGUOUS),
    ("weight-not-on-device", A, on_meta(B), CONTIGUOUS),
    ("input-not-on-device", on_meta(A), B, CONTIGUOUS),
]


@pytest.mark.parametrize("input, weight, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_operands(input, weight, message):
    with pytest.raises(RuntimeError) as e:
        brannock.gemm(input, weight)
    assert str(e.value) == message
    assert blas_functions() == []


def test_dimension_overflow():
    # M = 2^31 rows of nothing: contiguous, no storage, past what the library's 32-bit sizes take.
    with pytest.raises(RuntimeError) as e:
        brannock.gemm(torch.empty(2 ** 31, 0).half(), torch.empty(3, 0).half())
    assert str(e.value) == "GEMM dimension overflow"
    # 2^31 - 1 passes (N = 0 keeps the output empty).
    assert brannock.gemm(torch.empty(2 ** 31 - 1, 0).half(), torch.empty(0, 0).half()).shape == (2 ** 31 - 1, 0)


def test_checks_run_in_order():
    gpu_host_layer.set_device_capability(7, 5)
    args = {"input": on_meta(A), "weight": torch.ones(9, 3).half().t()}
    out = assert_checks_in_order(lambda a: brannock.gemm(a["input"], a["weight"]), args, [
        (CONTIGUOUS, lambda a: a.update(input=torch.ones(4, 8))),
        (VOLTA, lambda a: gpu_host_layer.set_device_capability(7, 0)),
        (CONTIGUOUS, lambda a: a.update(weight=torch.ones(3, 9).half())),
        (SHAPE, lambda a: a.update(weight=torch.ones(3, 8).half())),
        (SHAPE, lambda a: a.update(input=A)),
    ])
    assert out.shape == (4, 3)

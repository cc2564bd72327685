// A GEMM planned once for one shape, output type and device, then run many times:
// output [m, n] = input [m, k] x weight^T for a row-major FP16 input and a column-major FP16 weight
// [n, k] (strides (1, n)), on cuBLASLt with one algorithm chosen at construction (no workspace,
// algorithm ID 21, tile 256x128, no split-K, no reduction scheme). The constructor must run
// outside CUDA-graph capture; `run` searches nothing and allocates only its output, so it may run
// while the stream is capturing. When the heuristic offers no such algorithm the plan is built but
// unsupported, and every run refuses.
#pragma once

#include <ATen/core/Tensor.h>
#include <gpu/blas.h>

#include <cstdint>

class VelkColumnMajorGemmPlan {
public:
    VelkColumnMajorGemmPlan(int device, int64_t m, int64_t n, int64_t k, bool output_fp32);
    ~VelkColumnMajorGemmPlan();
    VelkColumnMajorGemmPlan(const VelkColumnMajorGemmPlan&) = delete;
    VelkColumnMajorGemmPlan& operator=(const VelkColumnMajorGemmPlan&) = delete;

    bool supported() const { return supported_; }
    // A new tensor [m, n], FP32 or FP16 as planned, on the plan's device and current stream.
    at::Tensor run(at::Tensor input, at::Tensor weight) const;

private:
    // Raises "Velk cuBLASLt failed: " and the status unless it is success.
    static void check(cublasStatus_t status);
    // Destroys the cuBLASLt objects made so far, the preference first and the descriptor last.
    void release();

    int device_;  // the device index the plan resolved at construction (the current one for -1)
    int64_t m_, n_, k_;
    bool output_fp32_;
    bool supported_ = false;
    cublasLtMatmulDesc_t desc_ = nullptr;
    cublasLtMatrixLayout_t weight_ = nullptr;  // A: n x k, leading dimension n
    cublasLtMatrixLayout_t input_ = nullptr;   // B: k x m, leading dimension k
    cublasLtMatrixLayout_t output_ = nullptr;  // C = D: n x m, leading dimension n
    cublasLtMatmulPreference_t preference_ = nullptr;
    cublasLtMatmulAlgo_t algorithm_{};  // meaningful when supported_
};

// The brannock module: the shared operand check, FP16 preparation, INT8 dequantisation, the
// 256-group rotation and the FP16 GEMM through cuBLAS, and at the end the module definition.
//
// Every entry checks its arguments in a fixed order (the first failure raises its literal message),
// sets a device guard to its main tensor's device, allocates its output with PyTorch and enqueues
// its work on that device's current stream without synchronising. The module keeps no state.

#include <ATen/ATen.h>
#include <gpu/blas.h>
#include <gpu/runtime.h>
#include <gpu/torch_errors.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <optional>
#include <tuple>

#include "brannock_checks.h"
#include "diffusion_epilogue.h"
#include "velk_column_major_gemm.h"
#include "velk_w8a16_launch.h"

namespace py = pybind11;
using brannock::require;

namespace {

// The operand check of preparation, rotation, the dequantisation scales and both GEMM operands: a
// contiguous device tensor on a device of compute capability 7.0 (its own device's properties,
// whatever the current device is).
void validate_cuda(const at::Tensor& value) {
    require(gpu::is_device_tensor(value) && value.is_contiguous(), "Velk requires contiguous CUDA tensors");
    require(brannock::is_volta(gpu::device_properties(value)), "Velk SM70 operator requires Volta");
}

// FP32 rows -> FP16 rows and one power-of-two FP32 scale per row, [R, 1]: the largest magnitude of a
// finite row divided by its scale is below 2048 (rows below 2048 keep scale 1).
std::tuple<at::Tensor, at::Tensor> velk_prepare_fp16(at::Tensor input) {
    validate_cuda(input);
    require(input.dim() == 2 && input.scalar_type() == at::kFloat && input.size(1) > 0 && input.size(1) <= INT32_MAX,
            "Velk FP16 preparation requires a FP32 matrix with nonempty rows");
    gpu::OptionalDeviceGuard device_guard(input.device());
    const int64_t rows = input.size(0);
    at::Tensor output = at::empty(input.sizes(), input.options().dtype(at::kHalf));
    at::Tensor scales = at::empty({rows, 1}, input.options());
    if (rows == 0) return {output, scales};
    brannock::launch_prepare_fp16_rows(input.data_ptr<float>(), output.data_ptr(), scales.data_ptr<float>(), rows,
                                       static_cast<int>(input.size(1)), gpu::current_stream());
    brannock::check_launch();
    return {output, scales};
}

// INT8 [R, C] times one FP32 scale per row -> FP16 [R, C] in the weight's own storage order.
at::Tensor velk_dequantize(at::Tensor weight, at::Tensor scale) {
    require(gpu::is_device_tensor(weight) && weight.dim() == 2 &&
                (weight.is_contiguous() || (weight.stride(0) == 1 && weight.stride(1) == weight.size(0))),
            "Velk INT8 weight requires dense row-major or column-major CUDA storage");
    validate_cuda(scale);
    require(weight.dim() == 2 && weight.scalar_type() == at::kChar, "Velk weight must be a signed INT8 matrix");
    const int64_t rows = weight.size(0), cols = weight.size(1);
    require(scale.scalar_type() == at::kFloat && scale.numel() == rows && scale.device() == weight.device(),
            "Velk requires same-device FP32 row scales");
    gpu::OptionalDeviceGuard device_guard(weight.device());
    // A weight that is both contiguous and of the column-major pattern (R or C = 1) takes the
    // row-major path.
    const bool columns = !weight.is_contiguous();
    const at::TensorOptions options = weight.options().dtype(at::kHalf);
    at::Tensor output = columns ? at::empty({cols, rows}, options).t() : at::empty({rows, cols}, options);
    if (weight.numel() == 0) return output;
    brannock::launch_dequantize(weight.data_ptr<int8_t>(), scale.data_ptr<float>(), output.data_ptr(), rows, cols,
                                columns, gpu::current_stream());
    brannock::check_launch();
    return output;
}

// The orthogonal transform of each consecutive group of 256 FP16 values along the last dimension.
at::Tensor velk_rotate(at::Tensor input) {
    validate_cuda(input);
    require(input.scalar_type() == at::kHalf && input.dim() >= 1 && input.size(-1) % 256 == 0,
            "Velk rotation requires FP16 groups of 256");
    gpu::OptionalDeviceGuard device_guard(input.device());
    at::Tensor output = at::empty_like(input);
    const int64_t groups = input.numel() / 256;
    if (groups == 0) return output;
    brannock::launch_convrot256(input.data_ptr(), output.data_ptr(), groups, gpu::current_stream());
    brannock::check_launch();
    return output;
}

// output [M, N] = input [M, K] x weight [N, K]^T with FP32 accumulation, one cublasGemmEx on
// PyTorch's handle. For that call only the handle's math mode is tensor-op math with reduced-precision
// reductions disallowed (so FP16 results are reduced in FP32); every path that changed it restores it.
at::Tensor velk_fp16_gemm(at::Tensor input, at::Tensor weight, bool output_fp32) {
    validate_cuda(input);
    validate_cuda(weight);
    require(input.dim() == 2 && weight.dim() == 2 && input.size(1) == weight.size(1) &&
                input.device() == weight.device() && input.scalar_type() == at::kHalf &&
                weight.scalar_type() == at::kHalf,
            "Velk GEMM requires matching FP16 [M,K] and [N,K] matrices");
    gpu::OptionalDeviceGuard device_guard(input.device());
    const int64_t m = input.size(0), n = weight.size(0), k = input.size(1);
    require(m <= INT32_MAX && n <= INT32_MAX && k <= INT32_MAX, "GEMM dimension overflow");
    at::Tensor output = at::empty({m, n}, input.options().dtype(output_fp32 ? at::kFloat : at::kHalf));
    if (m == 0 || n == 0) return output;
    if (k == 0) return output.zero_();

    // The library is column-major: weight is K x N (ld K), input K x M (ld K), output N x M (ld N),
    // and output^T = weight x input^T.
    cublasHandle_t handle = gpu::current_blas_handle();
    cublasMath_t saved_math = CUBLAS_DEFAULT_MATH;
    require(cublasGetMathMode(handle, &saved_math) == CUBLAS_STATUS_SUCCESS, "cannot read cuBLAS math mode");
    const auto fp32_reductions =
        static_cast<cublasMath_t>(CUBLAS_TENSOR_OP_MATH | CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
    require(cublasSetMathMode(handle, fp32_reductions) == CUBLAS_STATUS_SUCCESS, "cannot enable FP32 GEMM reductions");
    const float alpha = 1.0f, beta = 0.0f;
    const cublasStatus_t status =
        cublasGemmEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(n), static_cast<int>(m), static_cast<int>(k),
                     &alpha, weight.data_ptr(), CUDA_R_16F, static_cast<int>(k), input.data_ptr(), CUDA_R_16F,
                     static_cast<int>(k), &beta, output.data_ptr(), output_fp32 ? CUDA_R_32F : CUDA_R_16F,
                     static_cast<int>(n), CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP);
    const cublasStatus_t restored = cublasSetMathMode(handle, saved_math);
    // A failed GEMM is reported first; a restore that also failed is then not reported.
    require(status == CUBLAS_STATUS_SUCCESS, "Velk FP16 GEMM failed: ", static_cast<int>(status));
    require(restored == CUBLAS_STATUS_SUCCESS, "cannot restore cuBLAS math mode");
    return output;
}

}  // namespace

// No docstrings: callers see pybind11's generated signatures only. The plan class, then the five
// functions; only scaled_add_ and gemm declare keyword names.
PYBIND11_MODULE(brannock, module) {
    gpu::translate_torch_errors(module);
    py::class_<VelkColumnMajorGemmPlan>(module, "ColumnMajorGemmPlan")
        .def(py::init<int, int64_t, int64_t, int64_t, bool>())
        .def_property_readonly("supported", &VelkColumnMajorGemmPlan::supported)
        .def("run", &VelkColumnMajorGemmPlan::run);
    module.def("prepare_fp16", &velk_prepare_fp16);
    module.def("dequantize", &velk_dequantize);
    module.def("rotate", &velk_rotate);
    module.def("scaled_add_", &sm70_diffusion::scaled_add, py::arg("output"), py::arg("delta"), py::arg("scales"),
               py::arg("alpha"), py::arg("offset") = 0);
    module.def("gemm", &velk_fp16_gemm, py::arg("input"), py::arg("weight"), py::arg("output_fp32") = false);
}

// Python bindings of the CUTLASS test kernels: one Volta tensor-op GEMM per call, operands as plain
// storage with the leading dimensions the tests give.
#include <gpu/runtime.h>

#include <torch/extension.h>

#include <stdexcept>
#include <string>

cudaError_t launch_cutlass_volta_gemm(bool a_row_major, bool b_row_major, bool float_accumulator, int m, int n,
                                      int k, const void* a, int lda, const void* b, int ldb, const void* c,
                                      void* d, int ldc, float alpha, float beta, cudaStream_t stream);

namespace {

void check(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// d (m x n, row-major, leading dimension ldc; c likewise) = alpha * a . b + beta * c, with a
// (m x k) and b (k x n) row- or column-major; c and d float32 or float16 (the accumulator type).
void gemm(const torch::Tensor& a, int64_t lda, bool a_row_major, const torch::Tensor& b, int64_t ldb,
          bool b_row_major, const torch::Tensor& c, torch::Tensor& d, int64_t ldc, int64_t m, int64_t n, int64_t k,
          double alpha, double beta) {
    for (const torch::Tensor* t : {&a, &b, &c, static_cast<const torch::Tensor*>(&d)})
        check(gpu::is_device_tensor(*t) && t->is_contiguous(), "operands are contiguous device tensors");
    check(a.scalar_type() == torch::kFloat16 && b.scalar_type() == torch::kFloat16, "a and b are float16");
    check(c.scalar_type() == d.scalar_type() &&
              (d.scalar_type() == torch::kFloat32 || d.scalar_type() == torch::kFloat16),
          "c and d are both float32 or both float16");
    const cudaError_t err = launch_cutlass_volta_gemm(
        a_row_major, b_row_major, d.scalar_type() == torch::kFloat32, int(m), int(n), int(k), a.data_ptr(),
        int(lda), b.data_ptr(), int(ldb), c.data_ptr(), d.data_ptr(), int(ldc), float(alpha), float(beta),
        gpu::current_stream());
    if (err != cudaSuccess) throw std::runtime_error(std::string("launch failed: ") + cudaGetErrorString(err));
}

}  // namespace

PYBIND11_MODULE(_cutlass_test_kernels, m) { m.def("gemm", &gemm); }

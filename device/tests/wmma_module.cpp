// Python bindings of the tensor-core test kernels. Tensors are plain storage: the tests lay out
// matrices themselves and pass leading dimensions, so that padded and column-major operands
// reach the kernels exactly as written. One warp or block per call; no device guard is taken as
// the tests run on the host build's single device.
#include <gpu/runtime.h>

#include <gpu/torch_module.h>

#include <stdexcept>
#include <string>

// These launchers are defined elsewhere in the build, and each returns the launch's status, which
// check_launch turns into an exception. Leading dimensions travel as unsigned and every other
// extent as int, narrowed from the int64 values pybind11 receives.
cudaError_t launch_wmma_gemm(int m, int n, bool a_row_major, bool b_row_major, bool c_float, bool d_float,
                             const void* a, unsigned lda, const void* b, unsigned ldb, const void* c, unsigned ldc,
                             bool c_row_major, void* d, unsigned ldd, bool d_row_major, int rows, int cols,
                             int depth, int warps, cudaStream_t stream);
cudaError_t launch_wmma_elementwise(int m, int n, bool acc_float, const void* a, const void* b, const void* c,
                                    void* d, float a_scale, float d_scale, int threads, cudaStream_t stream);
cudaError_t launch_wmma_fill(int m, int n, bool acc_float, void* d, float value, int threads, cudaStream_t stream);
cudaError_t launch_wmma_dump(int m, int n, int operand, bool row_major, bool acc_float, const void* src,
                             unsigned ld, float* out, int threads, cudaStream_t stream);
cudaError_t launch_mma_m8n8k4(bool acc_float, const void* a, const void* b, const void* c, void* d, int threads,
                              cudaStream_t stream);

namespace {

// Argument errors throw std::invalid_argument, which pybind11 raises as ValueError; launch errors
// throw std::runtime_error, raised as RuntimeError.
void check(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

void check_launch(cudaError_t err) {
    if (err != cudaSuccess) throw std::runtime_error(std::string("launch failed: ") + cudaGetErrorString(err));
}

// Operands must be on the device, contiguous and of the given dtype; their shape is not checked
// here, because the leading dimensions passed alongside describe the layout.
void check_storage(const at::Tensor& t, at::ScalarType dtype, const char* message) {
    check(gpu::is_device_tensor(t) && t.is_contiguous() && t.scalar_type() == dtype, message);
}

// The dtype is tested before storage, so a wrong dtype is reported first; the result picks the
// kernel's accumulator type, true for float32 and false for float16.
bool is_float_accumulator(const at::Tensor& t) {
    check(t.scalar_type() == at::kFloat || t.scalar_type() == at::kHalf,
          "accumulators are float32 or float16");
    check(gpu::is_device_tensor(t) && t.is_contiguous(), "accumulators are contiguous device tensors");
    return t.scalar_type() == at::kFloat;
}

// Only storage is validated here; m, n, rows, cols, depth and warps reach the launcher as given.
void gemm(const at::Tensor& a, int64_t lda, const at::Tensor& b, int64_t ldb, const at::Tensor& c,
          int64_t ldc, at::Tensor& d, int64_t ldd, int64_t m, int64_t n, bool a_row_major, bool b_row_major,
          bool c_row_major, bool d_row_major, int64_t rows, int64_t cols, int64_t depth, int64_t warps) {
    check_storage(a, at::kHalf, "a is a contiguous float16 device tensor");
    check_storage(b, at::kHalf, "b is a contiguous float16 device tensor");
    // c and d are checked separately and may differ: a float16 C with a float32 D gives c_float
    // false and d_float true.
    const bool c_float = is_float_accumulator(c);
    const bool d_float = is_float_accumulator(d);
    check_launch(launch_wmma_gemm(int(m), int(n), a_row_major, b_row_major, c_float, d_float, a.data_ptr(),
                                  unsigned(lda), b.data_ptr(), unsigned(ldb), c.data_ptr(), unsigned(ldc), c_row_major,
                                  d.data_ptr(), unsigned(ldd), d_row_major, int(rows), int(cols), int(depth),
                                  int(warps), gpu::current_stream()));
}

void elementwise(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c, at::Tensor& d,
                 int64_t m, int64_t n, double a_scale, double d_scale, int64_t threads) {
    check_storage(a, at::kHalf, "a is a contiguous float16 device tensor");
    check_storage(b, at::kHalf, "b is a contiguous float16 device tensor");
    const bool acc_float = is_float_accumulator(c);
    // This launcher takes one acc_float flag for both c and d, so d must share c's dtype.
    check(d.scalar_type() == c.scalar_type() && d.is_contiguous(), "d has the type of c");
    check_launch(launch_wmma_elementwise(int(m), int(n), acc_float, a.data_ptr(), b.data_ptr(), c.data_ptr(),
                                         d.data_ptr(), float(a_scale), float(d_scale), int(threads),
                                         gpu::current_stream()));
}

// fill has only the accumulator to check: its dtype picks the float32 or float16 instance, and
// value is narrowed to float.
void fill(at::Tensor& d, int64_t m, int64_t n, double value, int64_t threads) {
    const bool acc_float = is_float_accumulator(d);
    check_launch(launch_wmma_fill(int(m), int(n), acc_float, d.data_ptr(), float(value), int(threads), gpu::current_stream()));
}

void dump(const at::Tensor& src, int64_t ld, int64_t m, int64_t n, int64_t operand, bool row_major,
          at::Tensor& out, int64_t threads) {
    // Operand 2 is the accumulator, float32 or float16; any other operand value is checked as
    // float16 storage and passes acc_float false.
    const bool acc_float = operand == 2 ? is_float_accumulator(src) : false;
    if (operand != 2) check_storage(src, at::kHalf, "operands a and b are contiguous float16 device tensors");
    // Fragment elements are written out as float32 whatever the source dtype.
    check_storage(out, at::kFloat, "out is a contiguous float32 device tensor");
    check_launch(launch_wmma_dump(int(m), int(n), int(operand), row_major, acc_float, src.data_ptr(), unsigned(ld),
                                  out.data_ptr<float>(), int(threads), gpu::current_stream()));
}

void mma_m8n8k4(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c, at::Tensor& d,
                int64_t threads) {
    check_storage(a, at::kHalf, "a is a contiguous float16 device tensor");
    check_storage(b, at::kHalf, "b is a contiguous float16 device tensor");
    const bool acc_float = is_float_accumulator(c);
    // As in elementwise, the m8n8k4 launcher takes one accumulator flag for both c and d.
    check(d.scalar_type() == c.scalar_type() && d.is_contiguous(), "d has the type of c");
    check_launch(launch_mma_m8n8k4(acc_float, a.data_ptr(), b.data_ptr(), c.data_ptr(), d.data_ptr(), int(threads),
                                   gpu::current_stream()));
}

}  // namespace

// None of the functions names its arguments, so they are taken by position only; each returns
// nothing, and results are read from the tensors passed in.
PYBIND11_MODULE(_wmma_test_kernels, module) {
    module.doc() = "Test kernels for the tensor-core part of the device layer.";
    module.def("gemm", &gemm, "D = A B + C through warp-tiled wmma fragments");
    module.def("elementwise", &elementwise, "one tile with A and accumulator elements changed in place");
    module.def("fill", &fill, "an accumulator filled with one value and stored");
    module.def("dump", &dump, "per-lane fragment elements after a load (operand 0 a, 1 b, 2 accumulator)");
    module.def("mma_m8n8k4", &mma_m8n8k4, "one m8n8k4 product per quad pair, registers given per lane");
}

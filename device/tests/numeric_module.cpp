// Python module `_numeric_test_kernels`: runs the numeric test kernels (numeric_kernels.cu) on
// contiguous device tensors (CPU tensors in the host build) and returns {column name: tensor}.
#include <gpu/torch_module.h>

#include <gpu/runtime.h>

#include <stdexcept>
#include <string>

#include "numeric_kernels.h"

namespace {

// A failed check raises std::invalid_argument, which pybind11 turns into a Python ValueError.
void check(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// Reads and clears the last launch error. Each binding calls it right after its launcher, before
// anything else can reset it.
void check_launch() {
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) throw std::runtime_error(std::string("launch failed: ") + cudaGetErrorString(err));
}

void check_input(const at::Tensor& t, at::ScalarType dtype, const char* message) {
    // Every input must be a 1-d contiguous tensor of the given dtype on the device. The kernels
    // index the raw pointer as one flat array.
    check(gpu::is_device_tensor(t) && t.is_contiguous() && t.dim() == 1 && t.scalar_type() == dtype, message);
}

// N is deduced from the name array, so the number of columns read always equals the number of
// names. Name k labels column k, so each list's order must match the order in which the kernel
// writes its columns.
template <size_t N>
pybind11::dict columns(const at::Tensor& table, const char* const (&names)[N]) {
    pybind11::dict result;
    // select(1, k) is a strided view of column k; contiguous() gives each dict entry its own
    // packed tensor.
    for (size_t k = 0; k < N; ++k) result[names[k]] = table.select(1, static_cast<int64_t>(k)).contiguous();
    return result;
}

pybind11::dict from_float(const at::Tensor& x) {
    check_input(x, at::kFloat, "x is a contiguous 1-d float32 device tensor");
    const int n = static_cast<int>(x.numel());
    // n rows by one int32 column per name, on x's device.
    auto out = at::empty({n, numeric_test::kFromFloatCount}, x.options().dtype(at::kInt));
    launch_numeric_from_float(x.data_ptr<float>(), n, out.data_ptr<int>(), gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kFromFloatColumns);
}

pybind11::dict fp8_codes(const at::Tensor& like) {
    // `like` only supplies the device; its contents and shape are not used.
    check(gpu::is_device_tensor(like), "like is a device tensor (names the device)");
    // A fixed 256 rows, one per FP8 code.
    auto out = at::empty({256, numeric_test::kFp8Count}, like.options().dtype(at::kInt));
    launch_numeric_fp8_codes(out.data_ptr<int>(), gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kFp8Columns);
}

pybind11::dict decode16(const at::Tensor& bits) {
    check_input(bits, at::kInt, "bits is a contiguous 1-d int32 device tensor");
    const int n = static_cast<int>(bits.numel());
    auto out = at::empty({n, numeric_test::kDecodeCount}, bits.options());
    launch_numeric_decode16(bits.data_ptr<int>(), n, out.data_ptr<int>(), gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kDecodeColumns);
}

pybind11::dict half_arith(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    for (const auto* t : {&a, &b, &c}) check_input(*t, at::kInt, "operands are contiguous 1-d int32 device tensors");
    // The kernel reads element i of all three inputs for i < n, so unequal lengths are refused
    // before launch.
    check(a.numel() == b.numel() && b.numel() == c.numel(), "operands have one length");
    const int n = static_cast<int>(a.numel());
    auto out = at::empty({n, numeric_test::kHalfArithCount}, a.options());
    launch_numeric_half_arith(a.data_ptr<int>(), b.data_ptr<int>(), c.data_ptr<int>(), n, out.data_ptr<int>(),
                              gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kHalfArithColumns);
}

pybind11::dict bf16_arith(const at::Tensor& a, const at::Tensor& b) {
    for (const auto* t : {&a, &b}) check_input(*t, at::kInt, "operands are contiguous 1-d int32 device tensors");
    // Both inputs are read up to the same n, so their lengths must match.
    check(a.numel() == b.numel(), "operands have one length");
    const int n = static_cast<int>(a.numel());
    auto out = at::empty({n, numeric_test::kBf16ArithCount}, a.options());
    launch_numeric_bf16_arith(a.data_ptr<int>(), b.data_ptr<int>(), n, out.data_ptr<int>(), gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kBf16ArithColumns);
}

pybind11::dict float_math(const at::Tensor& x, const at::Tensor& y) {
    for (const auto* t : {&x, &y}) check_input(*t, at::kFloat, "operands are contiguous 1-d float32 device tensors");
    check(x.numel() == y.numel(), "operands have one length");
    const int n = static_cast<int>(x.numel());
    // float32 output with x's options, unlike the int32 tables of the conversion bindings.
    auto out = at::empty({n, numeric_test::kFloatMathCount}, x.options());
    launch_numeric_float_math(x.data_ptr<float>(), y.data_ptr<float>(), n, out.data_ptr<float>(),
                              gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kFloatMathColumns);
}

pybind11::dict mul_add(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    for (const auto* t : {&a, &b, &c}) check_input(*t, at::kFloat, "operands are contiguous 1-d float32 device tensors");
    // All three operands are read up to n.
    check(a.numel() == b.numel() && b.numel() == c.numel(), "operands have one length");
    const int n = static_cast<int>(a.numel());
    // Two float columns per element, one for each way of writing a * b + c.
    auto out = at::empty({n, numeric_test::kMulAddCount}, a.options());
    launch_numeric_mul_add(a.data_ptr<float>(), b.data_ptr<float>(), c.data_ptr<float>(), n, out.data_ptr<float>(),
                           gpu::current_stream());
    check_launch();
    return columns(out, numeric_test::kMulAddColumns);
}

}  // namespace

PYBIND11_MODULE(_numeric_test_kernels, m) {
    // The docstrings below become the Python help text of each function.
    m.doc() = "Test kernels of <gpu/numeric.h>: conversions, FP16/BF16/FP8 arithmetic, float math.";
    m.def("from_float", &from_float, "float32 x -> {column: int32 encodings}");
    m.def("fp8_codes", &fp8_codes, "all 256 FP8 codes -> {column: int32}; `like` names the device");
    m.def("decode16", &decode16, "int32 16-bit patterns -> {column: int32}");
    m.def("half_arith", &half_arith, "FP16 bit patterns a, b, c -> {column: int32}");
    m.def("bf16_arith", &bf16_arith, "BF16 bit patterns a, b -> {column: int32}");
    m.def("float_math", &float_math, "float32 x, y -> {column: float32}");
    m.def("mul_add", &mul_add, "float32 a, b, c -> {column: a * b + c as float32}");
}

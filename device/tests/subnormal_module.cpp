// Python module `_subnormal_test_kernels`: the approximations of <gpu/numeric.h> in a family that
// keeps FP32 subnormals, returned as {column name: float32 tensor}.
#include <gpu/torch_module.h>

#include <gpu/runtime.h>

#include <stdexcept>
#include <string>

#include "subnormal_kernels.h"

namespace {

// Validates x, allocates an [n, kSubnormalCount] float32 output on x's device, launches on the
// current stream, then splits the columns into the dict. For n = 3 the output is 3 x 8 and each
// entry is a 3-element tensor: select(1, k) is a view with stride 8, so contiguous() gives each
// column its own dense storage.
pybind11::dict approximations(const at::Tensor& x) {
    if (!(gpu::is_device_tensor(x) && x.is_contiguous() && x.dim() == 1 && x.scalar_type() == at::kFloat))
        throw std::invalid_argument("x is a contiguous 1-d float32 device tensor");
    const int n = static_cast<int>(x.numel());
    auto out = at::empty({n, subnormal_test::kSubnormalCount}, x.options());
    launch_subnormal_approximations(x.data_ptr<float>(), n, out.data_ptr<float>(), gpu::current_stream());
    // The launcher returns nothing, so launch errors are read here instead; cudaGetLastError also
    // clears them.
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) throw std::runtime_error(std::string("launch failed: ") + cudaGetErrorString(err));
    pybind11::dict result;
    for (int k = 0; k < subnormal_test::kSubnormalCount; ++k)
        result[subnormal_test::kSubnormalColumns[k]] = out.select(1, k).contiguous();
    return result;
}

}  // namespace

PYBIND11_MODULE(_subnormal_test_kernels, m) {
    m.doc() = "The hardware approximations of <gpu/numeric.h> in a family that keeps FP32 subnormals.";
    m.def("approximations", &approximations, "float32 x -> {column: float32}");
}

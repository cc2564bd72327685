// Launcher of the subnormal test kernel: the hardware approximations in a family that keeps FP32
// subnormals, each in its .ftz and its non-.ftz form side by side. Element i of x gives row i of
// kSubnormalCount floats, in the order of kSubnormalColumns.
#pragma once

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime.h>
#endif

namespace subnormal_test {

constexpr const char* kSubnormalColumns[] = {
    "ex2_approx", "ex2_approx_nonftz",
    "lg2_approx", "lg2_approx_nonftz",
    "rcp_approx", "rcp_approx_nonftz",
    "rsqrt_approx", "rsqrt_approx_nonftz",
};
constexpr int kSubnormalCount = sizeof(kSubnormalColumns) / sizeof(kSubnormalColumns[0]);

}  // namespace subnormal_test

void launch_subnormal_approximations(const float* x, int n, float* out, cudaStream_t stream);

// The approximations of <gpu/numeric.h> in a kernel whose family keeps FP32 subnormals (it does
// not flush): the .ftz forms must still flush, the non-.ftz forms must not.
#include <gpu/cuda.h>

#include "subnormal_kernels.h"

namespace {

constexpr int kBlock = 128;

__global__ void approximations_kernel(const float* __restrict__ xs, int n, float* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float x = xs[i];
    float* row = out + static_cast<long>(i) * subnormal_test::kSubnormalCount;
    row[0] = gpu::ex2_approx(x);
    row[1] = gpu::ex2_approx_nonftz(x);
    row[2] = gpu::lg2_approx(x);
    row[3] = gpu::lg2_approx_nonftz(x);
    row[4] = gpu::rcp_approx(x);
    row[5] = gpu::rcp_approx_nonftz(x);
    row[6] = gpu::rsqrt_approx(x);
    row[7] = gpu::rsqrt_approx_nonftz(x);
}

}  // namespace

void launch_subnormal_approximations(const float* x, int n, float* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&approximations_kernel>(dim3((n + kBlock - 1) / kBlock), dim3(kBlock), 0, stream, x, n, out);
}

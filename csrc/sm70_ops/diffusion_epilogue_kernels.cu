// Launcher of the scaled row addition: the output type picks the instance; geometry and the launch.
#include "diffusion_epilogue_kernel.cuh"
#include "diffusion_epilogue_launch.h"

namespace sm70_diffusion {

void launch_scaled_add_rows(void* output, bool output_fp32, const float* delta, const float* scales, int64_t rows,
                            int64_t width, int64_t output_width, int64_t offset, float alpha, cudaStream_t stream) {
    using Traits = ScaledAddTraits;
    const int64_t count = rows * width;
    const int64_t blocks = (count + Traits::kThreads - 1) / Traits::kThreads;
    const dim3 grid(static_cast<unsigned>(blocks < Traits::kMaxBlocks ? blocks : Traits::kMaxBlocks));
    const dim3 block(Traits::kThreads);
    if (output_fp32) {
        gpu::launch<&scaled_add_rows<float>>(grid, block, 0, stream, static_cast<float*>(output), delta, scales, count,
                                             width, output_width, offset, alpha);
    } else {
        gpu::launch<&scaled_add_rows<__half>>(grid, block, 0, stream, static_cast<__half*>(output), delta, scales,
                                              count, width, output_width, offset, alpha);
    }
}

}  // namespace sm70_diffusion

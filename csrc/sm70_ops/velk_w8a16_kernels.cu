// Launchers of the preparation, dequantisation and rotation kernels: geometry and the launch.
#include "velk_convrot256_kernel.cuh"
#include "velk_dequantize_kernels.cuh"
#include "velk_prepare_fp16_kernel.cuh"
#include "velk_w8a16_launch.h"

namespace brannock {

namespace {
// Blocks for one thread per element: ceil(count / threads), capped; the kernels stride over the rest.
unsigned flat_blocks(int64_t count, int threads) {
    const int64_t blocks = (count + threads - 1) / threads;
    return static_cast<unsigned>(blocks < kMaxBlocks ? blocks : kMaxBlocks);
}
}  // namespace

void launch_prepare_fp16_rows(const float* input, void* output, float* scales, int64_t rows, int cols,
                              cudaStream_t stream) {
    const unsigned blocks = static_cast<unsigned>(rows < kMaxBlocks ? rows : kMaxBlocks);
    gpu::launch<&prepare_fp16_rows>(dim3(blocks), dim3(PrepareFp16Traits::kThreads), 0, stream, input,
                                    static_cast<__half*>(output), scales, rows, cols);
}

void launch_dequantize(const int8_t* weight, const float* scale, void* output, int64_t rows, int64_t cols,
                       bool columns, cudaStream_t stream) {
    const int64_t count = rows * cols;
    const dim3 grid(flat_blocks(count, DequantizeTraits::kThreads)), block(DequantizeTraits::kThreads);
    auto* out = static_cast<__half*>(output);
    if (columns) {
        gpu::launch<&dequantize_columns>(grid, block, 0, stream, weight, scale, out, count, rows);
    } else {
        gpu::launch<&dequantize_rows>(grid, block, 0, stream, weight, scale, out, count, cols);
    }
}

void launch_convrot256(const void* input, void* output, int64_t groups, cudaStream_t stream) {
    gpu::launch<&convrot256>(dim3(flat_blocks(groups, ConvRot256Traits::kWarps)), dim3(ConvRot256Traits::kThreads), 0,
                             stream, static_cast<const __half*>(input), static_cast<__half*>(output), groups);
}

}  // namespace brannock

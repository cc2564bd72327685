// INT8 dequantisation: each weight element times its row's FP32 scale, rounded once to FP16 at the
// same storage index, for row-major and column-major storage. Included by the launcher file.
#pragma once

#include <cstdint>

#include "velk_kernel_common.cuh"

namespace brannock {

struct DequantizeTraits {
    static constexpr int kThreads = 256;
};

// Weight element i times its row's scale, rounded once to FP16 at the same storage index.
__device__ __forceinline__ __half dequantize_element(int8_t weight, float row_scale) {
    return __float2half_rn(static_cast<float>(weight) * row_scale);
}

// Row-major storage: element i belongs to row i / cols.
__global__ void __launch_bounds__(DequantizeTraits::kThreads)
    dequantize_rows(const int8_t* __restrict__ weight, const float* __restrict__ scale, __half* __restrict__ output,
                    int64_t count, int64_t cols) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * DequantizeTraits::kThreads;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * DequantizeTraits::kThreads + threadIdx.x; i < count; i += stride) {
        output[i] = dequantize_element(weight[i], scale[i / cols]);
    }
}

// Column-major storage: element i belongs to row i % rows.
__global__ void __launch_bounds__(DequantizeTraits::kThreads)
    dequantize_columns(const int8_t* __restrict__ weight, const float* __restrict__ scale,
                       __half* __restrict__ output, int64_t count, int64_t rows) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * DequantizeTraits::kThreads;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * DequantizeTraits::kThreads + threadIdx.x; i < count; i += stride) {
        output[i] = dequantize_element(weight[i], scale[i % rows]);
    }
}

}  // namespace brannock

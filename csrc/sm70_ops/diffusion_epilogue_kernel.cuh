// The scaled row addition kernel: output[r, offset + c] = fma(alpha, delta[r, c] * scales[r],
// output[r, offset + c]) in FP32, rounded once to the output type. Included by the launcher file.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

namespace sm70_diffusion {

struct ScaledAddTraits {
    static constexpr int kThreads = 256;
    static constexpr int64_t kMaxBlocks = 65535;
};

template <class Output>
__device__ __forceinline__ float output_value(Output x) {
    if constexpr (std::is_same_v<Output, __half>) return __half2float(x);
    else return x;
}

template <class Output>
__device__ __forceinline__ Output output_of(float x) {
    if constexpr (std::is_same_v<Output, __half>) return __float2half_rn(x);
    else return x;
}

// Element i of delta (row i / width) updates output element i + offset + (output_width - width) *
// row, that is row * output_width + offset + i % width: each slice element is read and written by
// one thread, nothing outside the slice is touched. The row scale multiplies in its own rounding
// step before the fused multiply-add.
template <class Output>
__global__ void __launch_bounds__(ScaledAddTraits::kThreads)
    scaled_add_rows(Output* __restrict__ output, const float* __restrict__ delta, const float* __restrict__ scales,
                    int64_t count, int64_t width, int64_t output_width, int64_t offset, float alpha) {
    static_assert(std::is_same_v<Output, __half> || std::is_same_v<Output, float>, "FP16 or FP32 output");
    const int64_t stride = static_cast<int64_t>(gridDim.x) * ScaledAddTraits::kThreads;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * ScaledAddTraits::kThreads + threadIdx.x; i < count; i += stride) {
        const int64_t row = i / width;
        const int64_t o = i + offset + (output_width - width) * row;
        float value = delta[i];
        if (scales != nullptr) value = value * scales[row];
        output[o] = output_of<Output>(fmaf(alpha, value, output_value(output[o])));
    }
}

}  // namespace sm70_diffusion

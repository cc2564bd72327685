// FP16 preparation: one block of 256 threads per row at a time finds the row's largest magnitude,
// its power-of-two scale, and writes the row divided by it in FP16. The maximum's exponent is read
// from its bits, exact for subnormal maxima. Included by the launcher file (velk_w8a16_kernels.cu).
#pragma once

#include <cstdint>

#include "velk_kernel_common.cuh"

namespace brannock {

struct PrepareFp16Traits {
    static constexpr int kThreads = 256;
    static constexpr int kWarps = kThreads / 32;
    // A row whose largest magnitude reaches 2^kScaleExponent (2048) is divided by a power of two that
    // brings it into [1024, 2048); smaller rows keep scale 1.
    static constexpr int kScaleExponent = 11;
};
static_assert(PrepareFp16Traits::kThreads % 32 == 0 && PrepareFp16Traits::kWarps <= 32,
              "the first warp reduces one value per warp");

// The magnitude a value contributes to its row's maximum: NaN counts as +infinity.
__device__ __forceinline__ float row_max_magnitude(float x) {
    const float magnitude = fabsf(x);
    return magnitude != magnitude ? __uint_as_float(0x7f800000u) : magnitude;
}

__device__ __forceinline__ float warp_reduce_max(float value) {
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2) value = fmaxf(value, __shfl_down_sync(kFullWarp, value, offset));
    return value;
}

// The frexp exponent e of m >= 0, 2^(e-1) <= m < 2^e, read from the bits (exact for subnormal m);
// 0 for zero, infinity and NaN.
__device__ __forceinline__ int frexp_exponent(float m) {
    const unsigned bits = __float_as_uint(m);
    const int field = static_cast<int>((bits >> 23) & 0xffu);
    if (field == 0xff) return 0;
    if (field != 0) return field - 126;
    const unsigned mantissa = bits & 0x7fffffu;
    if (mantissa == 0) return 0;
    // mantissa * 2^-149, its highest set bit at position 31 - clz
    return (32 - __clz(static_cast<int>(mantissa))) - 149;
}

// The row scale of a row maximum: 2^(e - 11) when its exponent e exceeds 11, else 1 (e <= 128, so
// the power is a normal FP32 number).
__device__ __forceinline__ float row_scale_of(float row_max) {
    const int e = frexp_exponent(row_max);
    if (e <= PrepareFp16Traits::kScaleExponent) return 1.0f;
    return __uint_as_float(static_cast<unsigned>(e - PrepareFp16Traits::kScaleExponent + 127) << 23);
}

// One block per row at a time: the row's largest magnitude (per thread, per warp, then over the
// warps), its power-of-two scale written by thread 0, then every value divided by it (an IEEE
// division: exact unless the quotient is subnormal) and rounded once to FP16.
__global__ void __launch_bounds__(PrepareFp16Traits::kThreads)
    prepare_fp16_rows(const float* __restrict__ input, __half* __restrict__ output, float* __restrict__ scales,
                      int64_t rows, int cols) {
    using Traits = PrepareFp16Traits;
    GPU_SHARED(warp_maxima, float[Traits::kWarps]);
    GPU_SHARED(row_scale, float);
    const int lane = static_cast<int>(threadIdx.x) & 31, warp = static_cast<int>(threadIdx.x) / 32;
    for (int64_t row = blockIdx.x; row < rows; row += gridDim.x) {
        const float* row_in = input + row * cols;
        __half* row_out = output + row * cols;
        float row_max = 0.0f;
        for (int64_t c = threadIdx.x; c < cols; c += Traits::kThreads) row_max = fmaxf(row_max, row_max_magnitude(row_in[c]));
        row_max = warp_reduce_max(row_max);
        if (lane == 0) warp_maxima[warp] = row_max;
        __syncthreads();  // every warp's maximum is in place
        if (warp == 0) {
            row_max = warp_reduce_max(lane < Traits::kWarps ? warp_maxima[lane] : 0.0f);
            if (lane == 0) {
                const float scale = row_scale_of(row_max);
                row_scale = scale;
                scales[row] = scale;
            }
        }
        __syncthreads();  // the scale is in place
        const float scale = row_scale;
        for (int64_t c = threadIdx.x; c < cols; c += Traits::kThreads) row_out[c] = __float2half_rn(row_in[c] / scale);
        __syncthreads();  // the next row overwrites warp_maxima and row_scale
    }
}

}  // namespace brannock

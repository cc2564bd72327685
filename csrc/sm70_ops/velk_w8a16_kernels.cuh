// The kernels of FP16 preparation, INT8 dequantisation and the 256-group rotation. Included by the
// launcher file only; the entry functions use velk_w8a16_launch.h.
//
// Every kernel walks its work (rows, flat elements, groups) with a grid-sized stride, so any size
// is covered by a grid capped at 65535 blocks; indices are 64-bit. FP32 subnormals are kept:
// the row maximum's exponent is exact for subnormal maxima and the conversions round once.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

namespace brannock {

constexpr unsigned kFullWarp = 0xffffffffu;
constexpr int64_t kMaxBlocks = 65535;

// ---- prepare_fp16_rows ---------------------------------------------------------------------------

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

// ---- dequantize_rows / dequantize_columns --------------------------------------------------------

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

// ---- convrot256 ----------------------------------------------------------------------------------

struct ConvRot256Traits {
    static constexpr int kWarps = 4;
    static constexpr int kThreads = kWarps * 32;
    static constexpr int kGroup = 256;
    static constexpr int kSlots = kGroup / 32;  // values per lane: element e in lane e % 32, slot e / 32
};
static_assert(ConvRot256Traits::kSlots == 8, "digits d2 (lane bit 4, slot bit 0) and d3 (slot bits 1-2)");

// Row j of H4 applied to the four values whose digit is 0, 1, 2, 3: ((a + b) + c) - d,
// ((a + b) - c) + d, ((a - b) + c) + d, ((b - a) + c) + d. Row j's one -1 sits at column 3 - j; as
// x - y is x + (-y) and b - a is (-a) + b exactly, each row is the same three additions in the same
// order with that one operand negated.
__device__ __forceinline__ float h4_row(float a, float b, float c, float d, int j) {
    const float sa = j == 3 ? -a : a;
    const float sb = j == 2 ? -b : b;
    const float sc = j == 1 ? -c : c;
    const float sd = j == 0 ? -d : d;
    return ((sa + sb) + sc) + sd;
}

// A stage over a digit held by four lanes: lane `first` + k * `step` holds digit k; the lane's own
// digit is `j`.
__device__ __forceinline__ void h4_across_lanes(float (&v)[ConvRot256Traits::kSlots], int first, int step, int j) {
#pragma unroll
    for (int s = 0; s < ConvRot256Traits::kSlots; ++s) {
        const float a = __shfl_sync(kFullWarp, v[s], first);
        const float b = __shfl_sync(kFullWarp, v[s], first + step);
        const float c = __shfl_sync(kFullWarp, v[s], first + 2 * step);
        const float d = __shfl_sync(kFullWarp, v[s], first + 3 * step);
        v[s] = h4_row(a, b, c, d, j);
    }
}

// Each warp transforms one group of 256 at a time: (1/16) (H4 x H4 x H4 x H4) over the base-4 digits
// d0 (lowest) to d3 of the element index, applied in the order d0, d1, d2, d3, in registers and
// shuffles only.
__global__ void __launch_bounds__(ConvRot256Traits::kThreads)
    convrot256(const __half* __restrict__ input, __half* __restrict__ output, int64_t groups) {
    using Traits = ConvRot256Traits;
    const int lane = static_cast<int>(threadIdx.x) & 31, warp = static_cast<int>(threadIdx.x) / 32;
    for (int64_t g = static_cast<int64_t>(blockIdx.x) * Traits::kWarps + warp; g < groups;
         g += static_cast<int64_t>(gridDim.x) * Traits::kWarps) {
        const __half* group_in = input + g * Traits::kGroup;
        __half* group_out = output + g * Traits::kGroup;
        float v[Traits::kSlots];
#pragma unroll
        for (int s = 0; s < Traits::kSlots; ++s) v[s] = __half2float(group_in[lane + 32 * s]);

        // d0: lane bits 0-1, the lanes of the aligned quad.
        h4_across_lanes(v, lane & ~3, 1, lane & 3);
        // d1: lane bits 2-3, lanes l - (l & 12) + 0, 4, 8, 12.
        h4_across_lanes(v, lane & ~12, 4, (lane >> 2) & 3);
        // d2: lane bit 4 (digit bit 0) with slot bit 0 (digit bit 1): lanes l & 15 and (l & 15) | 16,
        // slots 2p and 2p + 1.
        const int low_lane = lane & 15, high_lane = low_lane | 16, lane_digit = lane >> 4;
#pragma unroll
        for (int p = 0; p < Traits::kSlots / 2; ++p) {
            const float a = __shfl_sync(kFullWarp, v[2 * p], low_lane);
            const float b = __shfl_sync(kFullWarp, v[2 * p], high_lane);
            const float c = __shfl_sync(kFullWarp, v[2 * p + 1], low_lane);
            const float d = __shfl_sync(kFullWarp, v[2 * p + 1], high_lane);
            v[2 * p] = h4_row(a, b, c, d, lane_digit);
            v[2 * p + 1] = h4_row(a, b, c, d, lane_digit + 2);
        }
        // d3: slot bits 1-2, slots s, s + 2, s + 4, s + 6 of the thread itself.
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            const float a = v[s], b = v[s + 2], c = v[s + 4], d = v[s + 6];
            v[s] = h4_row(a, b, c, d, 0);
            v[s + 2] = h4_row(a, b, c, d, 1);
            v[s + 4] = h4_row(a, b, c, d, 2);
            v[s + 6] = h4_row(a, b, c, d, 3);
        }
#pragma unroll
        for (int s = 0; s < Traits::kSlots; ++s) group_out[lane + 32 * s] = __float2half_rn(v[s] * 0.0625f);
    }
}

}  // namespace brannock

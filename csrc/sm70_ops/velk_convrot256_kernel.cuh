// The 256-group rotation: each warp transforms one group of 256 FP16 values at a time by
// (1/16) H4 x H4 x H4 x H4 over the base-4 digits of the element index, in registers and warp
// shuffles only. Included by the launcher file.
#pragma once

#include <cstdint>

#include "velk_kernel_common.cuh"

namespace brannock {

struct ConvRot256Traits {
    static constexpr int kWarps = 4;
    static constexpr int kThreads = kWarps * 32;
    static constexpr int kGroup = 256;
    static constexpr int kSlots = kGroup / 32;  // values per lane: element e in lane e % 32, slot e / 32
    // Blocks per SM the registers must allow (40 per thread): 48 warps keep loads in flight.
    static constexpr int kMinBlocksPerSm = 12;
};
static_assert(ConvRot256Traits::kSlots == 8, "digits d2 (lane bit 4, slot bit 0) and d3 (slot bits 1-2)");

// Row j of H4, [1, 1, 1, -1], [1, 1, -1, 1], [1, -1, 1, 1] or [-1, 1, 1, 1]: the signs of its four
// operands (the one -1 at column 3 - j). A lane's rows are fixed, so it works them out once.
struct H4Row {
    float a, b, c, d;
};

__device__ __forceinline__ H4Row h4_row_signs(int j) {
    return {j == 3 ? -1.0f : 1.0f, j == 2 ? -1.0f : 1.0f, j == 1 ? -1.0f : 1.0f, j == 0 ? -1.0f : 1.0f};
}

// Row j applied to the four values whose digit is 0, 1, 2, 3: ((a + b) + c) - d, ((a + b) - c) + d,
// ((a - b) + c) + d or ((b - a) + c) + d, three FP32 additions in this order. As x - y is x + (-y)
// and b - a is (-a) + b exactly, each is ((sa a + sb b) + sc c) + sd d; a value times its sign is
// exact, so each fused multiply-add below is exactly the rounded addition it stands for.
__device__ __forceinline__ float h4_row(float a, float b, float c, float d, const H4Row& sign) {
    return fmaf(d, sign.d, fmaf(c, sign.c, fmaf(b, sign.b, a * sign.a)));
}

// A stage over a digit held by four lanes: lane `first` + k * `step` holds digit k; `row` is the
// lane's own digit's row.
__device__ __forceinline__ void h4_across_lanes(float (&v)[ConvRot256Traits::kSlots], int first, int step,
                                                const H4Row& row) {
#pragma unroll
    for (int s = 0; s < ConvRot256Traits::kSlots; ++s) {
        const float a = __shfl_sync(kFullWarp, v[s], first);
        const float b = __shfl_sync(kFullWarp, v[s], first + step);
        const float c = __shfl_sync(kFullWarp, v[s], first + 2 * step);
        const float d = __shfl_sync(kFullWarp, v[s], first + 3 * step);
        v[s] = h4_row(a, b, c, d, row);
    }
}

// Each warp transforms one group of 256 at a time: (1/16) (H4 x H4 x H4 x H4) over the base-4 digits
// d0 (lowest) to d3 of the element index, applied in the order d0, d1, d2, d3, in registers and
// shuffles only.
__global__ void __launch_bounds__(ConvRot256Traits::kThreads, ConvRot256Traits::kMinBlocksPerSm)
    convrot256(const __half* __restrict__ input, __half* __restrict__ output, int64_t groups) {
    using Traits = ConvRot256Traits;
    const int lane = static_cast<int>(threadIdx.x) & 31, warp = static_cast<int>(threadIdx.x) / 32;
    // The lane's rows: its digit d0, d1, and d2 for its even and its odd slots.
    const int low_lane = lane & 15, high_lane = low_lane | 16, lane_digit = lane >> 4;
    const H4Row row_d0 = h4_row_signs(lane & 3), row_d1 = h4_row_signs((lane >> 2) & 3);
    const H4Row row_d2_even = h4_row_signs(lane_digit), row_d2_odd = h4_row_signs(lane_digit + 2);
    for (int64_t g = static_cast<int64_t>(blockIdx.x) * Traits::kWarps + warp; g < groups;
         g += static_cast<int64_t>(gridDim.x) * Traits::kWarps) {
        const __half* group_in = input + g * Traits::kGroup;
        __half* group_out = output + g * Traits::kGroup;
        float v[Traits::kSlots];
#pragma unroll
        for (int s = 0; s < Traits::kSlots; ++s) v[s] = __half2float(group_in[lane + 32 * s]);

        // d0: lane bits 0-1, the lanes of the aligned quad.
        h4_across_lanes(v, lane & ~3, 1, row_d0);
        // d1: lane bits 2-3, lanes l - (l & 12) + 0, 4, 8, 12.
        h4_across_lanes(v, lane & ~12, 4, row_d1);
        // d2: lane bit 4 (digit bit 0) with slot bit 0 (digit bit 1): lanes l & 15 and (l & 15) | 16,
        // slots 2p and 2p + 1.
#pragma unroll
        for (int p = 0; p < Traits::kSlots / 2; ++p) {
            const float a = __shfl_sync(kFullWarp, v[2 * p], low_lane);
            const float b = __shfl_sync(kFullWarp, v[2 * p], high_lane);
            const float c = __shfl_sync(kFullWarp, v[2 * p + 1], low_lane);
            const float d = __shfl_sync(kFullWarp, v[2 * p + 1], high_lane);
            v[2 * p] = h4_row(a, b, c, d, row_d2_even);
            v[2 * p + 1] = h4_row(a, b, c, d, row_d2_odd);
        }
        // d3: slot bits 1-2, slots s, s + 2, s + 4, s + 6 of the thread itself.
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            const float a = v[s], b = v[s + 2], c = v[s + 4], d = v[s + 6];
            v[s] = h4_row(a, b, c, d, h4_row_signs(0));
            v[s + 2] = h4_row(a, b, c, d, h4_row_signs(1));
            v[s + 4] = h4_row(a, b, c, d, h4_row_signs(2));
            v[s + 6] = h4_row(a, b, c, d, h4_row_signs(3));
        }
#pragma unroll
        for (int s = 0; s < Traits::kSlots; ++s) group_out[lane + 32 * s] = __float2half_rn(v[s] * 0.0625f);
    }
}

}  // namespace brannock

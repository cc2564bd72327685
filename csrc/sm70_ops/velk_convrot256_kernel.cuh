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

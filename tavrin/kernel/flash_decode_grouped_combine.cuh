// Grouped combine kernel: merges the splits that the partial kernel left in the workspace for one
// (query row, head, request) into the FP16 output row. Half path: splits carry a normalised
// partial output and its log-sum-exp. FP32 path: splits carry the unnormalised numerator and the
// (max, sum) pair, and every query row has its own key count.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_grouped_common.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

template <int QTILE, bool SINGLE_QUERY, typename PartT, bool FP32_WS>
struct GroupedCombineTraits {
    static_assert(QTILE == 8 || QTILE == 16, "query tiles of 8 or 16 rows");
    static_assert(std::is_same<PartT, float>::value == FP32_WS, "FP32 partials go with the FP32 workspace");
    static constexpr int kThreads = grouped::kThreads;
    static constexpr int kSplitCap = 640 / QTILE;
};

// Grid (query_rows, 6, requests), 512 threads. Threads below the split cap stage the splits'
// statistics; thread 0 forms the weights in increasing split order; threads 0-255 write one
// output element each. kv_capacity, appended to the family's parameters, is the capacity the
// partial kernel clamped the lengths with.
template <int QTILE, bool SINGLE_QUERY, typename PartT, bool FP32_WS>
__global__ void __launch_bounds__(grouped::kThreads) flash_attention_grouped_verify_e5m2_combine_kernel(
    const PartT* __restrict__ partial_out, const float* __restrict__ partial_lse,
    const int* __restrict__ seq_lens, __half* __restrict__ out, int query_rows,
    const int* __restrict__ row_lens, int kv_capacity) {
    using Traits = GroupedCombineTraits<QTILE, SINGLE_QUERY, PartT, FP32_WS>;
    using grouped::kHeadDim;
    using grouped::kHeads;
    constexpr int kCap = Traits::kSplitCap;

    GPU_SHARED(split_max, float[kCap]);     // the split's max (or log-sum-exp)
    GPU_SHARED(split_sum, float[kCap]);     // FP32 path: the split's exponential sum
    GPU_SHARED(split_weight, float[kCap]);  // w_s * inv
    GPU_SHARED(split_used, int[kCap]);      // 0 for a split without keys, which is skipped

    const int row = blockIdx.x;
    const int head = blockIdx.y;
    const int request = blockIdx.z;
    const int tid = threadIdx.x;
    if (row >= query_rows || row >= QTILE || head >= kHeads) return;

    __half* const out_row = out + ((static_cast<int64_t>(request) * query_rows + row) * kHeads + head) * kHeadDim;
    const auto write_zeros = [&]() {
        if (tid < kHeadDim) out_row[tid] = __float2half_rn(0.0f);
    };

    int length;
    if constexpr (FP32_WS) {
        length = 0;
        for (int r = 0; r < query_rows; ++r) {
            const int row_len = clamped_seq_len(row_lens[static_cast<int64_t>(request) * QTILE + r], kv_capacity);
            length = row_len > length ? row_len : length;
        }
        if (clamped_seq_len(row_lens[static_cast<int64_t>(request) * QTILE + row], kv_capacity) < 1) {
            write_zeros();
            return;
        }
    } else {
        length = clamped_seq_len(seq_lens[request], kv_capacity);
    }
    // The partial kernel wrote nothing for a request without keys: its splits in the workspace
    // belong to some earlier call.
    if (length < 1) {
        write_zeros();
        return;
    }
    const int splits = grouped::split_count<SINGLE_QUERY, false>(length, kCap);

    const auto entry = [&](int split) -> int64_t {
        return ((static_cast<int64_t>(request) * kCap + split) * QTILE + row) * kHeads + head;
    };
    if (tid < kCap) {
        if constexpr (FP32_WS) {
            split_max[tid] = tid < splits ? partial_lse[2 * entry(tid)] : kMaskedLogit;
            split_sum[tid] = tid < splits ? partial_lse[2 * entry(tid) + 1] : 0.0f;
        } else {
            split_max[tid] = tid < splits ? partial_lse[entry(tid)] : kMaskedLogit;
        }
    }
    __syncthreads();
    if (tid == 0) {
        float top = kMaskedLogit;
        for (int s = 0; s < splits; ++s) top = fmaxf(top, split_max[s]);
        float total = 0.0f;
        for (int s = 0; s < splits; ++s) {
            const bool used = split_max[s] > grouped::kEmptyBelow;
            const float w = used ? gpu::ex2_approx((split_max[s] - top) * kLog2e) : 0.0f;
            if constexpr (FP32_WS) {
                total += w * split_sum[s];
            } else {
                total += w;
            }
            split_weight[s] = w;
            split_used[s] = used ? 1 : 0;
        }
        const float inv = total > 0.0f ? gpu::rcp_approx(total) : 0.0f;
        for (int s = 0; s < splits; ++s) split_weight[s] = split_weight[s] * inv;
    }
    __syncthreads();
    if (tid < kHeadDim) {
        float sum = 0.0f;
        for (int s = 0; s < splits; ++s) {
            if (!split_used[s]) continue;
            float value;
            if constexpr (FP32_WS) {
                value = partial_out[entry(s) * kHeadDim + tid];
            } else {
                value = __half2float(partial_out[entry(s) * kHeadDim + tid]);
            }
            sum += split_weight[s] * value;
        }
        out_row[tid] = __float2half_rn(sum);
    }
}

}  // namespace tavrin

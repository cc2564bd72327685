// Split-K decode reduce kernel: one block of 256 threads merges the SplitKWorkspace partitions of
// one (sequence, query head) into its FP16 output row. Decode paths that partition sequences
// differently by length launch several instances with complementary SCHEDULE ranges.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_paged_common.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

template <int HEAD_DIM, int PARTITION_SIZE, int SCHEDULE>
struct DecodeReduceTraits {
    static constexpr int kThreads = kDecodeThreads;
    static constexpr int kHeadDim = HEAD_DIM;
    // Static shared memory; the launch adds 8 bytes per partition (maxima, then weights).
    static constexpr int kStaticSharedBytes = 80;

    static_assert(HEAD_DIM > 0 && HEAD_DIM <= kThreads, "one output element per thread");
    static_assert(PARTITION_SIZE >= -1, "fixed sizes, or 0 / -1 for a size chosen per sequence");
    static_assert(SCHEDULE == 0 || SCHEDULE == -1 || SCHEDULE == 1 ||
                      (SCHEDULE >= 4 && SCHEDULE <= 9),
                  "unknown schedule");
    static_assert(sizeof(BlockReduceSlots) == kStaticSharedBytes, "static shared memory");
};

// Whether a launch with this SCHEDULE merges a sequence of (stored) length seq_len.
template <int SCHEDULE>
__device__ __forceinline__ bool reduce_schedule_serves(int seq_len, int threshold1, int threshold2,
                                                       int threshold3) {
    if constexpr (SCHEDULE == 0) return true;
    else if constexpr (SCHEDULE == -1) return seq_len < threshold1;
    else if constexpr (SCHEDULE == 1 || SCHEDULE == 9) return seq_len >= threshold1;
    else if constexpr (SCHEDULE == 4)
        return (seq_len >= threshold1 && seq_len < threshold2) || seq_len >= threshold3;
    else if constexpr (SCHEDULE == 5)
        return seq_len < threshold1 || (seq_len >= threshold2 && seq_len < threshold3);
    else if constexpr (SCHEDULE == 6 || SCHEDULE == 8)
        return seq_len >= threshold1 && seq_len < threshold2;
    else  // 7
        return seq_len >= threshold3;
}

// Tokens per partition of a sequence of (stored) length seq_len.
template <int PARTITION_SIZE>
__device__ __forceinline__ int reduce_partition_size(int seq_len, int threshold0, int threshold2,
                                                     int threshold3) {
    if constexpr (PARTITION_SIZE == 0) return seq_len < threshold0 ? 64 : 256;
    else if constexpr (PARTITION_SIZE == -1)
        return seq_len < threshold2 ? 512 : (seq_len < threshold3 ? 896 : 1664);
    else return PARTITION_SIZE;
}

// The first 20 parameters are the family's fixed list; kv_capacity (the block table's capacity,
// saturated at INT32_MAX) bounds the length that counts the partitions, so a stored length beyond
// the table never makes the merge read partitions that the partition kernel did not write.
// active_num_partitions is accepted and not read.
template <int HEAD_DIM, int PARTITION_SIZE, int SCHEDULE, typename TmpT>
__global__ void __launch_bounds__(kDecodeThreads) flash_attention_decode_reduce_kernel(
    const TmpT* __restrict__ tmp_out, const float* __restrict__ max_logits,
    const float* __restrict__ exp_sums, const int* __restrict__ seq_lens,
    const int* __restrict__ active_num_partitions, __half* __restrict__ out, int num_seqs,
    int launch_num_partitions, int num_heads, int64_t tmp_out_stride_seq,
    int64_t tmp_out_stride_head, int64_t tmp_out_stride_partition, int64_t max_logits_stride_seq,
    int64_t max_logits_stride_head, int64_t out_stride_seq, int64_t out_stride_head,
    int route_threshold0, int route_threshold1, int route_threshold2, int route_threshold3,
    int kv_capacity) {
    using Traits = DecodeReduceTraits<HEAD_DIM, PARTITION_SIZE, SCHEDULE>;
    static_assert(std::is_same<TmpT, __half>::value || std::is_same<TmpT, float>::value,
                  "partials are FP16 or FP32");
    (void)active_num_partitions;

    GPU_SHARED(slots, BlockReduceSlots);
    // Dynamic: launch_num_partitions maxima, then launch_num_partitions weights.
    float* const partition_max = gpu::dynamic_shared<float>();
    float* const partition_weight = partition_max + launch_num_partitions;

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int tid = threadIdx.x;
    if (head >= num_heads || seq >= num_seqs) return;

    const int raw_seq_len = seq_lens[seq];
    if (!reduce_schedule_serves<SCHEDULE>(raw_seq_len, route_threshold1, route_threshold2,
                                          route_threshold3))
        return;
    const int partition_size = reduce_partition_size<PARTITION_SIZE>(
        raw_seq_len, route_threshold0, route_threshold2, route_threshold3);
    const int seq_len = clamped_seq_len(raw_seq_len, kv_capacity);
    const int64_t needed = (static_cast<int64_t>(seq_len) + partition_size - 1) / partition_size;
    const int num_partitions =
        needed < launch_num_partitions ? static_cast<int>(needed) : launch_num_partitions;

    __half* const out_row = out + static_cast<int64_t>(seq) * out_stride_seq +
                            static_cast<int64_t>(head) * out_stride_head;
    if (num_partitions < 1 || seq_len < 1) {
        for (int d = tid; d < Traits::kHeadDim; d += Traits::kThreads) out_row[d] = __float2half_rn(0.0f);
        return;
    }

    const float* const stat_row = max_logits + static_cast<int64_t>(seq) * max_logits_stride_seq +
                                  static_cast<int64_t>(head) * max_logits_stride_head;
    const float* const sum_row = exp_sums + static_cast<int64_t>(seq) * max_logits_stride_seq +
                                 static_cast<int64_t>(head) * max_logits_stride_head;

    const float inv_sum =
        partition_merge_weights(stat_row, sum_row, num_partitions, partition_max, partition_weight, slots);

    for (int d = tid; d < Traits::kHeadDim; d += Traits::kThreads) {
        const TmpT* partial = tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
                              static_cast<int64_t>(head) * tmp_out_stride_head + d;
        const float acc = partition_weighted_sum(partial, tmp_out_stride_partition, num_partitions,
                                                 [&](int i) { return partition_weight[i]; });
        out_row[d] = __float2half_rn(acc * inv_sum);
    }
}

}  // namespace tavrin

// XQA split-reduce: the SplitKWorkspace partitions of each (sequence, head) merged into the FP16
// output in two passes. The statistics pass (one block of 256 threads per row) turns the
// partition maxima and sums into merge weights and their total, written back into the workspace
// (max_logits[p] becomes w_p, exp_sums[0] the total); the output pass spreads the 256 channels of
// a row over 256 / D_TILE blocks of D_TILE threads, one channel per thread, each summing its
// channel over the partitions. The exponentials are taken once per row, in the statistics pass.
//
// The statistics pass consumes the workspace: merging it a second time gives another result.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_paged_common.cuh"
#include "flash_decode_paged_reduce.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

constexpr int kXqaStatsThreads = kDecodeThreads;  // 8 warps: the block reductions' slots

// Tokens per partition of the launches whose partitions a split-reduce merges.
//   PARTITION_SIZE > 0: that size.
//   0 with SCHEDULE 0: the sawtooth and E5M2 device-side routes, whose schedule-4 launch has
//     1024-token partitions (t0 <= L < t1, or L >= t2) and whose schedule-5 launch 256-token ones.
//   0 with SCHEDULE -1: the partition-size-0 wide launcher's own rule (64 below t1 if t1 > 0,
//     else below t0; 256 from there), so that it merges what its partition kernel wrote.
template <int PARTITION_SIZE, int SCHEDULE>
__device__ __forceinline__ int split_reduce_partition_size(int len, int t0, int t1, int t2) {
    if constexpr (PARTITION_SIZE > 0) {
        return PARTITION_SIZE;
    } else {
        static_assert(PARTITION_SIZE == 0 && (SCHEDULE == 0 || SCHEDULE == -1),
                      "per-sequence sizes exist for schedules 0 and -1");
        if constexpr (SCHEDULE == 0) return ((len >= t0 && len < t1) || len >= t2) ? 1024 : 256;
        else return len < (t1 > 0 ? t1 : t0) ? 64 : 256;
    }
}

// The partitions merged for a served sequence: those its length, clamped to the block table's
// capacity as the partition kernels clamp it, covers, at most num_partitions; 0 for an empty one.
// (Membership and partition size follow the stored length, as in the partition kernels.)
template <int PARTITION_SIZE, int SCHEDULE>
__device__ __forceinline__ int split_reduce_partition_count(int stored_len, int num_partitions, int t0, int t1,
                                                            int t2, int kv_capacity) {
    const int size = split_reduce_partition_size<PARTITION_SIZE, SCHEDULE>(stored_len, t0, t1, t2);
    const int len = clamped_seq_len(stored_len, kv_capacity);
    const int64_t needed = (static_cast<int64_t>(len) + size - 1) / size;
    return needed < num_partitions ? static_cast<int>(needed) : num_partitions;
}

// Parameters after the family's list: kv_capacity, the block table's capacity in tokens.
template <int PARTITION_SIZE, int SCHEDULE>
__global__ void __launch_bounds__(kXqaStatsThreads) flash_attention_decode_xqa_reduce_stats_kernel(
    float* __restrict__ max_logits, float* __restrict__ exp_sums, const int* __restrict__ seq_lens, int num_seqs,
    int num_partitions, int num_heads, int64_t max_logits_stride_seq, int64_t max_logits_stride_head, int t0,
    int t1, int t2, int kv_capacity) {
    GPU_SHARED(slots, BlockReduceSlots);
    float* const partition_max = gpu::dynamic_shared<float>();  // num_partitions maxima

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int tid = threadIdx.x;
    if (head >= num_heads || seq >= num_seqs) return;
    const int stored_len = seq_lens[seq];
    if (!reduce_schedule_serves<SCHEDULE>(stored_len, t0, t1, t2)) return;
    const int count =
        split_reduce_partition_count<PARTITION_SIZE, SCHEDULE>(stored_len, num_partitions, t0, t1, t2, kv_capacity);
    if (count < 1) return;  // an empty row: the output pass writes zeros

    const int64_t row = static_cast<int64_t>(seq) * max_logits_stride_seq +
                        static_cast<int64_t>(head) * max_logits_stride_head;
    // Each partition's weight replaces its maximum in max_logits, for the output pass.
    const float total = partition_merge_weight_sum(max_logits + row, exp_sums + row, count, partition_max,
                                                   max_logits + row, slots);
    // After the reduction's last barrier: every thread has read its exp_sums cells.
    if (tid == 0) exp_sums[row] = total;
}

template <int HEAD_DIM, int PARTITION_SIZE, int D_TILE, int SCHEDULE, typename TmpT>
__global__ void __launch_bounds__(D_TILE) flash_attention_decode_xqa_reduce_output_kernel(
    const TmpT* __restrict__ tmp_out, const float* __restrict__ max_logits, const float* __restrict__ exp_sums,
    const int* __restrict__ seq_lens, __half* __restrict__ out, int num_seqs, int num_partitions, int num_heads,
    int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head, int64_t tmp_out_stride_partition,
    int64_t max_logits_stride_seq, int64_t max_logits_stride_head, int64_t out_stride_seq, int64_t out_stride_head,
    int t0, int t1, int t2, int kv_capacity) {
    static_assert(HEAD_DIM == 256 && (D_TILE == 8 || D_TILE == 16 || D_TILE == 32), "256 channels in tiles of 8, 16, 32");
    static_assert(std::is_same<TmpT, __half>::value || std::is_same<TmpT, float>::value, "FP16 or FP32 partials");

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int d = blockIdx.z * D_TILE + threadIdx.x;
    if (head >= num_heads || seq >= num_seqs || d > HEAD_DIM - 1) return;
    const int stored_len = seq_lens[seq];
    if (!reduce_schedule_serves<SCHEDULE>(stored_len, t0, t1, t2)) return;
    const int count =
        split_reduce_partition_count<PARTITION_SIZE, SCHEDULE>(stored_len, num_partitions, t0, t1, t2, kv_capacity);

    __half* const out_element =
        out + static_cast<int64_t>(seq) * out_stride_seq + static_cast<int64_t>(head) * out_stride_head + d;
    if (count < 1) {
        *out_element = __float2half_rn(0.0f);
        return;
    }
    const int64_t row = static_cast<int64_t>(seq) * max_logits_stride_seq +
                        static_cast<int64_t>(head) * max_logits_stride_head;
    const float total = exp_sums[row];
    const float inv_total = total > 0.0f ? gpu::rcp_approx(total) : 0.0f;  // 0 for a NaN total too
    const TmpT* partial = tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
                          static_cast<int64_t>(head) * tmp_out_stride_head + d;
    // The statistics kernel left each partition's merge weight in max_logits.
    const float acc = partition_weighted_sum(partial, tmp_out_stride_partition, count,
                                             [&](int p) { return max_logits[row + p]; });
    *out_element = __float2half_rn(inv_total * acc);
}

}  // namespace tavrin

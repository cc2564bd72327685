// TurboQuant split-K decode, reduce kernel: one block of 256 threads merges the partitions of one
// (sequence, query head) that the partition kernel wrote into the SplitKWorkspace into the FP16
// output row. It receives neither the block table nor the cache: the partitions in use follow
// from the sequence length and P alone, by the partition kernel's chunk rule.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "flash_decode_paged_common.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

template <int HEAD_DIM, int PARTITION_SIZE>
struct TurboQuantReduceTraits {
    static constexpr int kThreads = kDecodeThreads;
    static constexpr int kHeadDim = HEAD_DIM;
    // Static shared memory; the launch adds 8 bytes per workspace partition (maxima, then weights).
    static constexpr int kStaticSharedBytes = 80;

    static_assert(HEAD_DIM > 0 && HEAD_DIM <= kThreads, "one output element per thread");
    // The partition size does not enter the merge: the partitions in use follow from the length
    // and P. It only names the instance that goes with a partition kernel.
    static_assert(PARTITION_SIZE == 256 || PARTITION_SIZE == 512 || PARTITION_SIZE == 1024, "partition size");
    static_assert(sizeof(BlockReduceSlots) == kStaticSharedBytes, "static shared memory");
};

// The first 15 parameters are the family's fixed list; token_capacity is the capacity the
// partition kernel of the same launch clamped the lengths with, so that the merge reads exactly
// the partitions it wrote.
template <int HEAD_DIM, int PARTITION_SIZE>
__global__ void __launch_bounds__(kDecodeThreads) flash_attention_turboquant_decode_reduce_kernel(
    const float* __restrict__ tmp_out, const float* __restrict__ max_logits, const float* __restrict__ exp_sums,
    const int* __restrict__ seq_lens, __half* __restrict__ out, int num_seqs, int num_partitions, int num_heads,
    int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head, int64_t tmp_out_stride_partition,
    int64_t max_logits_stride_seq, int64_t max_logits_stride_head, int64_t out_stride_seq, int64_t out_stride_head,
    int token_capacity) {
    using Traits = TurboQuantReduceTraits<HEAD_DIM, PARTITION_SIZE>;

    GPU_SHARED(slots, BlockReduceSlots);
    // Dynamic: num_partitions maxima, then num_partitions weights.
    float* const partition_max = gpu::dynamic_shared<float>();
    float* const partition_weight = partition_max + num_partitions;

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int tid = threadIdx.x;
    if (seq >= num_seqs || head >= num_heads) return;

    __half* const out_row =
        out + static_cast<int64_t>(seq) * out_stride_seq + static_cast<int64_t>(head) * out_stride_head;
    const int seq_len = clamped_seq_len(seq_lens[seq], token_capacity);
    if (seq_len < 1 || num_partitions < 1) {
        for (int d = tid; d < Traits::kHeadDim; d += Traits::kThreads) out_row[d] = __float2half_rn(0.0f);
        return;
    }
    // The partition kernel's rule: chunks of ceil(length / P) tokens; partition p is written when
    // it starts inside the sequence, p < used <= P.
    const int64_t chunk = (static_cast<int64_t>(seq_len) + num_partitions - 1) / num_partitions;
    const int used = static_cast<int>((seq_len + chunk - 1) / chunk);

    const int64_t stat_offset = static_cast<int64_t>(seq) * max_logits_stride_seq +
                                static_cast<int64_t>(head) * max_logits_stride_head;
    const float* const max_row = max_logits + stat_offset;
    const float* const sum_row = exp_sums + stat_offset;  // exp_sums shares max_logits' layout

    const float inverse = partition_merge_weights(max_row, sum_row, used, partition_max, partition_weight, slots);

    for (int d = tid; d < Traits::kHeadDim; d += Traits::kThreads) {
        const float* partial = tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
                               static_cast<int64_t>(head) * tmp_out_stride_head + d;
        // One accumulator over the partitions in increasing order; the partials of a group are all
        // loaded before the first of them is added, so their loads overlap.
        constexpr int kGroup = 8;
        float acc = 0.0f;
        int p = 0;
#pragma unroll 1
        for (; p + kGroup <= used; p += kGroup) {
            float value[kGroup];
#pragma unroll
            for (int u = 0; u < kGroup; ++u) {
                value[u] = *partial;
                partial += tmp_out_stride_partition;
            }
#pragma unroll
            for (int u = 0; u < kGroup; ++u) acc = fmaf(value[u], partition_weight[p + u], acc);
        }
        for (; p < used; ++p) {
            acc = fmaf(*partial, partition_weight[p], acc);
            partial += tmp_out_stride_partition;
        }
        out_row[d] = __float2half_rn(acc * inverse);
    }
}

}  // namespace tavrin

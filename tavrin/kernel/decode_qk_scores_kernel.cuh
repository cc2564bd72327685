// Decode QK-score dump: one block of 256 threads writes the scaled pre-softmax score of every
// token of one (sequence, query head, partition) into a row of PARTITION_SIZE entries. The score
// of a token is computed by the same warp dot product and the same factor as the split-K decode
// partition kernel's logit, so the two agree bit for bit.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "flash_decode_paged_common.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

template <int HEAD_DIM, int PARTITION_SIZE>
struct DecodeQkScoresTraits {
    static constexpr int kThreads = kDecodeThreads;
    static constexpr int kWarps = kDecodeWarps;
    // q row (FP16) + per token: physical block, slot.
    static constexpr int kSharedBytes = 2 * HEAD_DIM + 8 * PARTITION_SIZE;

    static_assert(HEAD_DIM % 16 == 0, "key rows are read in whole element pairs");
    static_assert(PARTITION_SIZE % kThreads == 0, "tokens are staged in whole block strides");
};

template <int HEAD_DIM, int PARTITION_SIZE>
struct DecodeQkScoresShared {
    unsigned short q_bits[HEAD_DIM];
    int physical_block[PARTITION_SIZE];  // kInvalidPhysicalBlock for a block id outside the cache
    int slot[PARTITION_SIZE];
};

// The first 21 parameters are the family's fixed list; num_blocks (k_cache.size(0)) guards the
// block-table entries. A token of a block outside the cache scores the masked value -1e30, as
// its logit in the partition kernel does.
template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE>
__global__ void __launch_bounds__(kDecodeThreads) flash_attention_decode_qk_scores_kernel(
    const __half* __restrict__ q, const void* __restrict__ k_cache,
    const int* __restrict__ block_table, const int* __restrict__ seq_lens,
    float* __restrict__ scores, int num_seqs, int max_num_blocks, int num_partitions,
    int num_heads, int num_kv_heads, int block_size, int64_t q_stride_seq, int64_t q_stride_head,
    int64_t scores_stride_seq, int64_t scores_stride_head, int64_t scores_stride_partition,
    int64_t k_stride_block, int64_t k_stride_slot, int64_t k_stride_head, float scale,
    float k_scale, int num_blocks) {
    using Traits = DecodeQkScoresTraits<HEAD_DIM, PARTITION_SIZE>;
    using Shared = DecodeQkScoresShared<HEAD_DIM, PARTITION_SIZE>;
    static_assert(sizeof(Shared) == Traits::kSharedBytes, "shared layout differs from its size");
    static_assert(KV_DTYPE >= kKvCacheDtypeFp16 && KV_DTYPE <= kKvCacheDtypeFp8E5m2, "unknown cache code");

    GPU_SHARED(smem, Shared);

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int partition = blockIdx.z;
    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;

    if (head >= num_heads || seq >= num_seqs || partition >= num_partitions) return;
    const int seq_len = clamped_seq_len(seq_lens[seq], paged_kv_capacity(block_size, max_num_blocks));
    const int64_t partition_begin_wide = static_cast<int64_t>(partition) * PARTITION_SIZE;
    if (seq_len < 1 || partition_begin_wide >= seq_len) return;
    const int partition_begin = static_cast<int>(partition_begin_wide);
    const int num_tokens =
        seq_len - partition_begin < PARTITION_SIZE ? seq_len - partition_begin : PARTITION_SIZE;

    const __half* q_row = q + static_cast<int64_t>(seq) * q_stride_seq +
                          static_cast<int64_t>(head) * q_stride_head;
    for (int d = tid; d < HEAD_DIM; d += kDecodeThreads) smem.q_bits[d] = __half_as_ushort(q_row[d]);
    for (int i = tid; i < num_tokens; i += kDecodeThreads) {
        const int token = partition_begin + i;
        const int logical_block = token / block_size;
        smem.physical_block[i] =
            physical_block_of(block_table, seq, max_num_blocks, logical_block, num_blocks);
        smem.slot[i] = token - logical_block * block_size;
    }
    __syncthreads();
    if (warp >= num_tokens) return;

    const int kv_head = head / (num_heads / num_kv_heads);
    const float factor = logit_factor<KV_DTYPE>(scale, k_scale);
    const PagedCacheStrides k_strides{k_stride_block, k_stride_slot, k_stride_head};
    float* const score_row = scores + static_cast<int64_t>(seq) * scores_stride_seq +
                             static_cast<int64_t>(head) * scores_stride_head +
                             static_cast<int64_t>(partition) * scores_stride_partition;
    warp_key_dots<HEAD_DIM, KV_DTYPE>(
        smem.q_bits, k_cache, smem.physical_block, smem.slot, num_tokens, kv_head, k_strides, num_blocks,
        [](int) { return false; },
        [&](int i, bool visible, float dot) {
            if (lane == 0) score_row[i] = visible ? dot * factor : kMaskedLogit;
        });
}

}  // namespace tavrin

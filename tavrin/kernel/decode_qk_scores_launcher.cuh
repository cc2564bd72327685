// Launcher template of the decode QK-score dump. Included by the instance files, which
// instantiate it explicitly; everyone else uses the declaration in flash_decode_paged_launch.h.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "decode_qk_scores_kernel.cuh"
#include "flash_decode_paged_launch.h"
#include "flash_decode_paged_launcher.cuh"

namespace tavrin {

template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE>
void launch_flash_attention_decode_qk_scores(const TensorView& q, const TensorView& k_cache,
                                             const TensorView& block_table,
                                             const TensorView& seq_lens, const TensorView& scores,
                                             float scale, float k_scale, cudaStream_t stream) {
    const int num_seqs = narrow_extent(q.size(0));
    const int num_heads = narrow_extent(q.size(1));
    const int block_size = narrow_extent(k_cache.size(1));
    const int num_kv_heads = narrow_extent(k_cache.size(2));
    const int num_blocks = narrow_extent(k_cache.size(0));
    const int max_num_blocks = narrow_extent(block_table.size(1));
    const int num_partitions = narrow_extent(scores.size(2));
    const dim3 grid(num_seqs, num_heads, num_partitions);
    const dim3 block(kDecodeThreads, 1, 1);
    gpu::launch<&flash_attention_decode_qk_scores_kernel<HEAD_DIM, PARTITION_SIZE, KV_DTYPE>>(
        grid, block, 0, stream, static_cast<const __half*>(q.data),
        static_cast<const void*>(k_cache.data), static_cast<const int*>(block_table.data),
        static_cast<const int*>(seq_lens.data), static_cast<float*>(scores.data), num_seqs,
        max_num_blocks, num_partitions, num_heads, num_kv_heads, block_size, q.stride(0),
        q.stride(1), scores.stride(0), scores.stride(1), scores.stride(2), k_cache.stride(0),
        k_cache.stride(1), k_cache.stride(2), scale, k_scale, num_blocks);
}

}  // namespace tavrin

// Explicit instantiation, one per row of an instance file (instances/), with the launcher's
// signature stated here once.
#define TAVRIN_DECODE_QK_SCORES_INSTANCE(HEAD_DIM, PARTITION_SIZE, KV_DTYPE)                      \
    template void launch_flash_attention_decode_qk_scores<HEAD_DIM, PARTITION_SIZE, KV_DTYPE>( \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&,           \
        const TensorView&, float, float, cudaStream_t);

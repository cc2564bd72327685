// Launcher template of TurboQuant split-K decode: geometry and the two launches. Included by the
// instance files, which instantiate it explicitly; everyone else uses the declaration in
// flash_decode_turboquant_launch.h.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "flash_decode_turboquant_launch.h"
#include "flash_decode_turboquant_partition.cuh"
#include "flash_decode_turboquant_reduce.cuh"

namespace tavrin {

// Narrows a tensor extent to int, saturating (extents beyond int32 cannot be launched anyway).
inline int turboquant_extent(int64_t extent) { return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent); }

template <int HEAD_DIM, int PARTITION_SIZE, int MSE_BITS, int VALUE_BITS, bool RENORMALIZE_KEYS>
void launch_flash_attention_turboquant_decode_paged(
    const TensorView& q_rot, const TensorView& kv_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& centroids,
    float scale, cudaStream_t stream) {
    const int num_seqs = turboquant_extent(q_rot.size(0));
    const int num_heads = turboquant_extent(q_rot.size(1));
    const int num_blocks = turboquant_extent(kv_cache.size(0));
    const int block_size = turboquant_extent(kv_cache.size(1));
    const int num_kv_heads = turboquant_extent(kv_cache.size(2));
    const int max_num_blocks = turboquant_extent(block_table.size(1));
    const int num_partitions = turboquant_extent(tmp_out.size(2));
    const int token_capacity = turboquant_token_capacity(block_size, max_num_blocks, num_partitions, PARTITION_SIZE);

    const dim3 block(kDecodeThreads, 1, 1);
    gpu::launch<&flash_attention_turboquant_decode_partition_kernel<HEAD_DIM, PARTITION_SIZE, MSE_BITS, VALUE_BITS,
                                                                     RENORMALIZE_KEYS>>(
        dim3(num_seqs, num_heads, num_partitions), block, 0, stream, static_cast<const float*>(q_rot.data),
        static_cast<const uint8_t*>(kv_cache.data), static_cast<float*>(tmp_out.data),
        static_cast<float*>(max_logits.data), static_cast<float*>(exp_sums.data),
        static_cast<const int*>(block_table.data), static_cast<const int*>(seq_lens.data),
        static_cast<const float*>(centroids.data), num_seqs, max_num_blocks, num_partitions, num_heads,
        num_kv_heads, block_size, q_rot.stride(0), q_rot.stride(1), tmp_out.stride(0), tmp_out.stride(1),
        tmp_out.stride(2), max_logits.stride(0), max_logits.stride(1), kv_cache.stride(0), kv_cache.stride(1),
        kv_cache.stride(2), scale, num_blocks, token_capacity);

    // Enqueued whether or not the runtime accepted the partition launch; the caller checks the
    // last error once for both. Two floats of shared memory per partition (maxima, weights).
    const size_t shared_bytes = static_cast<size_t>(num_partitions) * 2 * sizeof(float);
    gpu::launch<&flash_attention_turboquant_decode_reduce_kernel<HEAD_DIM, PARTITION_SIZE>>(
        dim3(num_seqs, num_heads, 1), block, shared_bytes, stream, static_cast<const float*>(tmp_out.data),
        static_cast<const float*>(max_logits.data), static_cast<const float*>(exp_sums.data),
        static_cast<const int*>(seq_lens.data), static_cast<__half*>(out.data), num_seqs, num_partitions,
        num_heads, tmp_out.stride(0), tmp_out.stride(1), tmp_out.stride(2), max_logits.stride(0),
        max_logits.stride(1), out.stride(0), out.stride(1), token_capacity);
}

}  // namespace tavrin

// Explicit instantiations: the eight launchers of one head dimension and partition size (the two
// code widths and the renormalisation flag), which share one reduce kernel instance.
#define TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, MSE_BITS, VALUE_BITS, RENORMALIZE_KEYS)      \
    template void                                                                                                \
    launch_flash_attention_turboquant_decode_paged<HEAD_DIM, PARTITION_SIZE, MSE_BITS, VALUE_BITS, RENORMALIZE_KEYS>( \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&,           \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, float, cudaStream_t);
#define TAVRIN_TURBOQUANT_INSTANCES(HEAD_DIM, PARTITION_SIZE)                        \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 3, 3, false)       \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 3, 3, true)        \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 3, 4, false)       \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 3, 4, true)        \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 4, 3, false)       \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 4, 3, true)        \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 4, 4, false)       \
    TAVRIN_TURBOQUANT_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 4, 4, true)

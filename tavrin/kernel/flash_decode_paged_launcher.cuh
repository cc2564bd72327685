// Launcher templates of split-K decode: geometry, kernel choice and the two launches. Included by
// the instance files, which instantiate them explicitly; everyone else uses the declarations in
// flash_decode_paged_launch.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_paged_launch.h"
#include "flash_decode_paged_partition.cuh"
#include "flash_decode_paged_reduce.cuh"

namespace tavrin {

// The TP2 E4M3 scalar-fast choice: true when the environment and the window allow the fast
// kernel, in which case the dispatch counter has already been incremented (before the launch, so
// a refused launch and a launch under graph capture count too).
bool take_tp2_e4m3_scalar_fast_dispatch(int window_left, int window_right);

// Narrows a tensor extent to int, saturating (extents beyond int32 cannot be launched anyway).
inline int narrow_extent(int64_t extent) {
    return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent);
}

template <int HEAD_DIM, int PARTITION_SIZE, int SCHEDULE, typename TmpT>
void launch_flash_attention_decode_reduce(
    const void* tmp_out, const float* max_logits, const float* exp_sums, const int* seq_lens,
    const int* active_num_partitions, void* out, int num_seqs, int launch_num_partitions,
    int num_heads, int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head,
    int64_t tmp_out_stride_partition, int64_t max_logits_stride_seq,
    int64_t max_logits_stride_head, int64_t out_stride_seq, int64_t out_stride_head,
    int route_threshold0, int route_threshold1, int route_threshold2, int route_threshold3,
    int kv_capacity, cudaStream_t stream) {
    const dim3 grid(num_seqs, num_heads, 1);
    const dim3 block(kDecodeThreads, 1, 1);
    // Two floats per partition (maxima, weights), counted in 64 bits: past 2^30 partitions a 32-bit
    // count would wrap. Such a launch is refused by the runtime for its size, never for a wrapped one.
    const size_t shared_bytes =
        static_cast<size_t>(2 * static_cast<int64_t>(launch_num_partitions)) * sizeof(float);
    gpu::launch<&flash_attention_decode_reduce_kernel<HEAD_DIM, PARTITION_SIZE, SCHEDULE, TmpT>>(
        grid, block, shared_bytes, stream, static_cast<const TmpT*>(tmp_out), max_logits, exp_sums,
        seq_lens, active_num_partitions, static_cast<__half*>(out), num_seqs,
        launch_num_partitions, num_heads, tmp_out_stride_seq, tmp_out_stride_head,
        tmp_out_stride_partition, max_logits_stride_seq, max_logits_stride_head, out_stride_seq,
        out_stride_head, route_threshold0, route_threshold1, route_threshold2, route_threshold3,
        kv_capacity);
}

// Enqueues one partition-kernel instance with the family's argument list.
template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE, int ROUTE, bool ANCHORED, typename TmpT,
          bool SCALAR_FAST>
void enqueue_decode_partition(const TensorView& q, const TensorView& k_cache,
                              const TensorView& v_cache, const TensorView& block_table,
                              const TensorView& seq_lens, const TensorView& tmp_out,
                              const TensorView& max_logits, const TensorView& exp_sums,
                              const TensorView& active_num_partitions, float softmax_scale,
                              int launch_num_partitions, float k_scale, float v_scale,
                              int window_left, int window_right, cudaStream_t stream,
                              int route_param0, int route_param1, int route_param2,
                              const int* anchor_lens, int anchored_window) {
    const int num_seqs = narrow_extent(q.size(0));
    const int num_heads = narrow_extent(q.size(1));
    const int block_size = narrow_extent(k_cache.size(1));
    const int num_kv_heads = narrow_extent(k_cache.size(2));
    const int max_blocks_per_seq = narrow_extent(block_table.size(1));
    const int num_blocks = narrow_extent(k_cache.size(0) < v_cache.size(0) ? k_cache.size(0)
                                                                           : v_cache.size(0));
    const dim3 grid(num_seqs, num_heads, launch_num_partitions);
    const dim3 block(kDecodeThreads, 1, 1);
    gpu::launch<&flash_attention_decode_partition_kernel<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE,
                                                         ANCHORED, TmpT, SCALAR_FAST>>(
        grid, block, 0, stream, static_cast<const __half*>(q.data),
        static_cast<const void*>(k_cache.data), static_cast<const void*>(v_cache.data),
        static_cast<TmpT*>(tmp_out.data), static_cast<float*>(max_logits.data),
        static_cast<float*>(exp_sums.data), static_cast<const int*>(block_table.data),
        static_cast<const int*>(seq_lens.data), static_cast<const int*>(active_num_partitions.data),
        num_seqs, max_blocks_per_seq, launch_num_partitions, num_heads, num_kv_heads, block_size,
        q.stride(0), q.stride(1), tmp_out.stride(0), tmp_out.stride(1), tmp_out.stride(2),
        max_logits.stride(0), max_logits.stride(1), k_cache.stride(0), k_cache.stride(1),
        k_cache.stride(2), v_cache.stride(0), v_cache.stride(1), v_cache.stride(2), softmax_scale,
        k_scale, v_scale, window_left, window_right, route_param0, route_param1, route_param2,
        anchor_lens, anchored_window, num_blocks);
}

template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE, int ROUTE, typename TmpT>
void launch_flash_attention_decode_paged(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& block_table, const TensorView& seq_lens,
    const TensorView& tmp_out, const TensorView& max_logits, const TensorView& exp_sums,
    const TensorView& active_num_partitions, float softmax_scale, int launch_num_partitions,
    float k_scale, float v_scale, int window_left, int window_right, cudaStream_t stream,
    int route_param0, int route_param1, int route_param2, bool run_reduce,
    const int* anchor_lens, int anchored_window) {
    constexpr bool kTp2E4m3Configuration = HEAD_DIM == 256 && PARTITION_SIZE == 1024 &&
                                           KV_DTYPE == kKvCacheDtypeFp8E4m3 && ROUTE == 0 &&
                                           std::is_same<TmpT, float>::value;
    const bool anchored_request = anchor_lens != nullptr && anchored_window > 0;
    if constexpr (KV_DTYPE != kKvCacheDtypeFp16) {
        if (anchored_request) refuse_launch("anchored decode window requires an fp16 KV cache");
    }

#define TAVRIN_DECODE_PARTITION_ARGS                                                              \
    q, k_cache, v_cache, block_table, seq_lens, tmp_out, max_logits, exp_sums,                    \
        active_num_partitions, softmax_scale, launch_num_partitions, k_scale, v_scale,             \
        window_left, window_right, stream, route_param0, route_param1, route_param2, anchor_lens, \
        anchored_window

    if constexpr (KV_DTYPE == kKvCacheDtypeFp16 && ROUTE == 0) {
        if (anchored_request)
            enqueue_decode_partition<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, true, TmpT, false>(
                TAVRIN_DECODE_PARTITION_ARGS);
        else
            enqueue_decode_partition<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, false, TmpT, false>(
                TAVRIN_DECODE_PARTITION_ARGS);
    } else if constexpr (kTp2E4m3Configuration) {
        if (take_tp2_e4m3_scalar_fast_dispatch(window_left, window_right))
            enqueue_decode_partition<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, false, TmpT, true>(
                TAVRIN_DECODE_PARTITION_ARGS);
        else
            enqueue_decode_partition<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, false, TmpT, false>(
                TAVRIN_DECODE_PARTITION_ARGS);
    } else {
        enqueue_decode_partition<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, false, TmpT, false>(
            TAVRIN_DECODE_PARTITION_ARGS);
    }
#undef TAVRIN_DECODE_PARTITION_ARGS

    // Follows the partition launch whether or not the runtime accepted it; the caller checks the
    // last error once for both.
    if (run_reduce) {
        const int num_seqs = narrow_extent(q.size(0));
        const int num_heads = narrow_extent(q.size(1));
        const int kv_capacity = paged_kv_capacity(narrow_extent(k_cache.size(1)),
                                                  narrow_extent(block_table.size(1)));
        launch_flash_attention_decode_reduce<HEAD_DIM, PARTITION_SIZE, 0, TmpT>(
            tmp_out.data, static_cast<const float*>(max_logits.data),
            static_cast<const float*>(exp_sums.data), static_cast<const int*>(seq_lens.data),
            static_cast<const int*>(active_num_partitions.data), out.data, num_seqs,
            launch_num_partitions, num_heads, tmp_out.stride(0), tmp_out.stride(1),
            tmp_out.stride(2), max_logits.stride(0), max_logits.stride(1), out.stride(0),
            out.stride(1), 0, 0, 0, 0, kv_capacity, stream);
    }
}

}  // namespace tavrin

// Explicit instantiations, one per row of an instance file (instances/), each with the
// launcher's signature stated here once.
#define TAVRIN_DECODE_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, TmpT)                   \
    template void launch_flash_attention_decode_paged<HEAD_DIM, PARTITION_SIZE, KV_DTYPE, ROUTE, TmpT>( \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&,                     \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&,                     \
        const TensorView&, const TensorView&, float, int, float, float, int, int, cudaStream_t,         \
        int, int, int, bool, const int*, int);
#define TAVRIN_DECODE_REDUCE_INSTANCE(HEAD_DIM, PARTITION_SIZE, SCHEDULE, TmpT)                              \
    template void launch_flash_attention_decode_reduce<HEAD_DIM, PARTITION_SIZE, SCHEDULE, TmpT>(            \
        const void*, const float*, const float*, const int*, const int*, void*, int, int, int, int64_t,      \
        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int, int, int, int, cudaStream_t);
// What the decode entry dispatches to for one head dimension and partition size: the four
// cache/workspace combinations and the reduce of each workspace type.
#define TAVRIN_DECODE_ENTRY_INSTANCES(HEAD_DIM, PARTITION_SIZE)              \
    TAVRIN_DECODE_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 0, 0, __half) \
    TAVRIN_DECODE_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 1, 0, float)  \
    TAVRIN_DECODE_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 1, 0, __half) \
    TAVRIN_DECODE_LAUNCHER_INSTANCE(HEAD_DIM, PARTITION_SIZE, 2, 0, __half) \
    TAVRIN_DECODE_REDUCE_INSTANCE(HEAD_DIM, PARTITION_SIZE, 0, __half)      \
    TAVRIN_DECODE_REDUCE_INSTANCE(HEAD_DIM, PARTITION_SIZE, 0, float)

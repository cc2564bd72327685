// The wide tensor-core partition launcher of XQA decode: instance checks, kernel choice, function
// attributes, the partition launch and the merge. Included by the instance files
// (instances/xqa_wide_*.cu), which instantiate it; everyone else uses flash_decode_xqa_launch.h.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_paged_launch.h"
#include "flash_decode_xqa_launch.h"
#include "flash_decode_xqa_partition.cuh"
#include "kv_cache_dtype.h"

namespace tavrin {

namespace xqa_launch_detail {

inline int narrow(int64_t extent) { return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent); }

// Whether element offsets `stride` of the first `dims` dimensions of a tensor (of those with more
// than one element) and its data address keep every row start on a multiple of `bytes`.
inline bool rows_aligned(const TensorView& t, int dims, int64_t element_bytes, int64_t bytes) {
    if (reinterpret_cast<uintptr_t>(t.data) % static_cast<uintptr_t>(bytes) != 0) return false;
    for (int i = 0; i < dims; ++i)
        if (t.size(i) > 1 && (t.stride(i) * element_bytes) % bytes != 0) return false;
    return true;
}

[[noreturn]] inline void refuse(const std::string& message) { refuse_launch(message.c_str()); }

}  // namespace xqa_launch_detail

template <int PARTITION_SIZE, int Q_PER_KV, bool PADDED_SMEM, int CTA_THREADS, int MIN_CTAS_PER_SM, int PAGE_SIZE,
          bool FIXED_LAYOUT, bool ALIGNED_SMEM, int SCHEDULE, bool QK_PIPELINE, bool PAGE_IDS, bool PAIR_LOAD,
          int KV_DTYPE, bool SHARED_LUT, typename TmpT>
void launch_flash_attention_decode_paged_xqa_tc_256_wide(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& active_num_partitions, float scale,
    float k_scale, float v_scale, int launch_num_partitions, bool split_reduce, int split_reduce_d_tile,
    cudaStream_t stream, int t0, int t1, int t2, bool run_reduce, KvCacheStorage k_cache_storage) {
    using Layout = XqaWideLayout<PARTITION_SIZE, PADDED_SMEM, CTA_THREADS, PAGE_SIZE, ALIGNED_SMEM, QK_PIPELINE,
                                 PAGE_IDS, SHARED_LUT>;
    using xqa_launch_detail::narrow;
    using xqa_launch_detail::refuse;
    static_assert(KV_DTYPE == kKvCacheDtypeFp8E4m3 || KV_DTYPE == -1, "E4M3, or FP16 / E5M2 by the cache");
    static_assert(std::is_same<TmpT, float>::value == (KV_DTYPE == kKvCacheDtypeFp8E4m3),
                  "FP32 partials for E4M3 caches, FP16 for the others");

    const int num_seqs = narrow(q.size(0));
    const int num_heads = narrow(q.size(1));
    const int num_kv_heads = narrow(k_cache.size(2));
    const int block_size = narrow(k_cache.size(1));
    const int max_num_blocks = narrow(block_table.size(1));

    if constexpr (KV_DTYPE == kKvCacheDtypeFp8E4m3) {
        if (k_cache_storage != KvCacheStorage::kUint8) refuse_launch("E4M3 XQA requires uint8 KV cache");
    } else if constexpr (PAIR_LOAD) {
        if (k_cache_storage != KvCacheStorage::kUint8) refuse_launch("Paired XQA loads require uint8 FP8 KV cache");
    }
    const bool fp8 = KV_DTYPE == kKvCacheDtypeFp8E4m3 || k_cache_storage == KvCacheStorage::kUint8;

    // Our own refusals: what the kernel needs to stay inside its shared memory and the tensors.
    if constexpr (PAGE_SIZE == 0) {
        if (block_size < Layout::kMinBlockSize)
            refuse("XQA decode kernel with a run-time page size needs block_size >= " +
                   std::to_string(Layout::kMinBlockSize) + " for its shared block-id area, got " +
                   std::to_string(block_size));
    } else {
        if (block_size != PAGE_SIZE)
            refuse("XQA decode kernel for pages of " + std::to_string(PAGE_SIZE) + " tokens got block_size " +
                   std::to_string(block_size));
    }
    if constexpr (FIXED_LAYOUT) {
        constexpr int64_t kBlockStride = KV_DTYPE == kKvCacheDtypeFp8E4m3 ? PAGE_SIZE * 512 : PAGE_SIZE * 256;
        const bool fixed = num_kv_heads == 1 && k_cache.stride(0) == kBlockStride && k_cache.stride(1) == 256 &&
                           v_cache.stride(0) == kBlockStride && v_cache.stride(1) == 256;
        if (!fixed)
            refuse("XQA decode kernel with a fixed cache layout needs one KV head and K/V block and slot strides " +
                   std::to_string(kBlockStride) + ", 256");
    }
    const int64_t cache_element_bytes = fp8 ? 1 : 2;
    const int64_t cache_vector_bytes = fp8 && !PAIR_LOAD ? 8 : 16;
    if (!xqa_launch_detail::rows_aligned(q, 2, 2, 16))
        refuse_launch("XQA decode reads q rows as 16-byte vectors: q must be 16-byte aligned and its batch and "
                      "head strides multiples of 8 elements");
    if (!xqa_launch_detail::rows_aligned(k_cache, 3, cache_element_bytes, cache_vector_bytes) ||
        !xqa_launch_detail::rows_aligned(v_cache, 3, cache_element_bytes, cache_vector_bytes))
        refuse("XQA decode reads KV cache rows as " + std::to_string(cache_vector_bytes) +
               "-byte vectors: k_cache and v_cache must be " + std::to_string(cache_vector_bytes) +
               "-byte aligned and their block, slot and head strides multiples of " +
               std::to_string(cache_vector_bytes) + " bytes");

    const int num_blocks = narrow(k_cache.size(0) < v_cache.size(0) ? k_cache.size(0) : v_cache.size(0));
    const int kv_capacity = paged_kv_capacity(PAGE_SIZE > 0 ? PAGE_SIZE : block_size, max_num_blocks);

    auto launch_partitions = [&](auto kernel_tag) {
        constexpr auto kKernel = decltype(kernel_tag)::value;
        constexpr int kBytes = Layout::kSharedBytes;
        // The results of the attribute calls are not examined here: an error they leave pending is
        // reported by the check after the launch.
        (void)cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kBytes);
        if constexpr (MIN_CTAS_PER_SM == 2)
            (void)cudaFuncSetAttribute(kKernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
        gpu::launch<kKernel>(
            dim3(num_seqs, num_kv_heads, launch_num_partitions), dim3(CTA_THREADS, 1, 1), kBytes, stream,
            static_cast<const __half*>(q.data), static_cast<const void*>(k_cache.data),
            static_cast<const void*>(v_cache.data), static_cast<TmpT*>(tmp_out.data),
            static_cast<float*>(max_logits.data), static_cast<float*>(exp_sums.data),
            static_cast<const int*>(block_table.data), static_cast<const int*>(seq_lens.data),
            static_cast<const int*>(active_num_partitions.data), num_seqs, max_num_blocks, launch_num_partitions,
            num_heads, num_kv_heads, block_size, q.stride(0), q.stride(1), tmp_out.stride(0), tmp_out.stride(1),
            tmp_out.stride(2), max_logits.stride(0), max_logits.stride(1), k_cache.stride(0), k_cache.stride(1),
            k_cache.stride(2), v_cache.stride(0), v_cache.stride(1), v_cache.stride(2), scale, k_scale, v_scale, t0,
            t1, t2, num_blocks);
    };
#define TAVRIN_XQA_PARTITION_KERNEL(CODE)                                                                        \
    std::integral_constant<decltype(&flash_attention_decode_xqa_tc_partition_kernel_256_wide<                   \
                               PARTITION_SIZE, Q_PER_KV, PADDED_SMEM, CTA_THREADS, MIN_CTAS_PER_SM, PAGE_SIZE,   \
                               FIXED_LAYOUT, ALIGNED_SMEM, CODE, SCHEDULE, QK_PIPELINE, PAGE_IDS, PAIR_LOAD,     \
                               SHARED_LUT, TmpT>),                                                               \
                           &flash_attention_decode_xqa_tc_partition_kernel_256_wide<                             \
                               PARTITION_SIZE, Q_PER_KV, PADDED_SMEM, CTA_THREADS, MIN_CTAS_PER_SM, PAGE_SIZE,   \
                               FIXED_LAYOUT, ALIGNED_SMEM, CODE, SCHEDULE, QK_PIPELINE, PAGE_IDS, PAIR_LOAD,     \
                               SHARED_LUT, TmpT>>()
    if constexpr (KV_DTYPE == kKvCacheDtypeFp8E4m3) {
        launch_partitions(TAVRIN_XQA_PARTITION_KERNEL(kKvCacheDtypeFp8E4m3));
    } else if constexpr (PAIR_LOAD) {
        launch_partitions(TAVRIN_XQA_PARTITION_KERNEL(kKvCacheDtypeFp8E5m2));
    } else {
        if (fp8) launch_partitions(TAVRIN_XQA_PARTITION_KERNEL(kKvCacheDtypeFp8E5m2));
        else launch_partitions(TAVRIN_XQA_PARTITION_KERNEL(kKvCacheDtypeFp16));
    }
#undef TAVRIN_XQA_PARTITION_KERNEL
    check_xqa_launch(cudaGetLastError());

    if (!run_reduce) return;
    if (split_reduce) {
        if constexpr (PARTITION_SIZE == -1) {
            refuse_launch("Runtime wave partitions do not support split reduction");
        } else {
            // The split-reduce serves every sequence of the launches it merges, thresholds 0; a
            // schedule that serves lengths from its first threshold on starts at the lowest int, so
            // that a negative stored length (an empty sequence) gets its zero row too.
            constexpr int kFirstThreshold = SCHEDULE == 1 || SCHEDULE == 9 ? INT32_MIN : 0;
            launch_flash_attention_decode_xqa_split_reduce<PARTITION_SIZE, SCHEDULE, TmpT>(
                out, seq_lens, tmp_out, max_logits, exp_sums, launch_num_partitions, split_reduce_d_tile, stream,
                kFirstThreshold, 0, 0, kv_capacity);
        }
        return;
    }
    // The reduce kernel's first threshold is the 64/256 boundary of PARTITION_SIZE 0; its other
    // three play the partition kernel's t0, t1, t2.
    launch_flash_attention_decode_reduce<256, PARTITION_SIZE, SCHEDULE, TmpT>(
        tmp_out.data, static_cast<const float*>(max_logits.data), static_cast<const float*>(exp_sums.data),
        static_cast<const int*>(seq_lens.data), static_cast<const int*>(active_num_partitions.data), out.data,
        num_seqs, launch_num_partitions, num_heads, tmp_out.stride(0), tmp_out.stride(1), tmp_out.stride(2),
        max_logits.stride(0), max_logits.stride(1), out.stride(0), out.stride(1), t1 > 0 ? t1 : t0, t0, t1, t2,
        kv_capacity, stream);
    check_xqa_launch(cudaGetLastError());
}

}  // namespace tavrin

// Explicit instantiation of one wide launcher, with the launcher's signature stated once.
#define TAVRIN_XQA_WIDE_INSTANCE(P, Q, PAD, THR, MIN, PAGE, FIX, ALN, S, QKP, IDS, PAIR, KV, LUT, T)          \
    template void launch_flash_attention_decode_paged_xqa_tc_256_wide<P, Q, PAD, THR, MIN, PAGE, FIX, ALN, S, \
                                                                      QKP, IDS, PAIR, KV, LUT, T>(            \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&,         \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&, float,  \
        float, float, int, bool, int, cudaStream_t, int, int, int, bool, KvCacheStorage);

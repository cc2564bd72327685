// Host-side interface of the XQA tensor-core decode: the wide partition launcher, the split-reduce
// launcher, the table of wide launcher instances the routes choose from, and the instance lists
// that the instance files (instances/xqa_*.cu) instantiate. Plain C++ and CUDA-runtime types only,
// like flash_decode_paged_launch.h, whose TensorView and refuse_launch it uses.
//
// ------------------------------------------------------------------------------------------------
// What a caller must guarantee (the XQA entry checks it before calling in):
//  * q [B, H, 256] FP16; k_cache, v_cache [num_blocks, block_size, H_kv, 256] of the same sizes,
//    FP16 or UINT8 FP8 codes; H = Q_PER_KV * H_kv; out [B, H, 256] FP16 with a contiguous last
//    dimension.
//  * block_table INT32 and seq_lens INT32 contiguous, with at least B rows / entries.
//  * tmp_out [>= B, >= H, >= launch_num_partitions, 256] of TmpT with a contiguous last
//    dimension; max_logits and exp_sums FP32 [>= B, >= H, >= launch_num_partitions] sharing one
//    layout with a unit-stride partition dimension.
//
// What the launchers refuse themselves (refuse_launch, before anything is set or enqueued):
//  * the element type of k_cache that an instance cannot read ("E4M3 XQA requires uint8 KV
//    cache", "Paired XQA loads require uint8 FP8 KV cache");
//  * then, as our own additions: a run-time block size below the instance's minimum (its shared
//    block-id area), a block size other than a fixed PAGE_SIZE, cache strides other than those a
//    FIXED_LAYOUT instance is built for, and q / K / V rows not aligned for the kernel's vector
//    loads.
//
// What the kernels guard themselves: lengths are clamped to the block table's capacity
// (block_size * max_num_blocks) and block ids outside [0, num_blocks) mask their tokens; the
// split-reduce and the reduce kernel clamp with the same capacity, so a merge never reads a
// partition that was not written.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "flash_decode_paged_launch.h"

namespace tavrin {

// Element type of a cache tensor, as far as the launchers tell the encodings apart.
enum class KvCacheStorage : int { kHalf, kUint8, kOther };

// Raises the tensor library's CUDA error (the runtime's error string) when `status` is not
// cudaSuccess; used after every launch of the XQA launchers.
void check_xqa_launch(cudaError_t status);

// The wide tensor-core partition launcher: the partition kernel over (B, H_kv,
// launch_num_partitions), then, when run_reduce, the merge into `out`: the split-reduce with
// thresholds 0, 0, 0 when split_reduce (refused for PARTITION_SIZE -1 after the partition launch),
// else flash_attention_decode_reduce_kernel<256, PARTITION_SIZE, SCHEDULE, TmpT> with thresholds
// (t1 > 0 ? t1 : t0, t0, t1, t2). Each launch is checked. k_cache_storage is k_cache's element
// type: KV_DTYPE -1 launches the E5M2 kernel for UINT8 and the FP16 kernel otherwise.
template <int PARTITION_SIZE, int Q_PER_KV, bool PADDED_SMEM, int CTA_THREADS, int MIN_CTAS_PER_SM, int PAGE_SIZE,
          bool FIXED_LAYOUT, bool ALIGNED_SMEM, int SCHEDULE, bool QK_PIPELINE, bool PAGE_IDS, bool PAIR_LOAD,
          int KV_DTYPE, bool SHARED_LUT, typename TmpT>
void launch_flash_attention_decode_paged_xqa_tc_256_wide(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& active_num_partitions, float scale,
    float k_scale, float v_scale, int launch_num_partitions, bool split_reduce, int split_reduce_d_tile,
    cudaStream_t stream, int t0, int t1, int t2, bool run_reduce, KvCacheStorage k_cache_storage);

// The two-pass split-reduce: statistics kernel over (B, H) with 256 threads and
// 4 * launch_num_partitions bytes of dynamic shared memory, then the output kernel of D_TILE 16
// or 32 when d_tile says so, else 8, over (B, H, 256 / D_TILE); each launch is checked. B and H
// are out's first two sizes. kv_capacity: the block table's capacity in tokens (as the partition
// kernels clamp lengths), INT32_MAX when there is no cache to bound them.
template <int PARTITION_SIZE, int SCHEDULE, typename TmpT>
void launch_flash_attention_decode_xqa_split_reduce(const TensorView& out, const TensorView& seq_lens,
                                                    const TensorView& tmp_out, const TensorView& max_logits,
                                                    const TensorView& exp_sums, int launch_num_partitions, int d_tile,
                                                    cudaStream_t stream, int t0, int t1, int t2, int kv_capacity);

// ---- instance table ---------------------------------------------------------------------------

// The template arguments of one wide launcher instance, in the launcher's order.
struct XqaWideInstance {
    int partition_size;
    int q_per_kv;
    bool padded_smem;
    int cta_threads;
    int min_ctas_per_sm;
    int page_size;
    bool fixed_layout;
    bool aligned_smem;
    int schedule;
    bool qk_pipeline;
    bool page_ids;
    bool pair_load;
    int kv_dtype;
    bool shared_lut;
    bool tmp_out_fp32;

    bool operator==(const XqaWideInstance& o) const {
        return partition_size == o.partition_size && q_per_kv == o.q_per_kv && padded_smem == o.padded_smem &&
               cta_threads == o.cta_threads && min_ctas_per_sm == o.min_ctas_per_sm && page_size == o.page_size &&
               fixed_layout == o.fixed_layout && aligned_smem == o.aligned_smem && schedule == o.schedule &&
               qk_pipeline == o.qk_pipeline && page_ids == o.page_ids && pair_load == o.pair_load &&
               kv_dtype == o.kv_dtype && shared_lut == o.shared_lut && tmp_out_fp32 == o.tmp_out_fp32;
    }
};

using XqaWideLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, const TensorView&, float, float, float, int, bool, int,
                                 cudaStream_t, int, int, int, bool, KvCacheStorage);

struct XqaWideRow {
    XqaWideInstance instance;
    XqaWideLauncher launch;
};

// Every wide launcher instance, in the order of the lists below.
const XqaWideRow* xqa_wide_launchers(int* count);

// The launcher of exactly this instance, or null when it is not instantiated.
XqaWideLauncher find_xqa_wide_launcher(const XqaWideInstance& instance);

using XqaSplitReduceLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&, const TensorView&,
                                        const TensorView&, int, int, cudaStream_t, int, int, int, int);

struct XqaSplitReduceRow {
    int partition_size;
    int schedule;
    bool tmp_out_fp32;
    XqaSplitReduceLauncher launch;
};

// Every split-reduce instance.
const XqaSplitReduceRow* xqa_split_reduce_launchers(int* count);

}  // namespace tavrin

// ---- instance lists ---------------------------------------------------------------------------
// X(PARTITION_SIZE, Q_PER_KV, PADDED_SMEM, CTA_THREADS, MIN_CTAS_PER_SM, PAGE_SIZE, FIXED_LAYOUT,
//   ALIGNED_SMEM, SCHEDULE, QK_PIPELINE, PAGE_IDS, PAIR_LOAD, KV_DTYPE, SHARED_LUT, TmpT)
// One list per instance file, so that the files build in parallel and a change to one list
// rebuilds one file. KV_DTYPE 1 is E4M3 (one kernel each); -1 is FP16 or E5M2 by the cache's
// element type (two kernels each, one for paired loads).

// E4M3, partition sizes 64 / 128 / 256: page ids with paired loads, on run-time or fixed 800 pages.
#define TAVRIN_XQA_WIDE_E4M3_SHORT(X, P)                                                   \
    X(P, 6, true, 192, 2, 0, false, false, 0, false, true, true, 1, false, float)          \
    X(P, 6, true, 192, 2, 800, true, false, 0, false, true, true, 1, false, float)         \
    X(P, 6, true, 256, 1, 0, false, false, 0, false, false, false, 1, false, float)        \
    X(P, 6, true, 256, 1, 0, false, false, 0, false, true, true, 1, false, float)
#define TAVRIN_XQA_WIDE_E4M3_P64(X) TAVRIN_XQA_WIDE_E4M3_SHORT(X, 64)
#define TAVRIN_XQA_WIDE_E4M3_P128(X) TAVRIN_XQA_WIDE_E4M3_SHORT(X, 128)
#define TAVRIN_XQA_WIDE_E4M3_P256(X) TAVRIN_XQA_WIDE_E4M3_SHORT(X, 256)
// E4M3 per-sequence partition sizes: the short range (0) and the merged long range (-1).
#define TAVRIN_XQA_WIDE_E4M3_RUNTIME_SIZES(X)                                              \
    X(0, 6, true, 256, 1, 0, false, false, -1, false, false, false, 1, false, float)       \
    X(-1, 6, true, 192, 2, 0, false, false, 9, false, true, false, 1, true, float)
#define TAVRIN_XQA_WIDE_E4M3_WAVE_PAGE800(X)                                               \
    X(-1, 6, true, 192, 2, 800, false, false, 9, false, true, false, 1, true, float)       \
    X(-1, 6, true, 192, 2, 800, true, false, 9, false, true, false, 1, true, float)
#define TAVRIN_XQA_WIDE_E4M3_WAVE_PAGE1568(X)                                              \
    X(-1, 6, true, 192, 2, 1568, false, false, 9, false, true, false, 1, true, float)      \
    X(-1, 6, true, 192, 2, 1568, true, false, 9, false, true, false, 1, true, float)
// E4M3 page-specialised instances of the single-sequence routes: pages 800, 1568 and run time.
#define TAVRIN_XQA_WIDE_E4M3_PAGED(X, P, S)                                                \
    X(P, 6, true, 192, 2, 800, false, false, S, false, true, false, 1, true, float)        \
    X(P, 6, true, 192, 2, 1568, false, false, S, false, true, false, 1, true, float)       \
    X(P, 6, true, 192, 2, 0, false, false, S, false, true, false, 1, true, float)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P256_S1(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 256, 1)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P512_S0(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 512, 0)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P512_S8(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 512, 8)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P896_S0(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 896, 0)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P896_S8(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 896, 8)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P1024_S0(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 1024, 0)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P1664_S0(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 1664, 0)
#define TAVRIN_XQA_WIDE_E4M3_PAGED_P1664_S1(X) TAVRIN_XQA_WIDE_E4M3_PAGED(X, 1664, 1)

// FP16 / E5M2, generic family: every q_per_kv, padded or not, 256 threads.
#define TAVRIN_XQA_WIDE_GENERIC(X, P, Q)                                                   \
    X(P, Q, false, 256, 1, 0, false, false, 0, false, false, false, -1, false, __half)     \
    X(P, Q, true, 256, 1, 0, false, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_GENERIC_P256_Q4(X) TAVRIN_XQA_WIDE_GENERIC(X, 256, 4)
#define TAVRIN_XQA_WIDE_GENERIC_P256_Q6(X) TAVRIN_XQA_WIDE_GENERIC(X, 256, 6)
#define TAVRIN_XQA_WIDE_GENERIC_P256_Q8(X) TAVRIN_XQA_WIDE_GENERIC(X, 256, 8)
#define TAVRIN_XQA_WIDE_GENERIC_P512_Q4(X) TAVRIN_XQA_WIDE_GENERIC(X, 512, 4)
#define TAVRIN_XQA_WIDE_GENERIC_P512_Q6(X) TAVRIN_XQA_WIDE_GENERIC(X, 512, 6)
#define TAVRIN_XQA_WIDE_GENERIC_P512_Q8(X) TAVRIN_XQA_WIDE_GENERIC(X, 512, 8)
#define TAVRIN_XQA_WIDE_GENERIC_P1024_Q4(X) TAVRIN_XQA_WIDE_GENERIC(X, 1024, 4)
#define TAVRIN_XQA_WIDE_GENERIC_P1024_Q6(X) TAVRIN_XQA_WIDE_GENERIC(X, 1024, 6)
#define TAVRIN_XQA_WIDE_GENERIC_P1024_Q8(X) TAVRIN_XQA_WIDE_GENERIC(X, 1024, 8)

// FP16 / E5M2 dual-CTA family (192 threads, two CTAs per SM), by partition size and page.
#define TAVRIN_XQA_WIDE_DUAL_P256_RUNTIME(X)                                               \
    X(256, 6, true, 192, 2, 0, false, false, 0, false, false, false, -1, false, __half)    \
    X(256, 6, true, 192, 2, 0, false, false, 0, false, true, true, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P256_PAGE4(X)                                                 \
    X(256, 6, true, 192, 2, 4, false, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P256_PAGE16(X)                                                \
    X(256, 6, true, 192, 2, 16, false, false, 0, false, false, false, -1, false, __half)   \
    X(256, 6, true, 192, 2, 16, true, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P256_PAGE784(X)                                               \
    X(256, 6, false, 192, 2, 784, false, false, 0, false, false, false, -1, false, __half) \
    X(256, 6, true, 192, 2, 784, false, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P256_PAGE784_ALIGNED(X)                                       \
    X(256, 6, true, 192, 2, 784, false, true, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P512(X)                                                       \
    X(512, 6, false, 192, 2, 0, false, false, 0, false, false, false, -1, false, __half)   \
    X(512, 6, true, 192, 2, 4, false, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P512_PAGE784(X)                                               \
    X(512, 6, false, 192, 2, 784, false, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P1024(X)                                                      \
    X(1024, 6, false, 192, 2, 0, false, false, 0, false, false, false, -1, false, __half)  \
    X(1024, 6, true, 192, 2, 4, false, false, 0, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_DUAL_P1024_PAGE784(X)                                              \
    X(1024, 6, false, 192, 2, 784, false, false, 0, false, false, false, -1, false, __half)

// FP16 / E5M2 length-range schedules of the single-sequence and batched routes.
#define TAVRIN_XQA_WIDE_RANGE_P256_S5(X)                                                   \
    X(256, 6, true, 192, 2, 784, false, false, 5, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P256_S6(X)                                                   \
    X(256, 6, true, 256, 1, 0, false, false, 6, false, false, false, -1, false, __half)    \
    X(256, 6, true, 256, 1, 0, false, false, 6, false, true, false, -1, false, __half)     \
    X(256, 6, true, 256, 1, 0, false, false, 6, false, true, true, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P1024_SHORT(X)                                               \
    X(1024, 6, false, 256, 1, 784, false, false, -1, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P1024_S1(X)                                                  \
    X(1024, 6, false, 192, 2, 0, false, false, 1, false, false, false, -1, false, __half)  \
    X(1024, 6, false, 192, 2, 0, false, false, 1, false, true, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P1024_PAIR(X)                                             \
    X(1024, 6, false, 192, 2, 0, false, false, 1, false, true, true, -1, false, __half)    \
    X(1024, 6, false, 256, 1, 0, false, false, 6, false, true, true, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P1024_PAGE784(X)                                             \
    X(1024, 6, false, 192, 2, 784, false, false, 1, false, false, false, -1, false, __half) \
    X(1024, 6, false, 192, 2, 784, false, false, 4, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P1024_FINAL(X)                                               \
    X(1024, 6, false, 192, 2, 784, false, false, 7, false, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_RANGE_P1024_S6(X)                                                  \
    X(1024, 6, false, 256, 1, 0, false, false, 6, false, false, false, -1, false, __half)  \
    X(1024, 6, false, 256, 1, 0, false, false, 6, false, true, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_QK_PIPELINE_192(X)                                                 \
    X(1024, 6, false, 192, 2, 784, false, false, 6, true, false, false, -1, false, __half)
#define TAVRIN_XQA_WIDE_QK_PIPELINE_256(X)                                                 \
    X(1024, 6, false, 256, 2, 784, false, false, 6, true, false, false, -1, false, __half)

// Every list, in table order.
#define TAVRIN_XQA_WIDE_ALL(X)                                                                      \
    TAVRIN_XQA_WIDE_E4M3_P64(X) TAVRIN_XQA_WIDE_E4M3_P128(X) TAVRIN_XQA_WIDE_E4M3_P256(X)         \
    TAVRIN_XQA_WIDE_E4M3_RUNTIME_SIZES(X) TAVRIN_XQA_WIDE_E4M3_WAVE_PAGE800(X)                    \
    TAVRIN_XQA_WIDE_E4M3_WAVE_PAGE1568(X)                                                         \
    TAVRIN_XQA_WIDE_DUAL_P256_RUNTIME(X) TAVRIN_XQA_WIDE_DUAL_P256_PAGE4(X)                       \
    TAVRIN_XQA_WIDE_DUAL_P256_PAGE16(X) TAVRIN_XQA_WIDE_DUAL_P256_PAGE784(X)                      \
    TAVRIN_XQA_WIDE_DUAL_P256_PAGE784_ALIGNED(X)                                                  \
    TAVRIN_XQA_WIDE_GENERIC_P256_Q4(X) TAVRIN_XQA_WIDE_GENERIC_P256_Q6(X)                         \
    TAVRIN_XQA_WIDE_GENERIC_P256_Q8(X) TAVRIN_XQA_WIDE_RANGE_P256_S5(X)                           \
    TAVRIN_XQA_WIDE_RANGE_P256_S6(X)                                                              \
    TAVRIN_XQA_WIDE_DUAL_P512(X) TAVRIN_XQA_WIDE_DUAL_P512_PAGE784(X)                             \
    TAVRIN_XQA_WIDE_GENERIC_P512_Q4(X) TAVRIN_XQA_WIDE_GENERIC_P512_Q6(X)                         \
    TAVRIN_XQA_WIDE_GENERIC_P512_Q8(X)                                                            \
    TAVRIN_XQA_WIDE_RANGE_P1024_SHORT(X) TAVRIN_XQA_WIDE_DUAL_P1024(X)                            \
    TAVRIN_XQA_WIDE_DUAL_P1024_PAGE784(X) TAVRIN_XQA_WIDE_GENERIC_P1024_Q4(X)                     \
    TAVRIN_XQA_WIDE_GENERIC_P1024_Q6(X) TAVRIN_XQA_WIDE_GENERIC_P1024_Q8(X)                       \
    TAVRIN_XQA_WIDE_RANGE_P1024_S1(X) TAVRIN_XQA_WIDE_RANGE_P1024_PAIR(X)                      \
    TAVRIN_XQA_WIDE_RANGE_P1024_PAGE784(X) TAVRIN_XQA_WIDE_RANGE_P1024_FINAL(X)                   \
    TAVRIN_XQA_WIDE_RANGE_P1024_S6(X) TAVRIN_XQA_WIDE_QK_PIPELINE_192(X)                          \
    TAVRIN_XQA_WIDE_QK_PIPELINE_256(X)                                                            \
    TAVRIN_XQA_WIDE_E4M3_PAGED_P512_S8(X) TAVRIN_XQA_WIDE_E4M3_PAGED_P896_S8(X)                   \
    TAVRIN_XQA_WIDE_E4M3_PAGED_P1664_S1(X) TAVRIN_XQA_WIDE_E4M3_PAGED_P256_S1(X)                  \
    TAVRIN_XQA_WIDE_E4M3_PAGED_P512_S0(X) TAVRIN_XQA_WIDE_E4M3_PAGED_P896_S0(X)                   \
    TAVRIN_XQA_WIDE_E4M3_PAGED_P1024_S0(X) TAVRIN_XQA_WIDE_E4M3_PAGED_P1664_S0(X)

// Split-reduce instances: X(PARTITION_SIZE, SCHEDULE, TmpT), one list per instance file. The
// statistics kernel does not depend on TmpT: the pairs that share it sit in one list, so that each
// statistics kernel is compiled once.
#define TAVRIN_XQA_SPLIT_REDUCE_E4M3_PAGED(X) \
    X(512, 8, float) X(896, 8, float) X(1664, 1, float) X(256, 1, float)
#define TAVRIN_XQA_SPLIT_REDUCE_E4M3_RANGES(X) \
    X(896, 0, float) X(1664, 0, float) X(0, -1, float) X(64, 0, float) X(128, 0, float)
#define TAVRIN_XQA_SPLIT_REDUCE_P256_P512(X) \
    X(256, 0, float) X(256, 0, __half) X(512, 0, float) X(512, 0, __half) X(0, 0, __half)
#define TAVRIN_XQA_SPLIT_REDUCE_P1024_P256_RANGES(X) \
    X(1024, 0, float) X(1024, 0, __half) X(256, 5, __half) X(256, 6, __half)
#define TAVRIN_XQA_SPLIT_REDUCE_P1024_RANGES(X) \
    X(1024, -1, __half) X(1024, 1, __half) X(1024, 4, __half) X(1024, 6, __half) X(1024, 7, __half)
#define TAVRIN_XQA_SPLIT_REDUCE_ALL(X)                                                            \
    TAVRIN_XQA_SPLIT_REDUCE_E4M3_PAGED(X) TAVRIN_XQA_SPLIT_REDUCE_E4M3_RANGES(X)                \
    TAVRIN_XQA_SPLIT_REDUCE_P256_P512(X) TAVRIN_XQA_SPLIT_REDUCE_P1024_P256_RANGES(X)           \
    TAVRIN_XQA_SPLIT_REDUCE_P1024_RANGES(X)

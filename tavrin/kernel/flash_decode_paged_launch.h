// Host-side interface of the paged split-K decode kernels: launchers, the dispatch used by the
// decode entry functions, the TP2 E4M3 scalar-fast dispatch counter and the reduce launcher that
// the other decode paths share. Plain C++ and CUDA-runtime types only: entry files (.cpp, with
// torch) and launchers (.cu, without torch) both include it.
//
// Signatures here are stable; any later change is listed in this block.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions must guarantee before calling in (the kernels rely on it):
//
//  * Alignment of vector loads. The key dot product reads each element pair of a key row with
//    one load:
//      - FP16 caches (code 0): k_cache data pointer 4-byte aligned and k_cache strides of dims
//        0, 1 and 2 even (multiples of 2 elements).
//      - FP8 E5M2 caches (code 2): k_cache data pointer 2-byte aligned and k_cache strides of
//        dims 0, 1 and 2 even (multiples of 2 codes).
//      - FP8 E4M3 caches (code 1), v_cache of any code, q, out, tmp_out, max_logits, exp_sums,
//        scores: element-aligned only (every other access is one element wide).
//    The same rule holds for decode_qk_scores (it reads keys exactly like the decode kernel).
//  * block_table and seq_lens are read as dense row-major arrays (block_table rows of
//    block_table.size(1) entries, seq_lens at flat index b), so both must be contiguous.
//  * max_logits has unit stride in its last dimension and exp_sums the strides of max_logits
//    (exp_sums is written at max_logits' offsets).
//  * v_cache has the sizes of k_cache: both caches are addressed with k_cache's block_size and
//    KV head count. (The block-id guard below uses the smaller block count of the two.)
//  * H is a positive multiple of H_kv (H_kv > 0); B > 0 (an empty grid is a launch error).
//  * 0 < launch_num_partitions <= tmp_out.size(2); 8 * launch_num_partitions + 80 bytes of
//    shared memory must fit the 48 KB default (the reduce launch is refused otherwise).
//
// What the kernels guard themselves (so user-controlled indices never leave the tensors):
//  * seq_lens[b] is clamped to the block table's capacity block_size * max_blocks_per_seq
//    (computed without overflow, saturated at INT32_MAX); a zero block_size or a table without
//    columns gives capacity 0, so such a sequence is treated as empty. The reduce kernel clamps
//    with the same capacity so it never merges partitions that were not written.
//  * A block id outside [0, num_blocks) is never dereferenced: its tokens count as masked
//    (logit -1e30, weight exactly 0; the QK-score dump writes -1e30). So that no load waits
//    behind a branch, such a token reads a row of block 0 in place of its own and discards it.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "launch_interface.h"

namespace tavrin {


// ---- split-K decode ---------------------------------------------------------------------------

// One split-K decode step: the partition kernel over (B, H, launch_num_partitions), then, when
// run_reduce, the SCHEDULE 0 reduce kernel over (B, H) into `out`. Reads B, H from q, block_size
// and num_kv_heads from k_cache, max_blocks_per_seq from block_table, num_blocks as the smaller
// first size of k_cache and v_cache. An anchored request (anchor_lens != nullptr and
// anchored_window > 0) with KV_DTYPE 1 or 2 is refused ("anchored decode window requires an fp16
// KV cache", refuse_launch) before anything is enqueued. Neither synchronises nor checks launch errors.
//
// Instances (TmpT is __half or float; the type is only named, never used, in this header):
//   every HEAD_DIM in {64, 80, 96, 112, 128, 256} x PARTITION_SIZE in {256, 512, 1024} x
//   <KV_DTYPE, ROUTE, TmpT> in {<0, 0, __half>, <1, 0, float>, <1, 0, __half>, <2, 0, __half>},
//   plus <256, 256, 2, -1, __half> (serves only sequences with seq_lens[b] < route_param0 and
//   writes nothing for the others).
// <256, 1024, 1, 0, float> launches the scalar-fast kernel when the environment allows it
// (TAVRIN_E4M3_SCALAR_FAST, else TAVRIN_TP2_E4M3_SCALAR_FAST, exactly "1" or both unset) and
// both window bounds are -1; each such decision adds one to the dispatch counter.
template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE, int ROUTE, typename TmpT>
void launch_flash_attention_decode_paged(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& block_table, const TensorView& seq_lens,
    const TensorView& tmp_out, const TensorView& max_logits, const TensorView& exp_sums,
    const TensorView& active_num_partitions, float softmax_scale, int launch_num_partitions,
    float k_scale, float v_scale, int window_left, int window_right, cudaStream_t stream,
    int route_param0, int route_param1, int route_param2, bool run_reduce,
    const int* anchor_lens, int anchored_window);

// The decode entry's instance selection: <head_dim, partition_size, kv_dtype_code, 0, TmpT> with
// TmpT = float when tmp_out_fp32 (only valid with code 1), else __half. Returns false and
// enqueues nothing when no such instance exists (unsupported head_dim, partition size or code,
// or tmp_out_fp32 with code 0 or 2); the caller raises its own message then. Refuses as the
// launcher does.
bool dispatch_flash_attention_decode_paged(
    int head_dim, int partition_size, int kv_dtype_code, bool tmp_out_fp32,
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& block_table, const TensorView& seq_lens,
    const TensorView& tmp_out, const TensorView& max_logits, const TensorView& exp_sums,
    const TensorView& active_num_partitions, float softmax_scale, int launch_num_partitions,
    float k_scale, float v_scale, int window_left, int window_right, cudaStream_t stream,
    int route_param0, int route_param1, int route_param2, bool run_reduce,
    const int* anchor_lens, int anchored_window);

// True when the split-K decode and the QK-score dump have instances for this head dimension.
bool decode_paged_head_dim_supported(int head_dim);

// ---- reduce kernel ----------------------------------------------------------------------------

// Merges the SplitKWorkspace partitions of each (sequence, head) into the FP16 row
// out[s * out_stride_seq + h * out_stride_head + d]. Grid (num_seqs, num_heads, 1), 256 threads,
// 8 * launch_num_partitions bytes of dynamic shared memory. route_threshold0..3 and SCHEDULE
// select the sequences merged and, for PARTITION_SIZE 0 / -1, the partition size per sequence;
// both use the raw seq_lens value. The partition count uses the length clamped to kv_capacity
// (the block table's capacity block_size * max_blocks_per_seq, saturated at INT32_MAX): pass
// the capacity the partition kernels clamped with. No error check.
//
// Instances: SCHEDULE 0 for every HEAD_DIM x PARTITION_SIZE in {256, 512, 1024} x TmpT in
// {__half, float}; and with HEAD_DIM 256: float (PARTITION_SIZE, SCHEDULE) = (0, -1), (0, 0),
// (-1, 9), (64, 0), (128, 0), (256, 1), (512, 8), (896, 0), (896, 8), (1664, 0), (1664, 1);
// __half (256, 5), (256, 6), (1024, -1), (1024, 1), (1024, 4), (1024, 6), (1024, 7).
template <int HEAD_DIM, int PARTITION_SIZE, int SCHEDULE, typename TmpT>
void launch_flash_attention_decode_reduce(
    const void* tmp_out, const float* max_logits, const float* exp_sums, const int* seq_lens,
    const int* active_num_partitions, void* out, int num_seqs, int launch_num_partitions,
    int num_heads, int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head,
    int64_t tmp_out_stride_partition, int64_t max_logits_stride_seq,
    int64_t max_logits_stride_head, int64_t out_stride_seq, int64_t out_stride_head,
    int route_threshold0, int route_threshold1, int route_threshold2, int route_threshold3,
    int kv_capacity, cudaStream_t stream);

// ---- QK-score dump ----------------------------------------------------------------------------

// Writes scores[b, h, p, i] = factor * (q[b, h] . key of token p * PARTITION_SIZE + i) for every
// token below the clamped seq_lens[b]; all other entries keep their contents. num_partitions is
// scores.size(2). factor = scale (code 0) or scale * k_scale (codes 1, 2). No error check.
// Instances: every HEAD_DIM in {64, 80, 96, 112, 128, 256} x PARTITION_SIZE in {256, 512, 1024}
// x KV_DTYPE in {0, 1, 2}.
template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE>
void launch_flash_attention_decode_qk_scores(
    const TensorView& q, const TensorView& k_cache, const TensorView& block_table,
    const TensorView& seq_lens, const TensorView& scores, float scale, float k_scale,
    cudaStream_t stream);

// Instance selection for decode_qk_scores: returns false and enqueues nothing when no instance
// exists for (head_dim, partition_size, kv_dtype_code).
bool dispatch_flash_attention_decode_qk_scores(
    int head_dim, int partition_size, int kv_dtype_code, const TensorView& q,
    const TensorView& k_cache, const TensorView& block_table, const TensorView& seq_lens,
    const TensorView& scores, float scale, float k_scale, cudaStream_t stream);

// ---- TP2 E4M3 scalar-fast dispatch counter ----------------------------------------------------

// Capability level of the scalar-fast decoder: always 3.
int64_t flash_attention_tp2_e4m3_scalar_fast_version();
// Number of scalar-fast dispatch decisions since the library was loaded (atomic load).
int64_t flash_attention_tp2_e4m3_scalar_fast_launch_count();

}  // namespace tavrin

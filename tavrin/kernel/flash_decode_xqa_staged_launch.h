// Host-side interface of the staged XQA decode (decode_paged_xqa_staged_fwd): its launcher, in
// plain C++ and CUDA-runtime types like flash_decode_xqa_launch.h.
//
// What a caller must guarantee (the staged entry checks it before calling in): q [B, H, 256] FP16
// with H = 6 * H_kv; k_cache, v_cache FP16 [num_blocks, block_size >= 2, H_kv, 256] of the same
// sizes, rows 16-byte aligned; block_table and seq_lens INT32 contiguous with at least B rows;
// tmp_out FP16 [>= B, >= H, >= LP, 256], max_logits / exp_sums / online_rescales FP32
// [>= B, >= H, >= LP], all with a unit-stride last dimension, exp_sums laid out like max_logits.
#pragma once

#include "flash_decode_paged_launch.h"

namespace tavrin {

// Sets the two kernels' shared-memory attributes (each failure raises its own message), launches
// the QK pass and the PV pass over (B, H_kv, LP) with 192 threads, then merges: the split-reduce
// <256, 0, __half> with `split_reduce_d_tile` when `split_reduce`, else the reduce kernel
// <256, 256, 0, __half>. Every launch is checked.
void launch_flash_attention_decode_paged_xqa_tc_256_staged(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& online_rescales,
    const TensorView& active_num_partitions, float scale, int launch_num_partitions, bool split_reduce,
    int split_reduce_d_tile, cudaStream_t stream);

}  // namespace tavrin

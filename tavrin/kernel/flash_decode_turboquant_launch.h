// Host-side interface of TurboQuant split-K decode: the launcher family, the instance table the
// entry function dispatches through, and the slot size the entry checks the cache against. Plain
// C++ and CUDA-runtime types only: entry files (.cpp, with torch) and launchers (.cu) include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry function must guarantee before calling in (the kernels rely on it):
//  * q_rot FP32 [B, H, D], kv_cache UINT8 [num_blocks, block_size, H_kv, slot], tmp_out FP32
//    [B_cap, H, P, D], max_logits and exp_sums FP32 [B_cap, H, P], out FP16 [B, H, D], with unit
//    stride along the last dimension of each; B_cap >= B; B, H > 0; P >= 1.
//  * exp_sums shares max_logits' layout (it is addressed at max_logits' offsets).
//  * block_table INT32 [>= B, max_num_blocks] and seq_lens INT32 [>= B] contiguous; centroids
//    FP32, contiguous, with at least 2^MSE_BITS entries.
//  * slot >= turboquant_slot_bytes(D, MSE_BITS, VALUE_BITS); H a multiple of H_kv > 0.
//  * 8 * P + 80 bytes of shared memory fit the 48 KB default, else the reduce launch is refused
//    and the caller's launch check reports it.
//
// What the kernels guard themselves (so user-controlled indices never leave the tensors):
//  * seq_lens[b] is clamped to the tokens the block table row addresses (block_size *
//    max_num_blocks) and to the partitions' capacity (P * PARTITION_SIZE), so a partition never
//    holds more than PARTITION_SIZE tokens; both kernels clamp alike.
//  * A block id outside [0, num_blocks) is never dereferenced: its tokens are masked (they raise
//    no maximum and weigh exactly 0).
// ------------------------------------------------------------------------------------------------
#pragma once

#include "launch_interface.h"  // TensorView, cudaStream_t

namespace tavrin {

// Bytes of one TurboQuantKvSlot: key codes, FP16 key norm, value codes, FP16 value scale and
// FP16 value offset. Codes are packed least significant bit first.
constexpr int turboquant_slot_bytes(int head_dim, int mse_bits, int value_bits) {
    return head_dim * mse_bits / 8 + 2 + head_dim * value_bits / 8 + 2 + 2;
}

// One decode step: the partition kernel over (B, H, P) fills the workspace, then the reduce
// kernel over (B, H) merges it into `out`. Reads B and H from q_rot, block_size, H_kv and
// num_blocks from kv_cache, max_num_blocks from block_table and P from tmp_out. Neither
// synchronises nor checks launch errors.
//
// Instances: HEAD_DIM in {64, 80, 96, 112, 128, 256} x PARTITION_SIZE in {256, 512, 1024} x
// MSE_BITS in {3, 4} x VALUE_BITS in {3, 4} x RENORMALIZE_KEYS in {false, true}.
template <int HEAD_DIM, int PARTITION_SIZE, int MSE_BITS, int VALUE_BITS, bool RENORMALIZE_KEYS>
void launch_flash_attention_turboquant_decode_paged(
    const TensorView& q_rot, const TensorView& kv_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& centroids,
    float scale, cudaStream_t stream);

// The entry's instance selection: the launcher with exactly these five values. Returns false and
// enqueues nothing when there is none.
bool dispatch_flash_attention_turboquant_decode_paged(
    int head_dim, int partition_size, int mse_bits, int value_bits, bool renormalize_keys,
    const TensorView& q_rot, const TensorView& kv_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& centroids,
    float scale, cudaStream_t stream);

// True when the family has instances for this head dimension.
bool turboquant_decode_head_dim_supported(int head_dim);

}  // namespace tavrin

// Host-side interface of paged prefill: the variant selection (dispatcher), the launcher
// instances, the fixed D256 BM32 phase path and the kernel launch they all end in. Plain C++ and
// CUDA-runtime types only: entry files (.cpp, with torch) and launchers (.cu, without torch) both
// include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions must guarantee before calling in (the kernels rely on it):
//
//  * q [B, H, M, D] is dense row-major; out [B, H, M, D] (FP16) and softmax_lse [B, H, M] (FP32)
//    are dense and B, H, M, D are those of q.
//  * k_cache [num_blocks, block_size, Hkv, D] with unit last stride; v_cache has the sizes of
//    k_cache (both caches are addressed with k_cache's block size, head count and block count).
//    H is a positive multiple of Hkv (Hkv > 0).
//  * FP16 caches are read in 16-byte pieces: data pointers 16-byte aligned and strides 0, 1 and 2
//    multiples of 8 elements. FP8 caches are read byte by byte.
//  * block_table [>= B, max_num_blocks] and seq_lens [>= B] are INT32 and dense; anchor_lens,
//    when given, is a dense INT32 [B].
//  * The fixed phase path (page size 784, D = 256) needs block_size == 784 and D == 256.
//
// What the kernels guard themselves (so user-controlled indices never leave the tensors):
//  * seq_lens[b] is clamped to the block table's capacity block_size * max_num_blocks (saturated
//    at INT32_MAX) and to 0 from below; the query positions follow the clamped length.
//  * A block id outside [0, num_blocks) is never dereferenced: its keys are not visible (score
//    -1e30) and its keys and values read as zeros.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "launch_interface.h"

namespace tavrin {

// ---- the kernel's parameters ------------------------------------------------------------------

// Everything one instance of flash_attention_forward_kernel_paged reads, in the order of the
// family's parameter list; max_num_blocks and num_blocks come last and bound the block-table
// reads and the block ids.
struct PrefillPagedParams {
    const void* q;              // FP16, dense [B, H, M, D]
    const void* k_cache;        // FP16 elements or FP8 codes
    const void* v_cache;
    void* out;                  // FP16, dense [B, H, M, D]
    float* softmax_lse;         // dense [B, H, M]
    const int* block_table;
    const int* seq_lens;
    int B;
    int H;
    int M;
    int kv_capacity;            // block_size * max_num_blocks, saturated at INT32_MAX
    const int* bfla_block_mask; // null: no block-sparse mask
    int bfla_mask_block_n;
    int64_t mask_stride[4];
    int block_size;
    int Hkv;
    int64_t k_stride[3];        // elements: block, slot, head
    int64_t v_stride[3];
    float softmax_scale;
    float k_scale;
    float v_scale;
    int window_left;
    int window_right;
    float* split_tmp_out;       // split-partial mode only: [B, H, S, M, 256]
    float* split_tmp_row_max;   // [B, H, S, M]
    float* split_tmp_row_sum;
    int tiles_per_split;
    const int* anchor_lens;     // anchored instances only
    int anchored_window;
    int max_num_blocks;         // row length of block_table
    int num_blocks;             // physical blocks of the caches
};

// The fields that come from the tensors of a call (sizes, strides, data); the scalars, the mask,
// the split workspaces and the anchors are left null / zero.
PrefillPagedParams prefill_paged_params(const TensorView& q, const TensorView& k_cache,
                                        const TensorView& v_cache, const TensorView& out,
                                        const TensorView& softmax_lse,
                                        const TensorView& block_table,
                                        const TensorView& seq_lens);

// Launches one kernel instance: grid (ceil(M / BM), num_splits, B * H), 512 threads, the
// instance's dynamic shared memory (its maximum dynamic shared memory attribute is raised to that
// size first, the result not examined). An empty grid (M = 0, B * H = 0 or num_splits = 0) is not
// launched. No error check. Instances: the 71 that the launchers below launch and the ten
// split-partial ones, <256, false x 4, true, causal, 2, false x 4> and <256, true, contig_fast,
// scalar_qk, false, true, causal, 0, false x 4> for every causal, contig_fast and scalar_qk.
template <int D, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK, bool BM32, bool SPLIT_PARTIAL,
          bool CAUSAL, int KV, bool OUTPUT_STRIDE_268, bool SW_PIPELINE_QK, bool SW_PIPELINE_PV,
          bool ANCHORED>
void launch_flash_attention_forward_kernel_paged(const PrefillPagedParams& params, int num_splits,
                                                  cudaStream_t stream);

// ---- launchers --------------------------------------------------------------------------------

// One launch of the paged prefill kernel: the non-causal, causal or anchored instance of the
// variant. Refuses, before launching anything, an anchored request (anchor_lens non-null and
// anchored_window > 0) without is_causal ("anchored decode window requires causal attention") and
// any anchored request with KV 1 or 2 ("anchored decode window requires an fp16 KV cache"). A
// non-null anchor_lens with anchored_window <= 0 is not anchored. Grid with a zero extent: no
// launch. No error check.
// Instances (27): <D, KV, false x 7> for D in {16, 32, 64, 128, 256} and KV in {0, 1, 2}; and
// <256, 0, true, contig_fast, scalar_qk, bm32, false x 3> for the eight (contig_fast, scalar_qk,
// bm32), <256, 0, true, false, false, false, true, sw_pipeline_qk, sw_pipeline_pv> for the four
// pipeline pairs.
template <int D, int KV, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK, bool BM32,
          bool OUTPUT_STRIDE_268, bool SW_PIPELINE_QK, bool SW_PIPELINE_PV>
void launcher_flash_attention_forward_paged_impl(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, const int* bfla_block_mask, int bfla_mask_block_n,
    int64_t mask_stride0, int64_t mask_stride1, int64_t mask_stride2, int64_t mask_stride3,
    float softmax_scale, bool is_causal, float k_scale, float v_scale, int window_left,
    int window_right, cudaStream_t stream, const int* anchor_lens, int anchored_window);

// The variant selection: anchored-window rules, then (D = 256, FP16 cache) the choice among the
// low-shared-memory instances and the fixed phase path from M, the page size, the windows, the
// mask and the environment switches of env_flags.h, read on every call. Ends in exactly one
// launcher call. Instances: D in {16, 32, 64, 128, 256} x KV in {0, 1, 2}.
template <int D, int KV>
void launcher_flash_attention_forward_paged(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, float softmax_scale, bool is_causal, float k_scale,
    float v_scale, int window_left, int window_right, cudaStream_t stream,
    const int* bfla_block_mask, int bfla_mask_block_n, int64_t mask_stride0,
    int64_t mask_stride1, int64_t mask_stride2, int64_t mask_stride3, const int* anchor_lens,
    int anchored_window);

// ---- fixed D256 BM32 phase prefill (page size 784) ----------------------------------------------

constexpr int D256_BM32_PHASE_PAGE_BLOCK_SIZE = 784;
constexpr int D256_BM32_PHASE_D = 256;
constexpr int D256_BM32_PHASE_BLOCK_M = 32;

// The chooser of the phase instances: TAVRIN_PREFILL_D256_BM32_ALL_P "0" gives
// <is_causal, false, false>; else TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH "0" gives
// <is_causal, true, false>; else <is_causal, true, true>. No check of its own.
void launcher_flash_attention_forward_paged_d256_bm32_phase(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, float softmax_scale, bool is_causal, cudaStream_t stream);

// Grid ((M + 31) / 32, 1, B * H), 512 threads, static shared memory only; an empty grid is not
// launched. No error check. Six instances: every (causal, all_p, pair_scratch) with pair_scratch
// only when all_p.
template <bool CAUSAL, bool ALL_P, bool PAIR_SCRATCH>
void launch_flash_attention_forward_paged_d256_bm32_phase_kernel(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, float softmax_scale, cudaStream_t stream);

}  // namespace tavrin

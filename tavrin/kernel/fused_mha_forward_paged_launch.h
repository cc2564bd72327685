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
//  * A block-sparse mask is read only inside its query-tile and key-tile extents: a (query tile,
//    key tile) pair outside them counts as a 0 entry (the tile is skipped).
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "launch_interface.h"

namespace tavrin {

// ---- tile shapes ------------------------------------------------------------------------------

// Query rows per CTA (BM) and keys per KV tile (BN) of a paged prefill kernel instance.
constexpr int prefill_paged_block_m(int D, bool low_smem, bool bm32) {
    return low_smem ? (bm32 ? 32 : 16) : (D == 16 ? 16 : D == 64 ? 64 : 32);
}
constexpr int prefill_paged_block_n(int D, bool low_smem, bool scalar_qk) {
    return low_smem ? (scalar_qk ? 32 : 128)
                    : (D == 16 ? 512 : D == 32 ? 256 : D == 64 ? 128 : D == 128 ? 176 : 64);
}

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
    int mask_query_tiles;       // extents 2 and 3 of the mask: entries beyond them are not read
    int mask_key_tiles;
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
    int tiles_per_split;        // the last split also takes every tile past S * tiles_per_split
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
    int mask_query_tiles, int mask_key_tiles, float softmax_scale, bool is_causal, float k_scale,
    float v_scale, int window_left, int window_right, cudaStream_t stream, const int* anchor_lens,
    int anchored_window);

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
    int64_t mask_stride1, int64_t mask_stride2, int64_t mask_stride3, int mask_query_tiles,
    int mask_key_tiles, const int* anchor_lens, int anchored_window);

// The dispatcher instance launcher_flash_attention_forward_paged<head_dim, kv_code>, or null when
// paged prefill has no kernels for the pair (head dimensions 16, 32, 64, 128, 256; codes 0 to 2).
using PrefillDispatcher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                   const TensorView&, const TensorView&, const TensorView&,
                                   const TensorView&, float, bool, float, float, int, int,
                                   cudaStream_t, const int*, int, int64_t, int64_t, int64_t,
                                   int64_t, int, int, const int*, int);
PrefillDispatcher prefill_paged_dispatcher(int64_t head_dim, int kv_code);

// ---- split-KV prefill (D = 256) ----------------------------------------------------------------

// How a split-KV prefill with tiles of `tile_keys` keys divides its key axis. 64-bit arithmetic:
// split_tokens or max_kv_len near INT32_MAX never wrap.
struct SplitKvGeometry {
    int64_t tiles_per_split;  // max(1, ceil(split_tokens / tile_keys))
    int64_t num_splits;       // ceil(max(1, ceil(max_kv_len / tile_keys)) / tiles_per_split)
};

inline SplitKvGeometry splitkv_geometry(int tile_keys, int split_tokens, int max_kv_len) {
    const int64_t L = tile_keys;
    const int64_t tiles_per_split = split_tokens <= L ? 1 : (split_tokens + L - 1) / L;
    const int64_t total_tiles = max_kv_len <= L ? 1 : (max_kv_len + L - 1) / L;
    return {tiles_per_split, (total_tiles + tiles_per_split - 1) / tiles_per_split};
}

// The instances of the split-KV launcher below: for an E5M2 cache the generic D = 256 kernel
// (64-key tiles), for an FP16 cache the low-shared-memory family with the two switches (128-key
// tiles, 32 with scalar_qk).
struct SplitKvVariant {
    int kv_code;
    bool contig_fast;
    bool scalar_qk;
};
using SplitKvLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, float, bool, float, float, int, int, int, int,
                                 cudaStream_t);
// The launcher of a variant and its keys per tile; null launcher for codes other than 0 and 2.
struct SplitKvDispatch {
    SplitKvLauncher launch;
    int tile_keys;
};
SplitKvDispatch splitkv_dispatch(const SplitKvVariant& variant);

// The variant of a split-KV prefill on pages of `block_size` tokens: for an FP16 cache contig_fast
// is on for pages of 16 (TAVRIN_PREFILL_CONTIG_FAST is then not read) or by that switch, and
// scalar_qk by TAVRIN_PREFILL_D256_SCALAR_QK, both read on every call; an E5M2 cache reads no
// switch.
SplitKvVariant select_splitkv_variant(int kv_code, int64_t block_size);

// Partial kernel over (ceil(M / BM), S, B * H), then the merge kernel over (ceil(M / 16), 1,
// B * H), S from splitkv_geometry with the instance's tile length. Refuses, before launching,
// workspaces whose third extent is not S ("split_tmp_out partition mismatch", then
// "split_tmp_row_max ...", "split_tmp_row_sum ..."). The last split also covers every tile past
// S * tiles_per_split, so keys beyond max_kv_len are still attended. Empty grids are not launched.
// No error check.
// Instances (5): <256, 2, false, false, false>; <256, 0, true, contig_fast, scalar_qk> for the
// four (contig_fast, scalar_qk).
template <int D, int KV, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK>
void launcher_flash_attention_forward_paged_splitkv_impl(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& split_tmp_out,
    const TensorView& split_tmp_row_max, const TensorView& split_tmp_row_sum,
    const TensorView& block_table, const TensorView& seq_lens, float softmax_scale,
    bool is_causal, float k_scale, float v_scale, int window_left, int window_right,
    int split_tokens, int max_kv_len, cudaStream_t stream);

// The merge of S split partials per query row into out (FP16, dense [B, H, M, 256]) and
// softmax_lse (dense [B, H, M]); the workspaces are dense [B, H, S, M(, 256)], split_tmp_out
// 16-byte aligned (its rows are read in 16-byte pieces). Grid (ceil(M / 16), 1, B * H), 512
// threads; an empty grid is not launched. No error check.
void launch_flash_attention_forward_paged_splitkv_merge(
    const float* split_tmp_out, const float* split_tmp_row_max, const float* split_tmp_row_sum,
    void* out, float* softmax_lse, int B, int H, int M, int S, cudaStream_t stream);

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

// ---- three-way split of the fixed path (one sequence of actual_n keys) --------------------------

// Tiles of 128 keys: T = ceil(actual_n / 128); split s covers tiles [T s / 3, T (s + 1) / 3).
// Partial kernel over ((M + 31) / 32, 3, B * H) with 512 threads (the instance that tests each row
// against each phase's first key unless every row lies in the third split), then the merge over
// ((M + 31) / 32, 1, B * H) with 256 threads. Needs actual_n in [M, INT32_MAX], a block table that
// covers it, q, out, softmax_lse and the three workspaces dense. Empty grids are not launched. No
// error check.
void launch_flash_attention_forward_paged_d256_bm32_splitkv3_kernel(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& split_tmp_out,
    const TensorView& split_tmp_row_max, const TensorView& split_tmp_row_sum,
    const TensorView& block_table, int actual_n, float softmax_scale, cudaStream_t stream);

}  // namespace tavrin

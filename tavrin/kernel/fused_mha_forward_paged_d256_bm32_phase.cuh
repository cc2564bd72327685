// Fixed-geometry paged prefill: FP16 pages of exactly 784 tokens, head dimension 256, 32 query
// rows per CTA. A CTA walks every key tile of 128 of its sequence and runs the softmax of each
// tile in four phases of 32 keys; both products run on Volta's m8n8k4 tensor-core step, whose
// register layout is fixed by the instruction (see gpu/wmma.h), so the output accumulator stays in
// registers and is rescaled row by row there.
//
// Key rows go from the cache straight into the score product; a key past the end of the
// sequence, or in a block outside the cache, enters both products as zeros, so whatever its slot
// holds never reaches the output.
//
// The three-way split of one sequence runs the same CTA body over a third of the key tiles and
// leaves its unnormalised result in FP32 workspaces, which a merge kernel combines per row.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "fused_mha_forward_paged_common.cuh"
#include "fused_mha_forward_paged_launch.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

struct D256Bm32PhaseTraits {
    static constexpr int kThreads = prefill::kThreads;
    static constexpr int kWarps = prefill::kWarps;
    static constexpr int kPageSize = D256_BM32_PHASE_PAGE_BLOCK_SIZE;
    static constexpr int kHeadDim = D256_BM32_PHASE_D;
    static constexpr int kBlockM = D256_BM32_PHASE_BLOCK_M;
    static constexpr int kBlockN = 128;       // keys per tile
    static constexpr int kPhaseKeys = 32;     // keys per softmax phase
    static constexpr int kPhases = kBlockN / kPhaseKeys;
    static constexpr int kGroupKeys = 16;     // keys resolved together: a group never crosses a page
    static constexpr int kGroups = kBlockN / kGroupKeys;
    // Score product: warp w owns key columns [8w, 8w + 8) of every row.
    static constexpr int kKeysPerWarp = kBlockN / kWarps;
    // Output product: warp w owns head-dimension columns [16w, 16w + 16) of every row.
    static constexpr int kDimsPerWarp = kHeadDim / kWarps;

    static_assert(kPageSize % kGroupKeys == 0, "key groups stay inside one page");
    static_assert(kKeysPerWarp == 8 && kDimsPerWarp == 16, "one 8-wide block per quad pair");
    static_assert(kBlockM == 32 && kWarps * 2 == kBlockM, "one warp per row pair in the softmax");
};

// Static shared memory of one CTA. Without all_p the probability scratch holds one phase and one
// set of rescale factors.
template <bool ALL_P>
struct D256Bm32PhaseShared {
    using Traits = D256Bm32PhaseTraits;
    static constexpr int kProbPhases = ALL_P ? Traits::kPhases : 1;
    __half q_tile[Traits::kBlockM][Traits::kHeadDim];
    float scores[Traits::kBlockM][Traits::kBlockN];
    __half probs[kProbPhases * Traits::kBlockM * Traits::kPhaseKeys];
    float row_max[Traits::kBlockM];
    float row_sum[Traits::kBlockM];
    float alpha[kProbPhases][Traits::kBlockM];
    // Element offset of each key group's first key and value row (KV head included); -1 for a
    // group past the sequence or in a block outside the cache.
    int64_t key_offset[Traits::kGroups];
    int64_t value_offset[Traits::kGroups];
};
static_assert(sizeof(D256Bm32PhaseShared<true>) == 41856, "all_p shared memory");
static_assert(sizeof(D256Bm32PhaseShared<false>) == 35328, "single-phase shared memory");

namespace prefill {

// Index of probability (row, column of the tile) in the scratch. Without all_p the scratch holds
// the current phase only; pair_scratch keeps each phase's block of 32 x 32 contiguous instead of
// whole rows of 128. Four consecutive columns of one phase stay adjacent in every arrangement.
template <bool ALL_P, bool PAIR_SCRATCH>
__device__ __forceinline__ int phase_prob_index(int row, int column) {
    constexpr int kKeys = D256Bm32PhaseTraits::kPhaseKeys;
    if constexpr (!ALL_P) return row * kKeys + column % kKeys;
    else if constexpr (PAIR_SCRATCH)
        return ((column / kKeys) * D256Bm32PhaseTraits::kBlockM + row) * kKeys + column % kKeys;
    else return row * D256Bm32PhaseTraits::kBlockN + column;
}

// Row and column, within a quad pair's 8 x 8 block, of float accumulator element e of `lane`
// (the m8n8k4 layout).
__device__ __forceinline__ int m8n8k4_acc_row(int lane, int e) {
    return (lane & 1) + (e & 2) + 4 * ((lane >> 4) & 1);
}
__device__ __forceinline__ int m8n8k4_acc_col(int lane, int e) { return (e & 4) + (lane & 2) + (e & 1); }

__device__ __forceinline__ void load_half4(__half2 (&v)[2], const __half* p) {
    const __half2* pair = reinterpret_cast<const __half2*>(p);
    v[0] = pair[0];
    v[1] = pair[1];
}

}  // namespace prefill

namespace prefill {

// The cache as the phase kernels read it.
struct PhaseCache {
    const __half* k_cache;
    const __half* v_cache;
    const int* block_table;
    int max_num_blocks;      // row length of block_table
    int num_blocks;          // physical blocks of the caches
    PagedCacheStrides k_strides;
    PagedCacheStrides v_strides;
};

// What one CTA attends: query rows [row0, row0 + rows) of one (sequence, head), whose row r sits
// at position q_offset + r of a sequence of seq_len keys, against KV tiles [tile_begin, tile_end).
struct PhaseCta {
    int64_t bh;
    int b;
    int kv_head;
    int row0;
    int rows;
    int seq_len;
    int q_offset;
    int tile_begin;
    int tile_end;
};

// A warp's running state: the maximum and sum of its two softmax rows, and the output accumulator
// of its quad pair's 8-row block in the warp's two 8-wide column blocks (the m8n8k4 layout).
struct PhaseRowState {
    float run_max[2];
    float run_sum[2];
    float o[2][8];
};

// Attends the CTA's query rows to its KV tiles, from an empty state, leaving the unnormalised
// result in `state`: the query tile is loaded, then every tile's scores, softmax phases and value
// products follow, with barriers between the hand-offs in shared memory. With GUARD_ROWS, a row
// that lies past M or before a phase's first key skips that phase (probabilities 0, rescale 1, its
// maximum and sum unchanged), so a row that has seen no key yet never turns fully masked scores
// into probabilities of 1; without it every row takes part in every phase.
template <bool CAUSAL, bool ALL_P, bool PAIR_SCRATCH, bool GUARD_ROWS>
__device__ __forceinline__ void d256_bm32_phase_attend(D256Bm32PhaseShared<ALL_P>& smem,
                                                       const __half* __restrict__ q, int M,
                                                       const PhaseCache& cache, const PhaseCta& cta,
                                                       float softmax_scale, PhaseRowState& state) {
    using Traits = D256Bm32PhaseTraits;
    static_assert(ALL_P || !PAIR_SCRATCH, "the pair arrangement is one of the all-phase scratch");
    constexpr int D = Traits::kHeadDim;
    constexpr int BM = Traits::kBlockM;
    constexpr int BN = Traits::kBlockN;

    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;
    // The lane's place in the m8n8k4 step: quad pair, low or high quad, position in the quad.
    const int quad_pair = (lane >> 2) & 3;
    const int high_quad = (lane >> 4) & 1;
    const int in_quad = lane & 3;
    const __half* __restrict__ k_cache = cache.k_cache;
    const __half* __restrict__ v_cache = cache.v_cache;
    const int64_t k_stride1 = cache.k_strides.slot;
    const int64_t v_stride1 = cache.v_strides.slot;
    const int row0 = cta.row0;
    const int q_offset = cta.q_offset;

    // ---- query tile; rows past M are zero ----
    const int64_t q_base = (cta.bh * M + row0) * D;
    for (int e = tid; e < BM * D; e += Traits::kThreads) {
        const int r = e / D, d = e % D;
        smem.q_tile[r][d] = r < cta.rows ? q[q_base + e] : __float2half_rn(0.0f);
    }
#pragma unroll
    for (int pr = 0; pr < 2; ++pr) {
        state.run_max[pr] = kMaskedScore;
        state.run_sum[pr] = 0.0f;
    }
#pragma unroll
    for (int i = 0; i < 2; ++i)
#pragma unroll
        for (int e = 0; e < 8; ++e) state.o[i][e] = 0.0f;

    for (int tile = cta.tile_begin; tile < cta.tile_end; ++tile) {
        const int k0 = tile * BN;
        const int tile_len = cta.seq_len - k0 < BN ? cta.seq_len - k0 : BN;

        // ---- key groups of the tile ----
        if (tid < Traits::kGroups) {
            const int first = k0 + tid * Traits::kGroupKeys;
            int64_t key = -1, value = -1;
            if (tid * Traits::kGroupKeys < tile_len) {
                const int page = first / Traits::kPageSize;
                const int slot = first % Traits::kPageSize;
                const int block =
                    physical_block_of(cache.block_table, cta.b, cache.max_num_blocks, page, cache.num_blocks);
                if (block != kInvalidPhysicalBlock) {
                    key = page_row_offset(block, slot, cta.kv_head, cache.k_strides);
                    value = page_row_offset(block, slot, cta.kv_head, cache.v_strides);
                }
            }
            smem.key_offset[tid] = key;
            smem.value_offset[tid] = value;
        }
        __syncthreads();

        // ---- scores: warp w, key columns [8w, 8w + 8), quad pair p rows [8p, 8p + 8) ----
        {
            const int column = warp * Traits::kKeysPerWarp + 4 * high_quad + in_quad;
            const int64_t group = smem.key_offset[column / Traits::kGroupKeys];
            const bool key_read = column < tile_len && group >= 0;
            const __half* key_row =
                k_cache + (key_read ? group + (column % Traits::kGroupKeys) * k_stride1 : 0);
            const __half* q_row = &smem.q_tile[8 * quad_pair + 4 * high_quad + in_quad][0];
            float c[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
            const __half2 zero2 = __halves2half2(__float2half_rn(0.0f), __float2half_rn(0.0f));
#pragma unroll 4
            for (int d0 = 0; d0 < D; d0 += 4) {
                __half2 a[2], bk[2] = {zero2, zero2};
                load_half4(a, q_row + d0);
                if (key_read) load_half4(bk, key_row + d0);
                gpu::mma_m8n8k4(c, a, bk, c);
            }
#pragma unroll
            for (int e = 0; e < 8; ++e)
                smem.scores[8 * quad_pair + m8n8k4_acc_row(lane, e)]
                           [warp * Traits::kKeysPerWarp + m8n8k4_acc_col(lane, e)] = c[e];
        }
        __syncthreads();

        // Softmax of one phase for the warp's row pair: probabilities into the scratch, the
        // phase's rescale factor per row.
        auto softmax_phase = [&](int phase) {
            const int column = phase * Traits::kPhaseKeys + lane;
            const int key = k0 + column;
            const bool key_present = column < tile_len &&
                                     smem.key_offset[column / Traits::kGroupKeys] >= 0;
#pragma unroll
            for (int pr = 0; pr < 2; ++pr) {
                const int r = 2 * warp + pr;
                const int row = row0 + r;
                const int prob_index = phase_prob_index<ALL_P, PAIR_SCRATCH>(r, column);
                if constexpr (GUARD_ROWS) {
                    // The same test for every lane of the warp: the reductions below are skipped
                    // by all of them together.
                    if (row >= M || q_offset + row < k0 + phase * Traits::kPhaseKeys) {
                        smem.probs[prob_index] = __float2half_rn(0.0f);
                        if (lane == 0) smem.alpha[ALL_P ? phase : 0][r] = 1.0f;
                        continue;
                    }
                }
                const bool visible = key_present && row < M && (!CAUSAL || key <= q_offset + row);
                const float s = visible ? smem.scores[r][column] * softmax_scale : kMaskedScore;
                const float new_max = fmaxf(state.run_max[pr], warp_allreduce_max(s));
                const float p = clamped_exp(s - new_max);
                const float alpha = rescale_factor(state.run_max[pr], new_max);
                state.run_sum[pr] = alpha * state.run_sum[pr] + warp_allreduce_sum(p);
                state.run_max[pr] = new_max;
                smem.probs[prob_index] = __float2half_rn(p);
                if (lane == 0) smem.alpha[ALL_P ? phase : 0][r] = alpha;
            }
        };

        // O = alpha_p O + P_p V_p for the warp's 16 columns; values of keys past the sequence, or
        // of a block outside the cache, enter as zeros.
        auto accumulate_phase = [&](int phase) {
            const int alpha_set = ALL_P ? phase : 0;
#pragma unroll
            for (int i = 0; i < 2; ++i)
#pragma unroll
                for (int e = 0; e < 8; ++e)
                    state.o[i][e] *= smem.alpha[alpha_set][8 * quad_pair + m8n8k4_acc_row(lane, e)];
            const int prob_row = 8 * quad_pair + 4 * high_quad + in_quad;
            for (int step = 0; step < Traits::kPhaseKeys / 4; ++step) {
                const int column = phase * Traits::kPhaseKeys + 4 * step;
                __half2 a[2];
                const int prob_index = phase_prob_index<ALL_P, PAIR_SCRATCH>(prob_row, column);
                load_half4(a, &smem.probs[prob_index]);
                const int64_t group = smem.value_offset[column / Traits::kGroupKeys];
#pragma unroll
                for (int i = 0; i < 2; ++i) {
                    const int dim = warp * Traits::kDimsPerWarp + 8 * i + 4 * high_quad + in_quad;
                    __half value[4];
#pragma unroll
                    for (int k = 0; k < 4; ++k) {
                        const int key_column = column + k;
                        value[k] = key_column < tile_len && group >= 0
                                       ? v_cache[group + (key_column % Traits::kGroupKeys) * v_stride1 + dim]
                                       : __float2half_rn(0.0f);
                    }
                    const __half2 bv[2] = {__halves2half2(value[0], value[1]),
                                           __halves2half2(value[2], value[3])};
                    gpu::mma_m8n8k4(state.o[i], a, bv, state.o[i]);
                }
            }
        };

        // Phases past the tile's last key are skipped; the test is the same for the whole CTA.
        if constexpr (ALL_P) {
            for (int phase = 0; phase < Traits::kPhases; ++phase)
                if (tile_len > phase * Traits::kPhaseKeys) softmax_phase(phase);
            __syncthreads();
            for (int phase = 0; phase < Traits::kPhases; ++phase)
                if (tile_len > phase * Traits::kPhaseKeys) accumulate_phase(phase);
            __syncthreads();
        } else {
            for (int phase = 0; phase < Traits::kPhases; ++phase) {
                if (tile_len <= phase * Traits::kPhaseKeys) break;
                softmax_phase(phase);
                __syncthreads();
                accumulate_phase(phase);
                __syncthreads();
            }
        }
    }

    // The warps' row statistics, for the epilogue's threads.
    if (lane == 0) {
#pragma unroll
        for (int pr = 0; pr < 2; ++pr) {
            smem.row_max[2 * warp + pr] = state.run_max[pr];
            smem.row_sum[2 * warp + pr] = state.run_sum[pr];
        }
    }
    __syncthreads();
}

// Calls f(r, d, value) for every element of the lane's accumulator block: local row r (below
// `rows`), column d.
template <class F>
__device__ __forceinline__ void for_each_phase_output(const PhaseRowState& state, int rows, F&& f) {
    using Traits = D256Bm32PhaseTraits;
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
    const int quad_pair = (lane >> 2) & 3;
#pragma unroll
    for (int i = 0; i < 2; ++i)
#pragma unroll
        for (int e = 0; e < 8; ++e) {
            const int r = 8 * quad_pair + m8n8k4_acc_row(lane, e);
            if (r >= rows) continue;
            f(r, warp * Traits::kDimsPerWarp + 8 * i + m8n8k4_acc_col(lane, e), state.o[i][e]);
        }
}

}  // namespace prefill

template <bool CAUSAL, bool ALL_P, bool PAIR_SCRATCH>
__global__ void __launch_bounds__(prefill::kThreads, prefill::kMinBlocksPerSm)
    flash_attention_forward_paged_d256_bm32_phase_kernel(
        const __half* __restrict__ q, const __half* __restrict__ k_cache,
        const __half* __restrict__ v_cache, __half* __restrict__ out,
        float* __restrict__ softmax_lse, const int* __restrict__ block_table,
        const int* __restrict__ seq_lens, int H, int M, int max_num_blocks, int Hkv,
        int64_t k_stride0, int64_t k_stride1, int64_t k_stride2, int64_t v_stride0,
        int64_t v_stride1, int64_t v_stride2, float softmax_scale, int num_blocks) {
    using Traits = D256Bm32PhaseTraits;
    constexpr int D = Traits::kHeadDim;
    constexpr int BM = Traits::kBlockM;
    constexpr int BN = Traits::kBlockN;

    GPU_SHARED(smem, D256Bm32PhaseShared<ALL_P>);

    prefill::PhaseCta cta;
    cta.bh = blockIdx.z;
    cta.b = static_cast<int>(cta.bh / H);
    const int h = static_cast<int>(cta.bh % H);
    cta.kv_head = h / (H / Hkv);
    cta.row0 = static_cast<int>(blockIdx.x) * BM;
    if (cta.row0 >= M) return;
    cta.rows = M - cta.row0 < BM ? M - cta.row0 : BM;
    cta.seq_len = clamped_seq_len(seq_lens[cta.b], paged_kv_capacity(Traits::kPageSize, max_num_blocks));
    cta.q_offset = cta.seq_len > M ? cta.seq_len - M : 0;
    // Every tile of the sequence, for causal instances too.
    cta.tile_begin = 0;
    cta.tile_end = static_cast<int>((static_cast<int64_t>(cta.seq_len) + BN - 1) / BN);
    const prefill::PhaseCache cache{k_cache, v_cache, block_table, max_num_blocks, num_blocks,
                                    {k_stride0, k_stride1, k_stride2}, {v_stride0, v_stride1, v_stride2}};

    prefill::PhaseRowState state;
    prefill::d256_bm32_phase_attend<CAUSAL, ALL_P, PAIR_SCRATCH, false>(smem, q, M, cache, cta,
                                                                        softmax_scale, state);

    // ---- epilogue: rows below M ----
    const int64_t out_row0 = cta.bh * M + cta.row0;
    prefill::for_each_phase_output(state, cta.rows, [&](int r, int d, float value) {
        out[(out_row0 + r) * D + d] = __float2half_rn(value * prefill::inverse_row_sum(smem.row_sum[r]));
    });
    const int tid = threadIdx.x;
    if (tid < cta.rows)
        softmax_lse[out_row0 + tid] = prefill::row_log_sum_exp(smem.row_max[tid], smem.row_sum[tid]);
}

// ---- three-way split of the fixed path ----------------------------------------------------------

struct D256Bm32SplitKv3Traits {
    static constexpr int kSplits = 3;
    // Merge: eight warps of 32 lanes, four query rows per warp; lane l owns columns l + 32 j.
    static constexpr int kMergeThreads = 256;
    static constexpr int kMergeRows = D256_BM32_PHASE_BLOCK_M;
    static constexpr int kMergeRowsPerWarp = kMergeRows / (kMergeThreads / 32);
    static constexpr int kMergeLaneColumns = D256_BM32_PHASE_D / 32;
    static_assert(kMergeRowsPerWarp * (kMergeThreads / 32) == kMergeRows, "whole rows per warp");
};

// Split s of T tiles: [T s / 3, T (s + 1) / 3).
__host__ __device__ __forceinline__ int splitkv3_first_tile(int64_t tiles, int split) {
    return static_cast<int>(tiles * split / D256Bm32SplitKv3Traits::kSplits);
}

// One CTA per (32-row query tile, split, head) of the single sequence of actual_n keys: the causal
// phase path over the split's tiles, its unnormalised accumulator, maximum and sum written to the
// split's rows of the workspaces (an empty split writes 0, -1e30, 0). GUARD_ROWS as for
// d256_bm32_phase_attend: the host leaves it off only when every query row lies at or after the
// third split's first key, so that every row sees a key in every phase it takes part in first.
template <bool GUARD_ROWS>
__global__ void __launch_bounds__(prefill::kThreads, prefill::kMinBlocksPerSm)
    flash_attention_forward_paged_d256_bm32_splitkv3_partial_kernel(
        const __half* __restrict__ q, const __half* __restrict__ k_cache,
        const __half* __restrict__ v_cache, const int* __restrict__ block_table, int H, int M,
        int actual_n, int max_num_blocks, int Hkv, int64_t k_stride0, int64_t k_stride1,
        int64_t k_stride2, int64_t v_stride0, int64_t v_stride1, int64_t v_stride2,
        float softmax_scale, float* __restrict__ split_tmp_out,
        float* __restrict__ split_tmp_row_max, float* __restrict__ split_tmp_row_sum,
        int num_blocks) {
    using Traits = D256Bm32PhaseTraits;
    constexpr int D = Traits::kHeadDim;
    constexpr int BM = Traits::kBlockM;
    constexpr int BN = Traits::kBlockN;
    constexpr int kSplits = D256Bm32SplitKv3Traits::kSplits;

    GPU_SHARED(smem, D256Bm32PhaseShared<true>);

    prefill::PhaseCta cta;
    cta.bh = blockIdx.z;
    cta.b = static_cast<int>(cta.bh / H);
    const int h = static_cast<int>(cta.bh % H);
    cta.kv_head = h / (H / Hkv);
    cta.row0 = static_cast<int>(blockIdx.x) * BM;
    if (cta.row0 >= M) return;
    cta.rows = M - cta.row0 < BM ? M - cta.row0 : BM;
    // The host bounds actual_n by the block table; the clamp keeps the kernel inside it anyway.
    cta.seq_len = clamped_seq_len(actual_n, paged_kv_capacity(Traits::kPageSize, max_num_blocks));
    cta.q_offset = cta.seq_len > M ? cta.seq_len - M : 0;
    const int split = static_cast<int>(blockIdx.y);
    const int64_t tiles = (static_cast<int64_t>(cta.seq_len) + BN - 1) / BN;
    cta.tile_begin = splitkv3_first_tile(tiles, split);
    cta.tile_end = splitkv3_first_tile(tiles, split + 1);
    const prefill::PhaseCache cache{k_cache, v_cache, block_table, max_num_blocks, num_blocks,
                                    {k_stride0, k_stride1, k_stride2}, {v_stride0, v_stride1, v_stride2}};

    prefill::PhaseRowState state;
    prefill::d256_bm32_phase_attend<true, true, true, GUARD_ROWS>(smem, q, M, cache, cta, softmax_scale,
                                                                 state);

    // ---- epilogue: the split's rows below M, unnormalised ----
    const int64_t split_row0 = (cta.bh * kSplits + split) * M + cta.row0;
    prefill::for_each_phase_output(state, cta.rows, [&](int r, int d, float value) {
        split_tmp_out[(split_row0 + r) * D + d] = value;
    });
    const int tid = threadIdx.x;
    if (tid < cta.rows) {
        split_tmp_row_max[split_row0 + tid] = smem.row_max[tid];
        split_tmp_row_sum[split_row0 + tid] = smem.row_sum[tid];
    }
}

// One CTA per 32 query rows of one head, one warp per four rows: a row's three partials are
// weighted by exp(m_s - m) (0 for a split whose sum is not positive, NaN included) and summed in
// the order 1, 0, 2, then divided by the weighted sum.
template <int D>
__global__ void __launch_bounds__(D256Bm32SplitKv3Traits::kMergeThreads)
    flash_attention_forward_paged_d256_bm32_splitkv3_merge_kernel(
        const float* __restrict__ split_tmp_out, const float* __restrict__ split_tmp_row_max,
        const float* __restrict__ split_tmp_row_sum, __half* __restrict__ out,
        float* __restrict__ softmax_lse, int M) {
    using Traits = D256Bm32SplitKv3Traits;
    static_assert(D == D256_BM32_PHASE_D, "the fixed path's rows of 256");
    constexpr int S = Traits::kSplits;
    const int64_t bh = blockIdx.z;
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
#pragma unroll 1
    for (int i = 0; i < Traits::kMergeRowsPerWarp; ++i) {
        const int row = static_cast<int>(blockIdx.x) * Traits::kMergeRows + warp * Traits::kMergeRowsPerWarp + i;
        if (row >= M) break;
        // (bh, s, row) at (bh * 3 + s) * M + row.
        const int64_t at0 = bh * S * M + row;
        float split_max[S], weight[S];
        const float* partial[S];
        float x[S][Traits::kMergeLaneColumns];
#pragma unroll
        for (int s = 0; s < S; ++s) {
            const int64_t at = at0 + int64_t(s) * M;
            partial[s] = split_tmp_out + at * D + lane;
#pragma unroll
            for (int j = 0; j < Traits::kMergeLaneColumns; ++j) x[s][j] = partial[s][32 * j];
            split_max[s] = split_tmp_row_max[at];
        }
        const float row_max = fmaxf(fmaxf(split_max[0], split_max[1]), split_max[2]);
        float split_sum[S];
        bool contributes[S];
#pragma unroll
        for (int s = 0; s < S; ++s) {
            split_sum[s] = split_tmp_row_sum[at0 + int64_t(s) * M];
            contributes[s] = split_sum[s] > 0.0f;
            weight[s] = contributes[s] ? prefill::clamped_exp(split_max[s] - row_max) : 0.0f;
        }
        const float row_sum = (weight[1] * split_sum[1] + weight[0] * split_sum[0]) + weight[2] * split_sum[2];
        const float inverse_sum = prefill::inverse_row_sum(row_sum);
        __half* out_row = out + (bh * M + row) * D + lane;
#pragma unroll
        for (int j = 0; j < Traits::kMergeLaneColumns; ++j) {
            // A split that does not contribute adds an exact 0: its values are not multiplied.
            float acc = contributes[1] ? weight[1] * x[1][j] : 0.0f;
            acc += contributes[0] ? weight[0] * x[0][j] : 0.0f;
            acc += contributes[2] ? weight[2] * x[2][j] : 0.0f;
            out_row[32 * j] = __float2half_rn(acc * inverse_sum);
        }
        if (lane == 0) softmax_lse[bh * M + row] = prefill::row_log_sum_exp(row_max, row_sum);
    }
}

template <bool CAUSAL, bool ALL_P, bool PAIR_SCRATCH>
void launch_flash_attention_forward_paged_d256_bm32_phase_kernel(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, float softmax_scale, cudaStream_t stream) {
    using Traits = D256Bm32PhaseTraits;
    const auto narrow = [](int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); };
    const int64_t row_tiles = (q.size(2) + Traits::kBlockM - 1) / Traits::kBlockM;
    const int64_t heads = q.size(0) * q.size(1);
    if (row_tiles <= 0 || heads <= 0) return;  // an empty grid is not a launch
    const dim3 grid(static_cast<unsigned>(row_tiles), 1,
                    static_cast<unsigned>(heads > UINT32_MAX ? UINT32_MAX : heads));
    const dim3 block(Traits::kThreads, 1, 1);
    const int64_t num_blocks = k_cache.size(0) < v_cache.size(0) ? k_cache.size(0) : v_cache.size(0);
    gpu::launch<&flash_attention_forward_paged_d256_bm32_phase_kernel<CAUSAL, ALL_P, PAIR_SCRATCH>>(
        grid, block, 0, stream, static_cast<const __half*>(q.data),
        static_cast<const __half*>(k_cache.data), static_cast<const __half*>(v_cache.data),
        static_cast<__half*>(out.data), static_cast<float*>(softmax_lse.data),
        static_cast<const int*>(block_table.data), static_cast<const int*>(seq_lens.data),
        narrow(q.size(1)), narrow(q.size(2)), narrow(block_table.size(1)), narrow(k_cache.size(2)),
        k_cache.stride(0), k_cache.stride(1), k_cache.stride(2), v_cache.stride(0), v_cache.stride(1),
        v_cache.stride(2), softmax_scale, narrow(num_blocks));
}

}  // namespace tavrin

// Explicit instantiation of one phase launch function (instances/).
#define TAVRIN_PREFILL_D256_BM32_PHASE_INSTANCE(CAUSAL, ALL_P, PAIR_SCRATCH)                            \
    template void launch_flash_attention_forward_paged_d256_bm32_phase_kernel<CAUSAL, ALL_P, PAIR_SCRATCH>( \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&,                     \
        const TensorView&, const TensorView&, const TensorView&, float, cudaStream_t);

// Fixed-geometry paged prefill: FP16 pages of exactly 784 tokens, head dimension 256, 32 query
// rows per CTA. A CTA walks every key tile of 128 of its sequence and runs the softmax of each
// tile in four phases of 32 keys; both products run on Volta's m8n8k4 tensor-core step, whose
// register layout is fixed by the instruction (see gpu/wmma.h), so the output accumulator stays in
// registers and is rescaled row by row there.
//
// Key rows go from the cache straight into the score product; a key past the end of the
// sequence, or in a block outside the cache, enters both products as zeros, so whatever its slot
// holds never reaches the output.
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
    using Shared = D256Bm32PhaseShared<ALL_P>;
    static_assert(ALL_P || !PAIR_SCRATCH, "the pair arrangement is one of the all-phase scratch");
    constexpr int D = Traits::kHeadDim;
    constexpr int BM = Traits::kBlockM;
    constexpr int BN = Traits::kBlockN;
    using prefill::kMaskedScore;

    GPU_SHARED(smem, Shared);

    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;
    // The lane's place in the m8n8k4 step: quad pair, low or high quad, position in the quad.
    const int quad_pair = (lane >> 2) & 3;
    const int high_quad = (lane >> 4) & 1;
    const int in_quad = lane & 3;

    const int64_t bh = blockIdx.z;
    const int b = static_cast<int>(bh / H);
    const int h = static_cast<int>(bh % H);
    const int kv_head = h / (H / Hkv);
    const int row0 = static_cast<int>(blockIdx.x) * BM;
    if (row0 >= M) return;
    const int rows = M - row0 < BM ? M - row0 : BM;
    const int seq_len = clamped_seq_len(seq_lens[b], paged_kv_capacity(Traits::kPageSize, max_num_blocks));
    const int q_offset = seq_len > M ? seq_len - M : 0;
    const int num_tiles = static_cast<int>((static_cast<int64_t>(seq_len) + BN - 1) / BN);

    // ---- query tile; rows past M are zero ----
    const int64_t q_base = (bh * M + row0) * D;
    for (int e = tid; e < BM * D; e += Traits::kThreads) {
        const int r = e / D, d = e % D;
        smem.q_tile[r][d] = r < rows ? q[q_base + e] : __float2half_rn(0.0f);
    }
    // Each warp keeps the running maximum and sum of its two softmax rows in registers.
    float run_max[2] = {kMaskedScore, kMaskedScore};
    float run_sum[2] = {0.0f, 0.0f};
    // Output rows of the quad pair's 8-row block, columns of the warp's two 8-wide blocks.
    float o[2][8];
#pragma unroll
    for (int i = 0; i < 2; ++i)
#pragma unroll
        for (int e = 0; e < 8; ++e) o[i][e] = 0.0f;

    for (int tile = 0; tile < num_tiles; ++tile) {
        const int k0 = tile * BN;
        const int tile_len = seq_len - k0 < BN ? seq_len - k0 : BN;

        // ---- key groups of the tile ----
        if (tid < Traits::kGroups) {
            const int first = k0 + tid * Traits::kGroupKeys;
            int64_t key = -1, value = -1;
            if (tid * Traits::kGroupKeys < tile_len) {
                const int page = first / Traits::kPageSize;
                const int slot = first % Traits::kPageSize;
                const int block = physical_block_of(block_table, b, max_num_blocks, page, num_blocks);
                if (block != kInvalidPhysicalBlock) {
                    key = page_row_offset(block, slot, kv_head, {k_stride0, k_stride1, k_stride2});
                    value = page_row_offset(block, slot, kv_head, {v_stride0, v_stride1, v_stride2});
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
                prefill::load_half4(a, q_row + d0);
                if (key_read) prefill::load_half4(bk, key_row + d0);
                gpu::mma_m8n8k4(c, a, bk, c);
            }
#pragma unroll
            for (int e = 0; e < 8; ++e)
                smem.scores[8 * quad_pair + prefill::m8n8k4_acc_row(lane, e)]
                           [warp * Traits::kKeysPerWarp + prefill::m8n8k4_acc_col(lane, e)] = c[e];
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
                const bool visible = key_present && row < M && (!CAUSAL || key <= q_offset + row);
                const float s = visible ? smem.scores[r][column] * softmax_scale : kMaskedScore;
                const float new_max = fmaxf(run_max[pr], prefill::warp_allreduce_max(s));
                const float p = prefill::clamped_exp(s - new_max);
                const float alpha = prefill::rescale_factor(run_max[pr], new_max);
                run_sum[pr] = alpha * run_sum[pr] + prefill::warp_allreduce_sum(p);
                run_max[pr] = new_max;
                smem.probs[prefill::phase_prob_index<ALL_P, PAIR_SCRATCH>(r, column)] = __float2half_rn(p);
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
                    o[i][e] *= smem.alpha[alpha_set][8 * quad_pair + prefill::m8n8k4_acc_row(lane, e)];
            const int prob_row = 8 * quad_pair + 4 * high_quad + in_quad;
            for (int step = 0; step < Traits::kPhaseKeys / 4; ++step) {
                const int column = phase * Traits::kPhaseKeys + 4 * step;
                __half2 a[2];
                const int prob_index = prefill::phase_prob_index<ALL_P, PAIR_SCRATCH>(prob_row, column);
                prefill::load_half4(a, &smem.probs[prob_index]);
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
                    gpu::mma_m8n8k4(o[i], a, bv, o[i]);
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

    // ---- epilogue: rows below M ----
    if (lane == 0) {
#pragma unroll
        for (int pr = 0; pr < 2; ++pr) {
            smem.row_max[2 * warp + pr] = run_max[pr];
            smem.row_sum[2 * warp + pr] = run_sum[pr];
        }
    }
    __syncthreads();
#pragma unroll
    for (int i = 0; i < 2; ++i)
#pragma unroll
        for (int e = 0; e < 8; ++e) {
            const int r = 8 * quad_pair + prefill::m8n8k4_acc_row(lane, e);
            if (r >= rows) continue;
            const int d = warp * Traits::kDimsPerWarp + 8 * i + prefill::m8n8k4_acc_col(lane, e);
            out[(bh * M + row0 + r) * D + d] =
                __float2half_rn(o[i][e] * prefill::inverse_row_sum(smem.row_sum[r]));
        }
    if (tid < rows)
        softmax_lse[bh * M + row0 + tid] = prefill::row_log_sum_exp(smem.row_max[tid], smem.row_sum[tid]);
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

// Split-KV paged prefill with head dimension 256: the split-partial instances of the paged prefill
// kernel write, for every split of a sequence's key axis, each query row's unnormalised partial
// softmax into FP32 workspaces; the merge kernel here combines a row's S partials into its FP16
// output and its log-sum-exp. Included by the instance files, which instantiate the launchers;
// everyone else uses fused_mha_forward_paged_launch.h.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "fused_mha_forward_paged_common.cuh"
#include "fused_mha_forward_paged_launch.h"
#include "fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

struct SplitKvMergeTraits {
    static constexpr int kHeadDim = 256;
    static constexpr int kThreads = 512;
    static constexpr int kWarps = kThreads / 32;
    // Query rows per CTA: one warp per row.
    static constexpr int kRows = 16;
    // Each lane owns kLaneColumns columns of its row, as runs of four read with one 16-byte load:
    // columns [4 lane, 4 lane + 4) and [128 + 4 lane, 128 + 4 lane + 4).
    static constexpr int kLaneColumns = kHeadDim / 32;
    static constexpr int kLaneRuns = kLaneColumns / 4;

    static_assert(kRows == kWarps, "one warp per query row");
    static_assert(kLaneColumns % 4 == 0, "whole 16-byte runs per lane");
};

// One CTA per 16 query rows of one (sequence, head). The row's maximum over all splits and its
// rescaled sum come first (every split takes part in the maximum; a split whose sum is not
// positive, NaN included, adds nothing), then the accumulators of the contributing splits are
// summed with the same weights and divided by the sum.
template <int D>
__global__ void __launch_bounds__(SplitKvMergeTraits::kThreads)
    flash_attention_forward_paged_splitkv_merge_kernel(
        const float* __restrict__ split_tmp_out, const float* __restrict__ split_tmp_row_max,
        const float* __restrict__ split_tmp_row_sum, __half* __restrict__ out,
        float* __restrict__ softmax_lse, int B, int H, int M, int S) {
    using Traits = SplitKvMergeTraits;
    static_assert(D == Traits::kHeadDim, "split partials are rows of 256");
    // The 16 row maxima, then the 16 row sums.
    GPU_SHARED(row_stats, float[2 * Traits::kRows]);

    const int64_t bh = blockIdx.z;
    if (bh >= static_cast<int64_t>(B) * H) return;
    const int row0 = static_cast<int>(blockIdx.x) * Traits::kRows;
    if (row0 >= M) return;
    const int rows = M - row0 < Traits::kRows ? M - row0 : Traits::kRows;
    const int tid = threadIdx.x;
    // Element (bh, s, row) of the statistics is at (bh * S + s) * M + row; splits lie M apart.
    const int64_t stats_row0 = bh * S * M + row0;

    if (tid < rows) {
        float row_max = prefill::kMaskedScore;
        for (int s = 0; s < S; ++s) row_max = fmaxf(row_max, split_tmp_row_max[stats_row0 + tid + int64_t(s) * M]);
        float row_sum = 0.0f;
        for (int s = 0; s < S; ++s) {
            const int64_t at = stats_row0 + tid + int64_t(s) * M;
            const float sum = split_tmp_row_sum[at];
            if (sum > 0.0f) row_sum = fmaf(sum, prefill::clamped_exp(split_tmp_row_max[at] - row_max), row_sum);
        }
        softmax_lse[bh * M + row0 + tid] = prefill::row_log_sum_exp(row_max, row_sum);
        row_stats[tid] = row_max;
        row_stats[Traits::kRows + tid] = row_sum;
    }
    // The rows' maxima and sums are read by the warps that merge the accumulators.
    __syncthreads();

    const int warp = tid >> 5;
    const int lane = tid & 31;
    if (warp >= rows) return;
    const float row_max = row_stats[warp];
    const float inverse_sum = prefill::inverse_row_sum(row_stats[Traits::kRows + warp]);
    float acc[Traits::kLaneColumns];
#pragma unroll
    for (int i = 0; i < Traits::kLaneColumns; ++i) acc[i] = 0.0f;
    const int64_t stats_at = stats_row0 + warp;
    for (int s = 0; s < S; ++s) {
        // The loads are issued whether or not the split contributes (every split's rows are
        // written), so they never wait behind the test of its sum.
        const int64_t at = stats_at + int64_t(s) * M;
        const float sum = split_tmp_row_sum[at];
        const float split_max = split_tmp_row_max[at];
        const float4* partial = reinterpret_cast<const float4*>(split_tmp_out + at * D) + lane;
        float4 run[Traits::kLaneRuns];
#pragma unroll
        for (int k = 0; k < Traits::kLaneRuns; ++k) run[k] = partial[k * 32];
        const bool contributes = sum > 0.0f;
        const float weight = prefill::clamped_exp(split_max - row_max);
#pragma unroll
        for (int k = 0; k < Traits::kLaneRuns; ++k) {
            const float x[4] = {run[k].x, run[k].y, run[k].z, run[k].w};
#pragma unroll
            for (int c = 0; c < 4; ++c)
                acc[4 * k + c] = contributes ? fmaf(weight, x[c], acc[4 * k + c]) : acc[4 * k + c];
        }
    }
    __half* out_row = out + (bh * M + row0 + warp) * D;
#pragma unroll
    for (int k = 0; k < Traits::kLaneRuns; ++k)
#pragma unroll
        for (int c = 0; c < 4; ++c)
            out_row[128 * k + 4 * lane + c] = __float2half_rn(acc[4 * k + c] * inverse_sum);
}

template <int D, int KV, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK>
void launcher_flash_attention_forward_paged_splitkv_impl(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& split_tmp_out,
    const TensorView& split_tmp_row_max, const TensorView& split_tmp_row_sum,
    const TensorView& block_table, const TensorView& seq_lens, float softmax_scale,
    bool is_causal, float k_scale, float v_scale, int window_left, int window_right,
    int split_tokens, int max_kv_len, cudaStream_t stream) {
    static_assert(D == 256, "split-KV prefill is D = 256");
    constexpr int kTileKeys = prefill_paged_block_n(D, LOW_SMEM, SCALAR_QK);
    const SplitKvGeometry geometry = splitkv_geometry(kTileKeys, split_tokens, max_kv_len);
    if (split_tmp_out.size(2) != geometry.num_splits) refuse_launch("split_tmp_out partition mismatch");
    if (split_tmp_row_max.size(2) != geometry.num_splits) refuse_launch("split_tmp_row_max partition mismatch");
    if (split_tmp_row_sum.size(2) != geometry.num_splits) refuse_launch("split_tmp_row_sum partition mismatch");
    // A grid y extent beyond the device's is left to the launch to refuse.
    const int num_splits =
        geometry.num_splits > INT32_MAX ? INT32_MAX : static_cast<int>(geometry.num_splits);

    PrefillPagedParams params =
        prefill_paged_params(q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens);
    params.softmax_scale = softmax_scale;
    params.k_scale = k_scale;
    params.v_scale = v_scale;
    params.window_left = window_left;
    params.window_right = window_right;
    params.split_tmp_out = static_cast<float*>(split_tmp_out.data);
    params.split_tmp_row_max = static_cast<float*>(split_tmp_row_max.data);
    params.split_tmp_row_sum = static_cast<float*>(split_tmp_row_sum.data);
    params.tiles_per_split = static_cast<int>(geometry.tiles_per_split);

    if (is_causal) {
        launch_flash_attention_forward_kernel_paged<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, false, true, true,
                                                    KV, false, false, false, false>(params, num_splits, stream);
    } else {
        launch_flash_attention_forward_kernel_paged<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, false, true, false,
                                                    KV, false, false, false, false>(params, num_splits, stream);
    }
    launch_flash_attention_forward_paged_splitkv_merge(
        params.split_tmp_out, params.split_tmp_row_max, params.split_tmp_row_sum, params.out,
        params.softmax_lse, params.B, params.H, params.M, num_splits, stream);
}

}  // namespace tavrin

// The split-KV launcher of one variant, with its two partial kernel instances (non-causal,
// causal).
#define TAVRIN_PREFILL_PAGED_SPLITKV_INSTANCES(LOW_SMEM, CONTIG_FAST, SCALAR_QK, KV)                    \
    TAVRIN_PREFILL_PAGED_SPLIT_PARTIAL_INSTANCES(LOW_SMEM, CONTIG_FAST, SCALAR_QK, KV)                  \
    template void launcher_flash_attention_forward_paged_splitkv_impl<256, KV, LOW_SMEM, CONTIG_FAST,   \
                                                                      SCALAR_QK>(                       \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&, \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&, \
        float, bool, float, float, int, int, int, int, cudaStream_t);

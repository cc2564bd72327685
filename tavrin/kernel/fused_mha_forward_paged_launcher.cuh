// Launchers of the paged prefill kernel: geometry, shared memory, the choice among the
// non-causal, causal and anchored kernel instances, and the launch. Included by the instance
// files, which instantiate them explicitly; everyone else uses fused_mha_forward_paged_launch.h.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "fused_mha_forward_paged_kernel.cuh"
#include "fused_mha_forward_paged_launch.h"

namespace tavrin {

template <int D, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK, bool BM32, bool SPLIT_PARTIAL,
          bool CAUSAL, int KV, bool OUTPUT_STRIDE_268, bool SW_PIPELINE_QK, bool SW_PIPELINE_PV,
          bool ANCHORED>
void launch_flash_attention_forward_kernel_paged(const PrefillPagedParams& params, int num_splits,
                                                  cudaStream_t stream) {
    using Traits = PrefillPagedTraits<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, BM32, OUTPUT_STRIDE_268,
                                      SW_PIPELINE_QK, SW_PIPELINE_PV>;
    constexpr auto kernel =
        &flash_attention_forward_kernel_paged<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, BM32, SPLIT_PARTIAL,
                                              CAUSAL, KV, OUTPUT_STRIDE_268, SW_PIPELINE_QK,
                                              SW_PIPELINE_PV, ANCHORED>;
    const int64_t row_tiles = (static_cast<int64_t>(params.M) + Traits::kBlockM - 1) / Traits::kBlockM;
    const int64_t heads = static_cast<int64_t>(params.B) * params.H;
    // An empty grid is not a launch; a grid too large for the device is left to the launch to
    // refuse (it is then reported by the caller's error check, not silently narrowed here).
    if (row_tiles <= 0 || heads <= 0 || num_splits <= 0) return;
    const auto extent = [](int64_t n) {
        return static_cast<unsigned>(n > UINT32_MAX ? UINT32_MAX : n);
    };
    const dim3 grid(extent(row_tiles), static_cast<unsigned>(num_splits), extent(heads));
    const dim3 block(Traits::kThreads, 1, 1);
    // Most instances need more than the 48 KB default; the attribute is raised on every call.
    cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, Traits::kSharedBytes);
    gpu::launch<kernel>(grid, block, static_cast<size_t>(Traits::kSharedBytes), stream, params);
}

template <int D, int KV, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK, bool BM32,
          bool OUTPUT_STRIDE_268, bool SW_PIPELINE_QK, bool SW_PIPELINE_PV>
void launcher_flash_attention_forward_paged_impl(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, const int* bfla_block_mask, int bfla_mask_block_n,
    int64_t mask_stride0, int64_t mask_stride1, int64_t mask_stride2, int64_t mask_stride3,
    int mask_query_tiles, int mask_key_tiles, float softmax_scale, bool is_causal, float k_scale,
    float v_scale, int window_left, int window_right, cudaStream_t stream, const int* anchor_lens,
    int anchored_window) {
    const bool anchored = anchor_lens != nullptr && anchored_window > 0;
    if (!is_causal && anchored) refuse_launch("anchored decode window requires causal attention");
    if constexpr (KV != kKvCacheDtypeFp16) {
        if (anchored) refuse_launch("anchored decode window requires an fp16 KV cache");
    }

    PrefillPagedParams params =
        prefill_paged_params(q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens);
    params.bfla_block_mask = bfla_block_mask;
    params.bfla_mask_block_n = bfla_mask_block_n;
    params.mask_stride[0] = mask_stride0;
    params.mask_stride[1] = mask_stride1;
    params.mask_stride[2] = mask_stride2;
    params.mask_stride[3] = mask_stride3;
    params.mask_query_tiles = mask_query_tiles;
    params.mask_key_tiles = mask_key_tiles;
    params.softmax_scale = softmax_scale;
    params.k_scale = k_scale;
    params.v_scale = v_scale;
    params.window_left = window_left;
    params.window_right = window_right;

#define TAVRIN_PREFILL_KERNEL(CAUSAL, ANCHORED)                                                  \
    launch_flash_attention_forward_kernel_paged<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, BM32, false,  \
                                                 CAUSAL, KV, OUTPUT_STRIDE_268, SW_PIPELINE_QK,   \
                                                 SW_PIPELINE_PV, ANCHORED>(params, 1, stream)
    if (!is_causal) {
        TAVRIN_PREFILL_KERNEL(false, false);
    } else if constexpr (KV == kKvCacheDtypeFp16) {
        if (anchored) {
            params.anchor_lens = anchor_lens;
            params.anchored_window = anchored_window;
            TAVRIN_PREFILL_KERNEL(true, true);
        } else {
            TAVRIN_PREFILL_KERNEL(true, false);
        }
    } else {
        TAVRIN_PREFILL_KERNEL(true, false);
    }
#undef TAVRIN_PREFILL_KERNEL
}

}  // namespace tavrin

// Explicit instantiations, one per row of an instance file (instances/), each signature stated
// here once.
#define TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(D, KV, LOW_SMEM, CONTIG_FAST, SCALAR_QK, BM32,          \
                                               OUTPUT_STRIDE_268, SW_PIPELINE_QK, SW_PIPELINE_PV)    \
    template void launcher_flash_attention_forward_paged_impl<D, KV, LOW_SMEM, CONTIG_FAST,          \
                                                              SCALAR_QK, BM32, OUTPUT_STRIDE_268,   \
                                                              SW_PIPELINE_QK, SW_PIPELINE_PV>(      \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&,                 \
        const TensorView&, const TensorView&, const TensorView&, const int*, int, int64_t, int64_t, \
        int64_t, int64_t, int, int, float, bool, float, float, int, int, cudaStream_t, const int*,  \
        int);
// The three generic launchers of one head dimension (FP16, E4M3 and E5M2 caches).
#define TAVRIN_PREFILL_PAGED_GENERIC_INSTANCES(D)                                        \
    TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(D, 0, false, false, false, false, false, false, false) \
    TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(D, 1, false, false, false, false, false, false, false) \
    TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(D, 2, false, false, false, false, false, false, false)
// A kernel instance launched other than through the launchers above (the split-partial ones).
#define TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, BM32, SPLIT_PARTIAL,  \
                                             CAUSAL, KV, OUTPUT_STRIDE_268, SW_PIPELINE_QK,          \
                                             SW_PIPELINE_PV, ANCHORED)                               \
    template void launch_flash_attention_forward_kernel_paged<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK,    \
                                                              BM32, SPLIT_PARTIAL, CAUSAL, KV,       \
                                                              OUTPUT_STRIDE_268, SW_PIPELINE_QK,     \
                                                              SW_PIPELINE_PV, ANCHORED>(             \
        const PrefillPagedParams&, int, cudaStream_t);
// The two split-partial instances (non-causal, causal) of one variant, launched by the split-KV
// prefill.
#define TAVRIN_PREFILL_PAGED_SPLIT_PARTIAL_INSTANCES(LOW_SMEM, CONTIG_FAST, SCALAR_QK, KV)                 \
    TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, LOW_SMEM, CONTIG_FAST, SCALAR_QK, false, true, false, KV,  \
                                         false, false, false, false)                                    \
    TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, LOW_SMEM, CONTIG_FAST, SCALAR_QK, false, true, true, KV,   \
                                         false, false, false, false)

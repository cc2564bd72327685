// Launchers of the grouped partial and combine kernels: attribute calls, geometry and the launch.
// Included by the instance files, which instantiate them explicitly; everyone else uses the
// declarations in flash_decode_grouped_launch.h.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "flash_decode_grouped_combine.cuh"
#include "flash_decode_grouped_launch.h"
#include "flash_decode_grouped_partial.cuh"

namespace tavrin {

#define TAVRIN_GROUPED_PARTIAL_TEMPLATE                                                         \
    template <int QTILE, bool TWO_PASS, int PAGE, bool SINGLE_QUERY, bool FIXED_INTERLEAVED,   \
              bool STAGE_PAGE_IDS, int KV, bool SPARSE4, typename PartT, bool FP32_WS,          \
              bool ROW_LENS>
#define TAVRIN_GROUPED_PARTIAL_ARGS                                                             \
    QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FIXED_INTERLEAVED, STAGE_PAGE_IDS, KV, SPARSE4, PartT, \
        FP32_WS, ROW_LENS

TAVRIN_GROUPED_PARTIAL_TEMPLATE
cudaError_t GroupedPartialLauncher<TAVRIN_GROUPED_PARTIAL_ARGS>::set_max_dynamic_shared_memory() {
    return cudaFuncSetAttribute(&flash_attention_grouped_verify_e5m2_partial_kernel<TAVRIN_GROUPED_PARTIAL_ARGS>,
                                cudaFuncAttributeMaxDynamicSharedMemorySize,
                                GroupedPartialTraits<TAVRIN_GROUPED_PARTIAL_ARGS>::kSharedBytes);
}

TAVRIN_GROUPED_PARTIAL_TEMPLATE
cudaError_t GroupedPartialLauncher<TAVRIN_GROUPED_PARTIAL_ARGS>::set_preferred_carveout(int percent) {
    return cudaFuncSetAttribute(&flash_attention_grouped_verify_e5m2_partial_kernel<TAVRIN_GROUPED_PARTIAL_ARGS>,
                                cudaFuncAttributePreferredSharedMemoryCarveout, percent);
}

TAVRIN_GROUPED_PARTIAL_TEMPLATE
void GroupedPartialLauncher<TAVRIN_GROUPED_PARTIAL_ARGS>::launch(const GroupedPartialParams& p, dim3 grid,
                                                                 cudaStream_t stream) {
    using Traits = GroupedPartialTraits<TAVRIN_GROUPED_PARTIAL_ARGS>;
    gpu::launch<&flash_attention_grouped_verify_e5m2_partial_kernel<TAVRIN_GROUPED_PARTIAL_ARGS>>(
        grid, dim3(Traits::kThreads, 1, 1), static_cast<size_t>(Traits::kSharedBytes), stream,
        static_cast<const __half*>(p.q), p.k_cache, p.v_cache, p.block_table, p.seq_lens,
        static_cast<PartT*>(p.partial_out), p.partial_lse, p.query_rows, p.max_blocks_per_seq,
        p.page_size, p.k_stride_page, p.k_stride_slot, p.k_stride_head, p.v_stride_page,
        p.v_stride_slot, p.v_stride_head, p.qk_scale, p.v_scale, p.masks, p.num_requests,
        p.row_lens, p.num_cache_blocks);
}

template <int QTILE, bool SINGLE_QUERY, typename PartT, bool FP32_WS>
void GroupedCombineLauncher<QTILE, SINGLE_QUERY, PartT, FP32_WS>::launch(const GroupedCombineParams& p,
                                                                         int num_requests,
                                                                         cudaStream_t stream) {
    using Traits = GroupedCombineTraits<QTILE, SINGLE_QUERY, PartT, FP32_WS>;
    const dim3 grid(static_cast<unsigned>(p.query_rows), kGroupedHeads, static_cast<unsigned>(num_requests));
    gpu::launch<&flash_attention_grouped_verify_e5m2_combine_kernel<QTILE, SINGLE_QUERY, PartT, FP32_WS>>(
        grid, dim3(Traits::kThreads, 1, 1), 0, stream, static_cast<const PartT*>(p.partial_out),
        p.partial_lse, p.seq_lens, static_cast<__half*>(p.out), p.query_rows, p.row_lens, p.kv_capacity);
}

}  // namespace tavrin

// Explicit instantiations, one per row of an instance file (instances/).
#define TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FIXED_INTERLEAVED,        \
                                        STAGE_PAGE_IDS, KV, SPARSE4, PartT, FP32_WS, ROW_LENS)         \
    template struct GroupedPartialLauncher<QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FIXED_INTERLEAVED,     \
                                           STAGE_PAGE_IDS, KV, SPARSE4, PartT, FP32_WS, ROW_LENS>;
// The seven page variants of one E5M2 verification class: any page, and the pages 1648 and 3296
// plain, in the fixed interleaved layout, and interleaved with staged page ids.
#define TAVRIN_GROUPED_VERIFY_E5M2_INSTANCES(QTILE, TWO_PASS, SINGLE_QUERY)                                      \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 0, SINGLE_QUERY, false, false, 2, false, __half, false, false)    \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 1648, SINGLE_QUERY, false, false, 2, false, __half, false, false) \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 1648, SINGLE_QUERY, true, false, 2, false, __half, false, false)  \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 1648, SINGLE_QUERY, true, true, 2, false, __half, false, false)   \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 3296, SINGLE_QUERY, false, false, 2, false, __half, false, false) \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 3296, SINGLE_QUERY, true, false, 2, false, __half, false, false)  \
    TAVRIN_GROUPED_PARTIAL_INSTANCE(QTILE, TWO_PASS, 3296, SINGLE_QUERY, true, true, 2, false, __half, false, false)
#define TAVRIN_GROUPED_COMBINE_INSTANCE(QTILE, SINGLE_QUERY, PartT, FP32_WS) \
    template struct GroupedCombineLauncher<QTILE, SINGLE_QUERY, PartT, FP32_WS>;

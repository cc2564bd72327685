// Three-way split of the fixed page-784 D = 256 path: the launch function, its two partial kernel
// instances and the merge kernel.
#include "../fused_mha_forward_paged_d256_bm32_phase.cuh"

namespace tavrin {

namespace {

int narrow(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }
unsigned grid_extent(int64_t n) { return static_cast<unsigned>(n > UINT32_MAX ? UINT32_MAX : n); }

template <bool GUARD_ROWS>
void launch_splitkv3_partial(const dim3& grid, const TensorView& q, const TensorView& k_cache,
                             const TensorView& v_cache, const TensorView& split_tmp_out,
                             const TensorView& split_tmp_row_max, const TensorView& split_tmp_row_sum,
                             const TensorView& block_table, int actual_n, float softmax_scale,
                             cudaStream_t stream) {
    const int64_t num_blocks = k_cache.size(0) < v_cache.size(0) ? k_cache.size(0) : v_cache.size(0);
    gpu::launch<&flash_attention_forward_paged_d256_bm32_splitkv3_partial_kernel<GUARD_ROWS>>(
        grid, dim3(D256Bm32PhaseTraits::kThreads, 1, 1), 0, stream, static_cast<const __half*>(q.data),
        static_cast<const __half*>(k_cache.data), static_cast<const __half*>(v_cache.data),
        static_cast<const int*>(block_table.data), narrow(q.size(1)), narrow(q.size(2)), actual_n,
        narrow(block_table.size(1)), narrow(k_cache.size(2)), k_cache.stride(0), k_cache.stride(1),
        k_cache.stride(2), v_cache.stride(0), v_cache.stride(1), v_cache.stride(2), softmax_scale,
        static_cast<float*>(split_tmp_out.data), static_cast<float*>(split_tmp_row_max.data),
        static_cast<float*>(split_tmp_row_sum.data), narrow(num_blocks));
}

}  // namespace

void launch_flash_attention_forward_paged_d256_bm32_splitkv3_kernel(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& split_tmp_out,
    const TensorView& split_tmp_row_max, const TensorView& split_tmp_row_sum,
    const TensorView& block_table, int actual_n, float softmax_scale, cudaStream_t stream) {
    using Traits = D256Bm32PhaseTraits;
    using SplitTraits = D256Bm32SplitKv3Traits;
    const int64_t M = q.size(2);
    const int64_t row_tiles = (M + Traits::kBlockM - 1) / Traits::kBlockM;
    const int64_t heads = q.size(0) * q.size(1);
    if (row_tiles <= 0 || heads <= 0) return;  // an empty grid is not a launch

    // The rows need the per-phase test unless every one of them (the first at actual_n - M) lies
    // at or after the third split's first key.
    const int64_t tiles = (static_cast<int64_t>(actual_n) + Traits::kBlockN - 1) / Traits::kBlockN;
    const int64_t third_split_key = static_cast<int64_t>(Traits::kBlockN) * splitkv3_first_tile(tiles, 2);
    const bool guard_rows = actual_n <= 2 * Traits::kBlockN || actual_n - M < third_split_key;
    const dim3 partial_grid(grid_extent(row_tiles), SplitTraits::kSplits, grid_extent(heads));
    if (guard_rows)
        launch_splitkv3_partial<true>(partial_grid, q, k_cache, v_cache, split_tmp_out, split_tmp_row_max,
                                      split_tmp_row_sum, block_table, actual_n, softmax_scale, stream);
    else
        launch_splitkv3_partial<false>(partial_grid, q, k_cache, v_cache, split_tmp_out, split_tmp_row_max,
                                       split_tmp_row_sum, block_table, actual_n, softmax_scale, stream);

    gpu::launch<&flash_attention_forward_paged_d256_bm32_splitkv3_merge_kernel<D256_BM32_PHASE_D>>(
        dim3(grid_extent(row_tiles), 1, grid_extent(heads)), dim3(SplitTraits::kMergeThreads, 1, 1), 0,
        stream, static_cast<const float*>(split_tmp_out.data),
        static_cast<const float*>(split_tmp_row_max.data), static_cast<const float*>(split_tmp_row_sum.data),
        static_cast<__half*>(out.data), static_cast<float*>(softmax_lse.data), narrow(M));
}

}  // namespace tavrin

// The merge kernel of split-KV prefill (D = 256) and its launch.
#include "../fused_mha_forward_paged_splitkv.cuh"

namespace tavrin {

void launch_flash_attention_forward_paged_splitkv_merge(
    const float* split_tmp_out, const float* split_tmp_row_max, const float* split_tmp_row_sum,
    void* out, float* softmax_lse, int B, int H, int M, int S, cudaStream_t stream) {
    using Traits = SplitKvMergeTraits;
    const int64_t row_groups = (static_cast<int64_t>(M) + Traits::kRows - 1) / Traits::kRows;
    const int64_t heads = static_cast<int64_t>(B) * H;
    if (row_groups <= 0 || heads <= 0 || S <= 0) return;  // an empty grid is not a launch
    const auto extent = [](int64_t n) { return static_cast<unsigned>(n > UINT32_MAX ? UINT32_MAX : n); };
    gpu::launch<&flash_attention_forward_paged_splitkv_merge_kernel<Traits::kHeadDim>>(
        dim3(extent(row_groups), 1, extent(heads)), dim3(Traits::kThreads, 1, 1), 0, stream,
        split_tmp_out, split_tmp_row_max, split_tmp_row_sum, static_cast<__half*>(out), softmax_lse,
        B, H, M, S);
}

}  // namespace tavrin

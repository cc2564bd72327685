// Launcher template of the dense QK-score dump. Included by the instance files, which instantiate
// it explicitly; everyone else uses the declarations in dense_attention_launch.h.
#pragma once

#include <gpu/cuda.h>

#include "dense_attention_launch.h"
#include "dense_launch_common.cuh"
#include "dense_qk_scores_kernel.cuh"

namespace tavrin {

template <int D>
cudaError_t launcher_flash_attention_qk_scores(const TensorView& q, const TensorView& k, const TensorView& scores,
                                               float softmax_scale, bool is_causal, cudaStream_t stream) {
    using Traits = DenseQkScoresTraits<D>;
    const int B = extent(q, 0), H = extent(q, 1), Sq = extent(q, 2);
    const int Hkv = extent(k, 1), Sk = extent(k, 2);
    const dim3 grid(grid_extent(tile_count(Sq, Traits::kBlockM)), grid_extent(tile_count(Sk, Traits::kBlockN)),
                    grid_extent(static_cast<int64_t>(B) * H));
    const dim3 block(Traits::kThreads, 1, 1);
    const auto launch = [&](auto kernel_tag) {
        constexpr bool kCausal = decltype(kernel_tag)::value;
        return launch_with_dynamic_shared<&flash_attention_qk_scores_kernel<D, kCausal>>(
            grid, block, Traits::kSharedBytes, stream, static_cast<const __half*>(q.data),
            static_cast<const __half*>(k.data), static_cast<float*>(scores.data), B, H, Hkv, Sq, Sk, softmax_scale);
    };
    return is_causal ? launch(std::true_type{}) : launch(std::false_type{});
}

}  // namespace tavrin

#define TAVRIN_DENSE_QK_SCORES_INSTANCE(D)                                                          \
    template cudaError_t launcher_flash_attention_qk_scores<D>(const TensorView&, const TensorView&, \
                                                               const TensorView&, float, bool, cudaStream_t);

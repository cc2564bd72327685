// Launcher template of the dense forward kernel. Included by the instance files, which
// instantiate it explicitly; everyone else uses the declarations in dense_attention_launch.h.
#pragma once

#include <gpu/cuda.h>

#include "dense_attention_launch.h"
#include "dense_forward_kernel.cuh"
#include "dense_launch_common.cuh"

namespace tavrin {

template <int D, bool LOW_SMEM, bool WMMA_QK>
cudaError_t launcher_flash_attention_forward_impl(const TensorView& q, const TensorView& k, const TensorView& v,
                                                  const TensorView& out, const TensorView& softmax_lse,
                                                  float softmax_scale, bool is_causal, bool use_scalar_pv,
                                                  int window_size_left, int window_size_right,
                                                  cudaStream_t stream) {
    using Traits = DenseForwardTraits<D, LOW_SMEM, WMMA_QK>;
    const int B = extent(q, 0), H = extent(q, 1), Sq = extent(q, 2);
    const int Hkv = extent(k, 1), Sk = extent(k, 2);
    const dim3 grid(grid_extent(tile_count(Sq, Traits::kBlockM)), 1, grid_extent(static_cast<int64_t>(B) * H));
    const dim3 block(Traits::kThreads, 1, 1);
    const auto launch = [&](auto kernel_tag) {
        constexpr bool kCausal = decltype(kernel_tag)::value;
        return launch_with_dynamic_shared<&flash_attention_forward_kernel<D, LOW_SMEM, WMMA_QK, kCausal>>(
            grid, block, Traits::kSharedBytes, stream, static_cast<const __half*>(q.data),
            static_cast<const __half*>(k.data), static_cast<const __half*>(v.data), static_cast<__half*>(out.data),
            static_cast<float*>(softmax_lse.data), B, H, Hkv, Sq, Sk, softmax_scale, use_scalar_pv,
            window_size_left, window_size_right);
    };
    return is_causal ? launch(std::true_type{}) : launch(std::false_type{});
}

}  // namespace tavrin

// Explicit instantiation, one per row of an instance file (instances/), with the launcher's
// signature stated here once.
#define TAVRIN_DENSE_FORWARD_INSTANCE(D, LOW_SMEM, WMMA_QK)                                                   \
    template cudaError_t launcher_flash_attention_forward_impl<D, LOW_SMEM, WMMA_QK>(                        \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&, float, \
        bool, bool, int, int, cudaStream_t);

// Launcher templates of the dense backward kernels. Included by the instance files, which
// instantiate them explicitly; everyone else uses the declarations in dense_attention_launch.h.
#pragma once

#include <gpu/cuda.h>

#include "dense_attention_launch.h"
#include "dense_backward_kernels.cuh"
#include "dense_launch_common.cuh"

namespace tavrin {

template <int D>
cudaError_t launcher_flash_attention_backward_dq(const TensorView& q, const TensorView& k, const TensorView& v,
                                                 const TensorView& out, const TensorView& dout,
                                                 const TensorView& softmax_lse, const TensorView& dq,
                                                 float softmax_scale, bool is_causal, cudaStream_t stream) {
    using Traits = DenseBackwardDqTraits<D>;
    const int B = extent(q, 0), H = extent(q, 1), Sq = extent(q, 2), Sk = extent(k, 2);
    const dim3 grid(grid_extent(tile_count(Sq, Traits::kBlockM)), 1, grid_extent(static_cast<int64_t>(B) * H));
    const dim3 block(Traits::kThreads, 1, 1);
    const auto launch = [&](auto kernel_tag) {
        constexpr bool kCausal = decltype(kernel_tag)::value;
        return launch_with_dynamic_shared<&flash_attention_backward_dq_kernel<D, kCausal>>(
            grid, block, Traits::kSharedBytes, stream, static_cast<const __half*>(q.data),
            static_cast<const __half*>(k.data), static_cast<const __half*>(v.data),
            static_cast<const __half*>(out.data), static_cast<const __half*>(dout.data),
            static_cast<const float*>(softmax_lse.data), static_cast<__half*>(dq.data), B, H, Sq, Sk, softmax_scale);
    };
    return is_causal ? launch(std::true_type{}) : launch(std::false_type{});
}

template <int D>
cudaError_t launcher_flash_attention_backward_dkv(const TensorView& q, const TensorView& k, const TensorView& v,
                                                  const TensorView& out, const TensorView& dout,
                                                  const TensorView& softmax_lse, const TensorView& dk,
                                                  const TensorView& dv, float softmax_scale, bool is_causal,
                                                  cudaStream_t stream) {
    using Traits = DenseBackwardDkvTraits<D>;
    const int B = extent(q, 0), H = extent(q, 1), Sq = extent(q, 2), Sk = extent(k, 2);
    const dim3 grid(grid_extent(tile_count(Sk, Traits::kBlockN)), 1, grid_extent(static_cast<int64_t>(B) * H));
    const dim3 block(Traits::kThreads, 1, 1);
    const auto launch = [&](auto kernel_tag) {
        constexpr bool kCausal = decltype(kernel_tag)::value;
        return launch_with_dynamic_shared<&flash_attention_backward_dkv_kernel<D, kCausal>>(
            grid, block, Traits::kSharedBytes, stream, static_cast<const __half*>(q.data),
            static_cast<const __half*>(k.data), static_cast<const __half*>(v.data),
            static_cast<const __half*>(out.data), static_cast<const __half*>(dout.data),
            static_cast<const float*>(softmax_lse.data), static_cast<__half*>(dk.data),
            static_cast<__half*>(dv.data), B, H, Sq, Sk, softmax_scale);
    };
    return is_causal ? launch(std::true_type{}) : launch(std::false_type{});
}

}  // namespace tavrin

#define TAVRIN_DENSE_BACKWARD_DQ_INSTANCE(D)                                                                   \
    template cudaError_t launcher_flash_attention_backward_dq<D>(                                             \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&,        \
        const TensorView&, const TensorView&, float, bool, cudaStream_t);
#define TAVRIN_DENSE_BACKWARD_DKV_INSTANCE(D)                                                                  \
    template cudaError_t launcher_flash_attention_backward_dkv<D>(                                            \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&,        \
        const TensorView&, const TensorView&, const TensorView&, float, bool, cudaStream_t);

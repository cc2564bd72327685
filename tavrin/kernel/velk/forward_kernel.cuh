// The dense non-causal attention kernels velk_tavrin_d128<Queries, Keys, Fixed> and their
// launcher: one kernel per instance of the FMHA template, each running its per-CTA routine with
// every key tile of the sequence, the shape from the parameters or (Fixed) the compile-time shape
// 12,323 tokens x 14 heads. Included by the instance files, each of which instantiates a few.
#pragma once

#include <gpu/cuda.h>

#include <type_traits>

#include "default_fmha.h"
#include "velk_launch.h"

namespace velk {

// The function attributes an instance sets on every launch: the largest shared-memory carveout
// for 128-key tiles, the opt-in maximum of dynamic shared memory for 128-query tiles.
template <int Queries, int Keys>
struct InstanceAttributes {
    static constexpr bool kSetsCarveout = Keys == 128;
    static constexpr int kCarveout = 100;
    static constexpr bool kSetsMaxDynamicShared = Queries == 128;
};

}  // namespace velk

namespace {

template <int Queries, int Keys, bool Fixed>
__global__ void __launch_bounds__(velk::KernelFor<Queries, Keys>::kThreadCount, 1)
    velk_tavrin_d128(typename velk::KernelFor<Queries, Keys>::DirectParams params) {
    using Kernel = velk::KernelFor<Queries, Keys>;
    using Shape = std::conditional_t<Fixed,
                                     cutlass::gemm::kernel::velk_detail::FixedShape<velk::kFixedTokens, velk::kFixedHeads>,
                                     cutlass::gemm::kernel::velk_detail::RuntimeShape>;
    Kernel::template attend<false, Shape>(params, static_cast<int>(blockIdx.x), static_cast<int>(blockIdx.y));
}

}  // namespace

namespace velk {

template <int Queries, int Keys, bool Fixed>
cudaError_t launch_velk_tavrin_d128(const AttentionOperands& operands, cudaStream_t stream) {
    using Kernel = KernelFor<Queries, Keys>;
    using Attributes = InstanceAttributes<Queries, Keys>;
    static_assert(!Fixed || Keys == 128, "the fixed shape runs with 128-key tiles");
    constexpr auto kernel = &velk_tavrin_d128<Queries, Keys, Fixed>;
    if constexpr (Attributes::kSetsCarveout) {
        const cudaError_t status =
            cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, Attributes::kCarveout);
        if (status != cudaSuccess) return status;
    }
    if constexpr (Attributes::kSetsMaxDynamicShared) {
        const cudaError_t status =
            cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, Kernel::kSharedStorageBytes);
        if (status != cudaSuccess) return status;
    }
    const auto params = direct_params<Kernel>(operands);
    const dim3 grid(static_cast<unsigned>((int64_t(operands.queries) + Queries - 1) / Queries),
                    static_cast<unsigned>(operands.batch_heads), 1);
    gpu::launch<kernel>(grid, dim3(Kernel::kThreadCount), Kernel::kSharedStorageBytes, stream, params);
    return cudaSuccess;
}

}  // namespace velk

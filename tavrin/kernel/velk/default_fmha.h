// The configuration of the non-causal FMHA kernel: FP16 operands, FP32 accumulation, D = kMaxK =
// 128, Queries x Keys tiles on Volta tensor cores, and the kernel class of that configuration.
//
//   MM0  S = Q.K^T: threadblock tile Queries x Keys, reduction over the head dimension in slices
//        of 32; warps of 32 query rows by Keys / 2 keys (Queries / 32 row groups, two column
//        groups); Q row-major and K^T column-major (K's rows are keys), 16-byte vectors.
//   MM1  O += P.V: threadblock tile Queries x 128, reduction over the keys in chunks of 32; P read
//        from shared memory (mma_from_smem), V row-major through a residual-last tile iterator;
//        warps of 32 rows by 64 columns, the same row groups as MM0.
#pragma once

#include "fmha.h"
#include "velk_launch.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <typename scalar_t_, typename ArchTag_, bool isAligned_, int kQueriesPerBlock_, int kKeysPerBlock_,
          int kMaxK_, GroupScheduleMode GroupScheduleMode_>
struct VelkFMHA {
    using scalar_t = scalar_t_;
    using ArchTag = ArchTag_;
    static constexpr int kQueriesPerBlock = kQueriesPerBlock_;
    static constexpr int kKeysPerBlock = kKeysPerBlock_;
    static constexpr int kMaxK = kMaxK_;
    static constexpr bool kIsAligned = isAligned_;
    static constexpr bool kSingleValueIteration = kMaxK <= 128;
    static constexpr int kWarpSize = 32;
    static constexpr int kNumWarpsPerBlock = kQueriesPerBlock / 16;

    static_assert(platform::is_same<scalar_t, cutlass::half_t>::value && platform::is_same<ArchTag, arch::Sm70>::value,
                  "FP16 on Volta tensor cores");
    static_assert(kIsAligned, "16-byte vector accesses of Q, K and V");
    static_assert(kMaxK == 128 && kSingleValueIteration, "the whole 128-wide value row is one pass of O += P.V");

    using GemmType = gemm_kernel_utils::DefaultGemmType<ArchTag, scalar_t>;

    struct MM0 {
        static constexpr int kAlignmentA = 8;
        static constexpr int kAlignmentB = 8;
        using ThreadblockShape = GemmShape<kQueriesPerBlock, kKeysPerBlock, GemmType::ThreadK>;
        using WarpShape = GemmShape<32, kKeysPerBlock / 2, GemmType::WarpK>;
        using DefaultMma = threadblock::DefaultMma<
            scalar_t, layout::RowMajor, kAlignmentA, scalar_t, layout::ColumnMajor, kAlignmentB, float,
            layout::RowMajor, typename GemmType::OpClass, ArchTag, ThreadblockShape, WarpShape,
            typename GemmType::InstructionShape, 2, typename GemmType::Operator>;
        using Mma = typename DefaultMma::ThreadblockMma;
        using AccumLambdaIterator =
            typename DefaultMmaAccumLambdaIterator<typename Mma::Operator::IteratorC, float, kWarpSize>::Iterator;
        // The store of P (per 32 x 32 accumulator tile) into MM1's shared-memory A operand.
        using ProbabilityStore = threadblock::B2bGemm<velk_detail::VoltaAccumulatorTile32x32,
                                                      typename Mma::Operator, scalar_t, WarpShape, ThreadblockShape>;
        using AccumulatorSharedStorage = typename ProbabilityStore::AccumulatorSharedStorage;
    };

    struct MM1 {
        static constexpr int kAlignmentA = 8;
        static constexpr int kAlignmentB = 8;
        using ThreadblockShape = GemmShape<kQueriesPerBlock, kMaxK, GemmType::ThreadK>;
        using WarpShape = GemmShape<32, kMaxK / 2, GemmType::WarpK>;
        using DefaultMma = threadblock::DefaultMma<
            scalar_t, layout::RowMajor, kAlignmentA, scalar_t, layout::RowMajor, kAlignmentB, float,
            layout::RowMajor, typename GemmType::OpClass, ArchTag, ThreadblockShape, WarpShape,
            typename GemmType::InstructionShape, 2, typename GemmType::Operator>;
        using WarpIteratorA = typename DefaultMma::ThreadblockMma::Operator::IteratorA;
        using DefaultMmaFromSmem =
            threadblock::DefaultMmaFromSharedMemory<typename DefaultMma::ThreadblockMma, kKeysPerBlock, WarpIteratorA,
                                                    false>;
        using Mma = velk_detail::PrefetchingMmaFromSharedMemory<typename DefaultMmaFromSmem::Mma>;
        using AccumLambdaIterator =
            typename DefaultMmaAccumLambdaIterator<typename Mma::Operator::IteratorC, float, kWarpSize>::Iterator;
        // The rows arrive scaled by their reciprocal sums: the output operation only rounds them to
        // FP16, four halves (8 bytes) per access.
        using OutputOp = epilogue::thread::LinearCombination<scalar_t, 4, float, float,
                                                             epilogue::thread::ScaleType::Nothing>;
        using Epilogue = typename epilogue::threadblock::DefaultEpilogueVoltaTensorOp<
            ThreadblockShape, typename Mma::Operator, 1, OutputOp, 4>::Epilogue;
        static_assert(platform::is_same<typename MM0::AccumulatorSharedStorage::Layout,
                                        typename WarpIteratorA::Layout>::value,
                      "P is stored in the layout MM1 reads its A operand in");
    };

    using FMHAKernel = VelkFMHAKernel<MM0, MM1, scalar_t, float, scalar_t, float, true, GroupScheduleMode_>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass

namespace velk {

// The kernel class of the Queries x Keys configuration, as every instance uses it. A class rather
// than an alias: kernels name its DirectParams in their signatures, and GCC and Clang mangle alias
// templates there differently (the host layer matches kernels to the sm_70 build by that name).
template <int Queries, int Keys>
struct KernelFor : cutlass::gemm::kernel::VelkFMHA<cutlass::half_t, cutlass::arch::Sm70, true, Queries, Keys, 128,
                                                   cutlass::gemm::kernel::GroupScheduleMode::kDeviceOnly>::FMHAKernel {};

// The kernel argument of a launch (block-sparse fields null and 0 for dense attention).
template <typename Kernel>
typename Kernel::DirectParams direct_params(const AttentionOperands& operands) {
    typename Kernel::DirectParams params{};
    params.q = static_cast<cutlass::half_t*>(const_cast<void*>(operands.q));
    params.k = static_cast<cutlass::half_t*>(const_cast<void*>(operands.k));
    params.v = static_cast<cutlass::half_t*>(const_cast<void*>(operands.v));
    params.output = static_cast<cutlass::half_t*>(operands.output);
    params.queries = operands.queries;
    params.keys = operands.keys;
    params.heads = operands.heads;
    params.scale = operands.scale;
    params.block_indices = operands.block_indices;
    params.block_counts = operands.block_counts;
    params.block_sizes = operands.block_sizes;
    params.blocks = operands.blocks;
    return params;
}

}  // namespace velk

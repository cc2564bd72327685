// CUTLASS's Volta tensor-op GEMM on the device layer: a threadblock-scoped two-stage pipelined
// MMA (64x64x32 tile, four 32x32 warps, mma.sync m8n8k4) with predicated global tile iterators,
// and the Volta tensor-op epilogue (D = alpha * A.B + beta * C). CUTLASS's iterators were written
// for the hardware's lane layouts, so on the host build this checks the layer's m8n8k4 model and
// the CUTLASS overlay together; in the sm70 build it compiles CUTLASS's own code for sm_70.
#include <gpu/cuda.h>

#include "cutlass/cutlass.h"
#include "cutlass/arch/arch.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/default_mma.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"

namespace cutlass_test {

using cutlass::half_t;
using cutlass::layout::ColumnMajor;
using cutlass::layout::RowMajor;

// One GEMM configuration: operand layouts and the accumulator (= C and D) type.
template <typename LayoutA, typename LayoutB, typename Accumulator>
struct VoltaGemm {
    using ThreadblockShape = cutlass::gemm::GemmShape<64, 64, 32>;
    using WarpShape = cutlass::gemm::GemmShape<32, 32, 32>;
    using InstructionShape = cutlass::gemm::GemmShape<8, 8, 4>;
    static constexpr int kThreads = 128;

    using Mma = typename cutlass::gemm::threadblock::DefaultMma<
        half_t, LayoutA, 8, half_t, LayoutB, 8, Accumulator, RowMajor, cutlass::arch::OpClassTensorOp,
        cutlass::arch::Sm70, ThreadblockShape, WarpShape, InstructionShape, 2,
        cutlass::arch::OpMultiplyAdd>::ThreadblockMma;
    using OutputOp = cutlass::epilogue::thread::LinearCombination<
        Accumulator, 128 / cutlass::sizeof_bits<Accumulator>::value, Accumulator, Accumulator>;
    using Epilogue = typename cutlass::epilogue::threadblock::DefaultEpilogueVoltaTensorOp<
        ThreadblockShape, typename Mma::Operator, 1, OutputOp, OutputOp::kCount>::Epilogue;

    union SharedStorage {
        typename Mma::SharedStorage main_loop;
        typename Epilogue::SharedStorage epilogue;
    };
    static_assert(Mma::WarpCount::kCount * 32 == kThreads, "four warps of 32x32");
};

template <typename Gemm>
__global__ void __launch_bounds__(Gemm::kThreads)
    volta_gemm_kernel(int m, int n, int k, const half_t* a, int lda, const half_t* b, int ldb,
                      const typename Gemm::OutputOp::ElementOutput* c,
                      typename Gemm::OutputOp::ElementOutput* d, int ldc, float alpha, float beta) {
    using Mma = typename Gemm::Mma;
    using Epilogue = typename Gemm::Epilogue;
    auto& shared = *gpu::dynamic_shared<typename Gemm::SharedStorage>();

    const int thread = static_cast<int>(threadIdx.x);
    // CUTLASS's canonical_warp_idx_sync() is 0 off the GPU: the kernel takes its warp itself.
    const int warp = thread / 32;
    const int lane = thread % 32;
    const cutlass::MatrixCoord tile_origin{static_cast<int>(blockIdx.x) * Gemm::ThreadblockShape::kM,
                                           static_cast<int>(blockIdx.y) * Gemm::ThreadblockShape::kN};

    typename Mma::IteratorA iterator_a(typename Mma::IteratorA::Params(typename Mma::IteratorA::Layout(lda)),
                                       const_cast<half_t*>(a), {m, k}, thread, {tile_origin.row(), 0});
    typename Mma::IteratorB iterator_b(typename Mma::IteratorB::Params(typename Mma::IteratorB::Layout(ldb)),
                                       const_cast<half_t*>(b), {k, n}, thread, {0, tile_origin.column()});
    Mma mma(shared.main_loop, thread, warp, lane);
    typename Mma::FragmentC accumulators;
    accumulators.clear();
    const int k_iterations = (k + Gemm::ThreadblockShape::kK - 1) / Gemm::ThreadblockShape::kK;
    mma(k_iterations, accumulators, iterator_a, iterator_b, accumulators);

    using Element = typename Gemm::OutputOp::ElementOutput;
    typename Epilogue::OutputTileIterator::Params output_params{RowMajor(ldc)};
    typename Epilogue::OutputTileIterator source(output_params, const_cast<Element*>(c), {m, n}, thread,
                                                 tile_origin);
    typename Epilogue::OutputTileIterator destination(output_params, d, {m, n}, thread, tile_origin);
    typename Gemm::OutputOp output_op{typename Gemm::OutputOp::Params{Element(alpha), Element(beta)}};
    // The main loop's shared memory becomes the epilogue's.
    __syncthreads();
    Epilogue epilogue(shared.epilogue, thread, warp, lane);
    epilogue(output_op, destination, accumulators, source);
}

template <typename LayoutA, typename LayoutB, typename Accumulator>
cudaError_t launch(int m, int n, int k, const void* a, int lda, const void* b, int ldb, const void* c, void* d,
                   int ldc, float alpha, float beta, cudaStream_t stream) {
    using Gemm = VoltaGemm<LayoutA, LayoutB, Accumulator>;
    const dim3 grid((m + 63) / 64, (n + 63) / 64, 1);
    gpu::launch<&volta_gemm_kernel<Gemm>>(grid, dim3(Gemm::kThreads), sizeof(typename Gemm::SharedStorage), stream,
                                          m, n, k, static_cast<const half_t*>(a), lda,
                                          static_cast<const half_t*>(b), ldb, static_cast<const Accumulator*>(c),
                                          static_cast<Accumulator*>(d), ldc, alpha, beta);
    return cudaGetLastError();
}

template <typename LayoutA, typename LayoutB>
cudaError_t launch_layouts(bool float_accumulator, int m, int n, int k, const void* a, int lda, const void* b,
                           int ldb, const void* c, void* d, int ldc, float alpha, float beta, cudaStream_t stream) {
    return float_accumulator
               ? launch<LayoutA, LayoutB, float>(m, n, k, a, lda, b, ldb, c, d, ldc, alpha, beta, stream)
               : launch<LayoutA, LayoutB, half_t>(m, n, k, a, lda, b, ldb, c, d, ldc, alpha, beta, stream);
}

}  // namespace cutlass_test

// D (m x n, row-major, leading dimension ldc; C likewise) = alpha * A (m x k) . B (k x n) + beta * C,
// A and B in the layouts named (leading dimensions lda, ldb), C and D of the accumulator type.
cudaError_t launch_cutlass_volta_gemm(bool a_row_major, bool b_row_major, bool float_accumulator, int m, int n,
                                      int k, const void* a, int lda, const void* b, int ldb, const void* c,
                                      void* d, int ldc, float alpha, float beta, cudaStream_t stream) {
    using namespace cutlass_test;
    if (a_row_major && b_row_major)
        return launch_layouts<RowMajor, RowMajor>(float_accumulator, m, n, k, a, lda, b, ldb, c, d, ldc, alpha,
                                                  beta, stream);
    if (a_row_major)
        return launch_layouts<RowMajor, ColumnMajor>(float_accumulator, m, n, k, a, lda, b, ldb, c, d, ldc, alpha,
                                                     beta, stream);
    if (b_row_major)
        return launch_layouts<ColumnMajor, RowMajor>(float_accumulator, m, n, k, a, lda, b, ldb, c, d, ldc, alpha,
                                                     beta, stream);
    return launch_layouts<ColumnMajor, ColumnMajor>(float_accumulator, m, n, k, a, lda, b, ldb, c, d, ldc, alpha,
                                                    beta, stream);
}

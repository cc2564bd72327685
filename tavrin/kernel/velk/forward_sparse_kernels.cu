// The two kernels of block-sparse attention and their launchers: pack_block_map compacts each row
// of the boolean block map into the ascending list of its selected key tiles, and
// sparse_attention, the 64 x 64 block-sparse instance of the FMHA template, walks those lists.
#include <gpu/cuda.h>

#include "default_fmha.h"
#include "velk_launch.h"

namespace {

using SparseKernel = velk::KernelFor<64, 64>;

// One warp per map row r = blockIdx.x: the selected columns in ascending order without gaps from
// the start of indices[r, :], and their count. Map bytes are read as bytes: any non-zero byte
// selects.
__global__ void __launch_bounds__(32) pack_block_map(const bool* block_map, int* indices, int* counts, int blocks) {
    const int64_t row = blockIdx.x;
    const int lane = static_cast<int>(threadIdx.x);
    const unsigned char* map_row = reinterpret_cast<const unsigned char*>(block_map) + row * blocks;
    int* index_row = indices + row * blocks;
    int count = 0;
    for (int first = 0; first < blocks; first += 32) {
        const int column = first + lane;
        const bool selected = column < blocks && map_row[column] != 0;
        const unsigned mask = __ballot_sync(0xffffffffu, selected);
        if (selected) index_row[count + __popc(mask & ((1u << lane) - 1u))] = column;
        count += __popc(mask);
    }
    if (lane == 0) counts[row] = count;
}

__global__ void __launch_bounds__(SparseKernel::kThreadCount, 1) sparse_attention(SparseKernel::DirectParams params) {
    SparseKernel::attend<true, cutlass::gemm::kernel::velk_detail::RuntimeShape>(
        params, static_cast<int>(blockIdx.x), static_cast<int>(blockIdx.y));
}

}  // namespace

namespace velk {

void launch_pack_block_map(const bool* block_map, int32_t* indices, int32_t* counts, int32_t blocks, int32_t rows,
                           cudaStream_t stream) {
    gpu::launch<&pack_block_map>(dim3(static_cast<unsigned>(rows)), dim3(32), 0, stream, block_map, indices, counts,
                                 blocks);
}

void launch_sparse_attention(const AttentionOperands& operands, cudaStream_t stream) {
    const auto params = direct_params<SparseKernel>(operands);
    const dim3 grid(static_cast<unsigned>(operands.blocks), static_cast<unsigned>(operands.batch_heads), 1);
    gpu::launch<&sparse_attention>(grid, dim3(SparseKernel::kThreadCount), SparseKernel::kSharedStorageBytes, stream,
                                   params);
}

}  // namespace velk

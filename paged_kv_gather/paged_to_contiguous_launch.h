// Host-side interface of the paged cache gather: the arguments of one gather, its dispatch to the
// widest access the caches allow, and the launchers of the kernel instances. Plain C++ and
// CUDA-runtime types only: the entry file (.cpp, with torch) and the instance files (.cu, without
// torch) both include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions guarantee before calling in (the kernels rely on it):
//
//  * caches: FP16 [num_blocks, block_size, num_heads, head_dim] with unit stride in dimension 3
//    (the pair's two caches of the same sizes); block_table [num_seqs, max_blocks_per_seq] and
//    seq_lens (at least num_seqs entries) dense INT32; every tensor on the launch's device.
//  * outputs: dense FP16 [num_seqs * max_blocks_per_seq * block_size, num_heads, head_dim], filled
//    with zeros on the launch's stream, holding at least one element and at most INT32_MAX (so
//    that every row offset, and every product of a sequence index and max_blocks_per_seq, fits in
//    32 bits); block_size >= 1.
//
// What the kernels guard themselves (the lengths and block ids are the caller's data, never read
// on the host):
//  * sequence starts are summed in 64 bits, a negative length counting as 0;
//  * a sequence's tokens are cut at max_blocks_per_seq * block_size and at the output's last row;
//  * a block id outside [0, num_blocks) is never dereferenced: its tokens' rows stay zero.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

// Only the runtime API (cudaStream_t, cudaError_t): this header must not bring kernel vocabulary
// into entry files.
#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace fennix {

// One cache tensor as the kernels read it: its data and the element strides of dimensions 0-2.
struct GatherSource {
    const void* data;  // FP16
    int64_t stride[3];
};

struct PagedGatherArgs {
    int num_caches;             // 1: paged_to_contiguous; 2: paged_kv_to_contiguous (keys, values)
    GatherSource cache[2];      // keys first
    void* out[2];               // FP16, matching cache[]
    const int* block_table;
    const int* seq_lens;
    int num_seqs;               // the grid: one block per sequence
    int block_size;
    int num_heads;
    int head_dim;
    int max_blocks_per_seq;
    int64_t num_blocks;         // the caches' size of dimension 0
};

// Launches the instance of the widest access (8, 4, 2 or 1 FP16 elements) that every cache's
// data address, strides and head_dim allow, on `stream`, and returns the launch's status (the
// runtime's last error, taken).
cudaError_t dispatch_paged_gather(const PagedGatherArgs& args, cudaStream_t stream);

// The instances: one block of 256 threads per sequence, no dynamic shared memory. Each returns the
// launch's status. VEC: FP16 elements per access, in {1, 2, 4, 8}.
template <int VEC>
cudaError_t launch_paged_to_contiguous(const PagedGatherArgs& args, cudaStream_t stream);
template <int VEC>
cudaError_t launch_paged_kv_to_contiguous(const PagedGatherArgs& args, cudaStream_t stream);

}  // namespace fennix

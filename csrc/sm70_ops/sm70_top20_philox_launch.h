// Host-side interface of the top-20 Philox sampling kernel: the virtual full-vocabulary launch
// whose random stream the kernel reproduces, the kernel's parameters and the launch of its three
// instances. No tensor library beyond PyTorch's plain Philox state type: the entry file (.cpp, with
// torch), the instance file (.cu) and the simulator harness all include it.
//
// ------------------------------------------------------------------------------------------------
// What the operators guarantee before calling in (the kernel relies on it):
//  * 20 <= vocab_size < 2^31 and, in chunked mode, 0 < chunk_size < 2^31 with vocab_size =
//    chunk_size * E: every valid candidate id fits 32 bits.
//  * sampled_token_out holds 1 int64, sparse_ids_out / sparse_probs_out 20 values (EmitMetadata),
//    top_values 20 floats, top_indices 20 int64 (plain mode), local_indices E x 20 and
//    global_positions 20 int64 (chunked mode), all dense.
//
// What the kernel guards itself: ids outside [0, vocab_size), positions outside
// [0, local_candidate_count) and local indices outside [0, chunk_size) make their candidate invalid
// and are never dereferenced further; invalid candidates give their slots to placeholders.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <ATen/cuda/PhiloxCudaState.h>

#include <algorithm>
#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>  // cudaStream_t
#else
#include <cuda_runtime_api.h>
#endif

namespace calvor {

constexpr int kTop20Candidates = 20;

// PyTorch's element-wise random-distribution launch over `vocab_size` float32 elements: blocks of
// 256 threads, as many as fill the device's multiprocessors (at most the elements need), each
// thread drawing four values per Philox call. The sampler regenerates this launch's values at the
// candidate ids and advances the generator as much as it would.
constexpr int64_t kDistributionBlockThreads = 256;
constexpr int64_t kDistributionValuesPerCall = 4;

struct VirtualDistributionLaunch {
    int64_t grid_blocks;
    int64_t total_threads;
    uint64_t counter_offset;  // Philox calls per thread times 4: the generator's offset increment
};

// A device with no multiprocessor, or whose multiprocessors hold fewer than 256 threads, fits no
// block of the distribution launch: the launch comes back with no blocks (and no offset), and the
// caller refuses it as CUDA refuses an empty grid.
inline VirtualDistributionLaunch virtual_distribution_launch(int64_t vocab_size, int multiprocessors,
                                                             int threads_per_multiprocessor) {
    const int64_t blocks_per_sm = threads_per_multiprocessor / kDistributionBlockThreads;
    const int64_t required_blocks = (vocab_size + kDistributionBlockThreads - 1) / kDistributionBlockThreads;
    const int64_t grid_blocks = std::min(blocks_per_sm * multiprocessors, required_blocks);
    if (grid_blocks == 0) return {0, 0, 0};
    const int64_t total_threads = grid_blocks * kDistributionBlockThreads;
    const uint64_t calls_per_thread =
        static_cast<uint64_t>((vocab_size - 1) / (total_threads * kDistributionValuesPerCall) + 1);
    return {grid_blocks, total_threads, calls_per_thread * kDistributionValuesPerCall};
}

struct Top20PhiloxParams {
    int64_t* sampled_token_out;       // 1 value
    int64_t* sparse_ids_out;          // 20 values, EmitMetadata only (else null)
    float* sparse_probs_out;          // 20 values, EmitMetadata only (else null)
    const float* top_values;          // 20 logits (the global candidates' in chunked mode)
    const int64_t* top_indices;       // 20 ids, plain mode (else null)
    const int64_t* local_indices;     // [E, 20], chunked mode (else null)
    const int64_t* global_positions;  // 20 flat positions in local_indices, chunked mode (else null)
    int64_t local_candidate_count;    // E * 20 (chunked mode)
    int chunk_size;                   // chunked mode
    int64_t vocab_size;
    int64_t total_threads;            // of the virtual launch
    float top_p;
    at::PhiloxCudaState philox_args;
};

// One block of one warp, 320 bytes of static shared memory, no dynamic shared memory. No error
// check. Instances: <true, false>, <false, false>, <false, true>.
template <bool EmitMetadata, bool ChunkedIndices>
void launch_sm70_top20_philox_kernel(const Top20PhiloxParams& params, cudaStream_t stream);

}  // namespace calvor

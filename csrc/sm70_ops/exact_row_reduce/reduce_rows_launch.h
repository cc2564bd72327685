// Host-side interface of the exact row reduction kernel: the peers' buffers as the kernel takes
// them, the launch geometry, and the launch. Plain C++ and CUDA-runtime types only: the entry file
// (.cpp, with torch) and the kernel file (.cu, without torch) both include it.
//
// What the entry function guarantees before calling in (the kernel relies on it):
//  * data[q] (q = 0..3) holds at least base + count FP32 values; data[rank] is this process's own
//    buffer, to which the caller's input has been copied earlier on the same stream.
//  * flags[q] holds kFlagWords unsigned words, data[q] and flags[q] as this process sees rank q's
//    buffers; epoch is non-zero and differs from the value the slots hold.
//  * codes and output hold count elements.
#pragma once

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace pomrel {

constexpr int kRanks = 4;
// Blocks of every launch, and block slots in each half of a flag array: one block per SM of a V100,
// so that all blocks of every rank run at once and the flag waits always make progress.
constexpr int GRID = 80;
constexpr int kThreads = 256;
// Flag array of one rank: entry slots [0, 320) then exit slots [320, 640); slot 4 * block + source
// rank in each half.
constexpr int kSlotsPerHalf = kRanks * GRID;
constexpr int kFlagWords = 2 * kSlotsPerHalf;
constexpr int64_t kFlagBytes = kFlagWords * static_cast<int64_t>(sizeof(unsigned int));

struct Peers {
    float* data[kRanks];
    unsigned int* flags[kRanks];
};

// GRID blocks of kThreads threads, no dynamic shared memory, on `stream`. Element i < count of
// `output` receives the summation tree codes[i] of the four ranks' values at base + i. No error
// check.
void launch_reduce_rows(const Peers& peers, const uint8_t* codes, float* output, int64_t count, int64_t base, int rank,
                        unsigned int epoch, cudaStream_t stream);

}  // namespace pomrel

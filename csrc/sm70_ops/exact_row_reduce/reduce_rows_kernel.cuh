// reduce_rows: one step of a reduce-scatter of FP32 values across four ranks (one process and GPU
// each) that meet inside the kernel through flag words in each other's memory.
//
// Block blk of rank r: an entry barrier with block blk of every rank, the grid-stride element loop
// over r's chunk (the four ranks' values at base + i, added in the order codes[i] names), then an
// exit barrier with the same blocks. A barrier is one flag word per (block, source rank) in each
// rank's array: thread t < 4 release-stores the epoch into rank t's slot of this rank, then
// acquire-loads rank t's slot in this rank's own array until it holds the epoch.
//
// Why the order is safe: each rank's publication copy precedes its kernel on its stream, so the
// entry barrier means every peer's data is in place; the exit barrier means no peer block still
// reads this rank's buffer when this block leaves, so the next call's copy (after the kernel on
// the stream) overwrites nothing still in use. Block barriers stand before every signal and after
// every wait, so no thread reads peer data before its block's entry wait succeeded and none is
// still in the loop when the exit signal goes out.
//
// A wait ends the kernel with a trap once it has lasted kPeerWaitLimitNs: a rank whose peers never
// arrive would otherwise wait for ever. The error shows at the next synchronisation of the
// process, and it leaves the process's CUDA context unusable; the peers waiting for this rank's
// exit signal then time out as well.
#pragma once

#include <gpu/cuda.h>
#include <gpu/system_scope.h>

#include <cstdint>

#include "reduce_rows_launch.h"
#include "summation_trees.cuh"

namespace pomrel {

struct ReduceRowsTraits {
    static constexpr int kGrid = GRID;
    static constexpr int kThreads = pomrel::kThreads;
    static constexpr int kEntrySlots = 0;
    static constexpr int kExitSlots = kSlotsPerHalf;
    // Far beyond a peer whose stream is merely busy with earlier work: only a peer that never
    // comes makes a wait this long.
    static constexpr uint64_t kPeerWaitLimitNs = 30ull * 1000 * 1000 * 1000;

    static_assert(kThreads >= kRanks, "threads 0 to 3 exchange the flags, one per rank");
    static_assert(kThreads % 32 == 0, "whole warps");
    static_assert(kExitSlots + kRanks * kGrid == kFlagWords, "entry and exit halves fill the flag array");
};

// Thread t < kRanks: signal rank t that this rank's block `block` has reached the barrier whose
// slots start at `half`, then wait until rank t's block `block` has signalled this rank.
__device__ __forceinline__ void signal_and_wait(const Peers& peers, int half, int rank, unsigned int epoch) {
    const int t = static_cast<int>(threadIdx.x);
    const int slot = half + kRanks * static_cast<int>(blockIdx.x);
    gpu::store_release_sys(peers.flags[t] + slot + rank, epoch);
    const unsigned int* arrival = peers.flags[rank] + slot + t;
    const uint64_t start = gpu::global_timer_ns();
    while (gpu::load_acquire_sys(arrival) != epoch) {
        if (gpu::global_timer_ns() - start > ReduceRowsTraits::kPeerWaitLimitNs) __trap();
    }
}

__global__ void __launch_bounds__(ReduceRowsTraits::kThreads)
    reduce_rows(Peers peers, const uint8_t* codes, float* output, int64_t count, int64_t base, int rank,
                unsigned int epoch) {
    using Traits = ReduceRowsTraits;
    __syncthreads();
    if (threadIdx.x < kRanks) signal_and_wait(peers, Traits::kEntrySlots, rank, epoch);
    // Every peer's publication copy is complete from here on.
    __syncthreads();

    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x * blockDim.x + threadIdx.x); i < count; i += stride) {
        const int64_t at = base + i;
        const float a = gpu::load_l2(peers.data[0] + at);
        const float b = gpu::load_l2(peers.data[1] + at);
        const float c = gpu::load_l2(peers.data[2] + at);
        const float d = gpu::load_l2(peers.data[3] + at);
        output[i] = summation_tree(codes[i], a, b, c, d);
    }

    // No thread of this block reads a peer's buffer after this barrier.
    __syncthreads();
    if (threadIdx.x < kRanks) signal_and_wait(peers, Traits::kExitSlots, rank, epoch);
    __syncthreads();
}

}  // namespace pomrel

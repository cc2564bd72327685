// Launchers of small kernels with the bugs a V100 shows and a CPU run easily hides, each beside its
// fixed form, and of kernels at the V100's launch limits. Every launcher returns the launch's error.
#pragma once

#include <cstddef>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime.h>
#endif

// Thread 0 writes a shared value that the others read (two warps).
cudaError_t launch_broadcast(float value, float* out, bool fixed, cudaStream_t stream);
// Every thread writes a shared slot, thread 0 adds them up (two warps).
cudaError_t launch_gather(const float* in, float* out, bool fixed, cudaStream_t stream);
// Each lane reads the shared slot its lower neighbour wrote (one warp).
cudaError_t launch_lane_neighbour(const float* in, float* out, bool fixed, cudaStream_t stream);
// Two warps sum a shared tile of 64 floats per step and write the next tile (`tiles` of them from
// `in`); out[w] is warp w's total. The faulty form has no barrier between the last read of a tile
// and the first write of the next.
cudaError_t launch_tile_pipeline(const float* in, float* out, int tiles, bool fixed, cudaStream_t stream);
// Two warps each wait for a value the other provides (64 threads); out[t] is the other warp's.
cudaError_t launch_warp_handoff(float* out, cudaStream_t stream);
// Lane 0 waits at __syncwarp(0x3) for lane 1, which waits at __syncthreads (64 threads).
cudaError_t launch_warp_barrier_deadlock(cudaStream_t stream);
// Block 1 reads what block 0 wrote to global memory (two blocks of 32 threads); the fixed form
// waits on a flag that block 0 raises.
cudaError_t launch_cross_block(float* data, float* out, int* flag, bool fixed, cudaStream_t stream);
// Every block waits until all blocks of the grid have arrived (two warps each, `dynamic_bytes` of
// dynamic shared memory that only limits how many blocks an SM holds).
cudaError_t launch_grid_arrival(int* arrived, int* out, int blocks, size_t dynamic_bytes, cudaStream_t stream);
// Blocks add into a shared accumulator that only the fixed form initialises.
cudaError_t launch_shared_accumulator(const float* in, float* out, int blocks, bool fixed, cudaStream_t stream);
// 40 KB of static shared memory, with dynamic shared memory of the given size (an opt-in is set
// first when given).
cudaError_t launch_static_shared(float* out, size_t dynamic_bytes, int opt_in_bytes, cudaStream_t stream);
// A helper fills `count` floats of a 64-float shared row.
cudaError_t launch_helper_overrun(float* out, int count, cudaStream_t stream);
// A kernel bounded to 128 threads.
cudaError_t launch_bounded(float* out, int threads, cudaStream_t stream);
// A kernel that keeps about a hundred values in registers.
cudaError_t launch_register_heavy(const float* in, float* out, int threads, cudaStream_t stream);
// Threads 0-15 reach one __syncthreads, the others another (two warps).
cudaError_t launch_split_barrier(cudaStream_t stream);
// Lanes 0-15 shuffle with mask 0x0000ffff and read lane 20.
cudaError_t launch_shuffle_outside_mask(float* out, cudaStream_t stream);
// All 32 lanes shuffle with mask 0x0000ffff, which leaves out lanes 16-31.
cudaError_t launch_mask_leaves_out_callers(float* out, cudaStream_t stream);
// Lane 3 exits; the others read lane 3.
cudaError_t launch_shuffle_exited_lane(float* out, cudaStream_t stream);
// Lanes 20-31 exit; the others use full-mask __syncwarp and __ballot_sync.
cudaError_t launch_vote_after_exit(unsigned* out, cudaStream_t stream);
// In every block (two warps), thread 0 spins on a flag that no thread can set any more.
cudaError_t launch_spin_forever(int blocks, cudaStream_t stream);
// One thread waits on a plain (volatile) load that nothing changes.
cudaError_t launch_volatile_spin(int* flag, cudaStream_t stream);
// Every thread of one warp adds its value to out[0] with a float atomicAdd.
cudaError_t launch_atomic_sum(const float* in, float* out, cudaStream_t stream);
// out = in * 1 in FP32 and FP64, in a kernel built without flush-to-zero.
cudaError_t launch_denormals(const float* fin, float* fout, const double* din, double* dout, int n,
                             cudaStream_t stream);
// Recursion `depth` deep with a kilobyte of locals per level.
cudaError_t launch_deep_recursion(float* out, int* counter, int depth, cudaStream_t stream);

// Kernels with the bugs a V100 shows and a CPU run in thread order hides, each beside its fixed
// form, and kernels at the V100's launch limits. This family is built without flush-to-zero.
#include <gpu/cuda.h>

#include "faults_kernels.h"

namespace {

constexpr unsigned kFullMask = 0xffffffffu;

template <bool FIXED>
__global__ void broadcast_kernel(float value, float* out) {
    GPU_SHARED(shared_value, float);
    if (threadIdx.x == 0) shared_value = value;
    if (FIXED) __syncthreads();  // the readers must wait for thread 0's write
    out[threadIdx.x] = shared_value;
}

template <bool FIXED>
__global__ void gather_kernel(const float* in, float* out) {
    GPU_SHARED(partial, float[64]);
    partial[threadIdx.x] = in[threadIdx.x];
    if (FIXED) __syncthreads();  // thread 0 must wait for every write
    if (threadIdx.x == 0) {
        float sum = 0.0f;
        for (int i = 0; i < 64; ++i) sum += partial[i];
        out[0] = sum;
    }
}

template <bool FIXED>
__global__ void lane_neighbour_kernel(const float* in, float* out) {
    GPU_SHARED(row, float[32]);
    const unsigned lane = threadIdx.x;
    row[lane] = in[lane];
    if (FIXED) __syncwarp();  // lanes of a warp do not run in lockstep on Volta
    out[lane] = row[lane > 0 ? lane - 1 : 0];
}

// Two warps take turns over a shared tile: each reads the whole tile, sums it across its lanes and
// then writes its half of the next tile. Only warp-level work (the shuffles) lies between the last
// read of a tile and the first write of the next, so warps that run in step never show the missing
// barrier; on the GPU a warp that gets ahead overwrites half of the tile the other still reads.
template <bool FIXED>
__global__ void tile_pipeline_kernel(const float* in, float* out, int tiles) {
    GPU_SHARED(tile, float[64]);
    const unsigned t = threadIdx.x;
    const unsigned lane = t % 32;
    tile[t] = in[t];
    __syncthreads();
    float total = 0.0f;
    for (int i = 0;; ++i) {
        float v = tile[lane] + tile[lane + 32];
        for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(kFullMask, v, offset);
        total += v;
        if (i + 1 == tiles) break;
        const float next = in[(i + 1) * 64 + t];
        if (FIXED) __syncthreads();  // every warp has read this tile before it is overwritten
        tile[t] = next;
        __syncthreads();
    }
    if (lane == 0) out[t / 32] = total;
}

// Each warp waits for a value that only the other warp provides: warp 0 with one lane spinning on
// an atomic, warp 1 with all its lanes spinning through a vote.
__global__ void warp_handoff_kernel(float* out) {
    GPU_SHARED(value, float[2]);
    GPU_SHARED(ready, int[2]);
    const unsigned t = threadIdx.x;
    const unsigned warp = t / 32;
    const unsigned lane = t % 32;
    if (t < 2) ready[t] = 0;
    __syncthreads();
    if (lane == 0) {
        value[warp] = 10.0f + static_cast<float>(warp);
        __threadfence_block();
        atomicExch(&ready[warp], 1);
    }
    if (warp == 0) {
        if (lane == 0) {
            while (atomicAdd(&ready[1], 0) == 0) {
            }
        }
        __syncwarp();
    } else {
        while (!__any_sync(kFullMask, lane == 0 && atomicAdd(&ready[0], 0) != 0)) {
        }
    }
    __threadfence_block();
    out[t] = value[1 - warp];
}

template <bool FIXED>
__global__ void cross_block_kernel(float* data, float* out, int* flag) {
    if (blockIdx.x == 0) {
        data[threadIdx.x] = static_cast<float>(threadIdx.x + 1);
        if (FIXED) {
            __threadfence();
            __syncthreads();
            if (threadIdx.x == 0) atomicExch(flag, 1);
        }
        return;
    }
    if (FIXED) {
        // Both blocks fit on the device at once, so block 0 runs while this one waits.
        if (threadIdx.x == 0) {
            while (atomicAdd(flag, 0) == 0) {
            }
        }
        __syncthreads();
        __threadfence();
    }
    out[threadIdx.x] = data[threadIdx.x];
}

// Every block arrives at a global counter and waits until all have: right only when the whole
// grid is resident at once. The dynamic shared memory is never touched; it only takes room.
__global__ void grid_arrival_kernel(int* arrived, int* out) {
    if (threadIdx.x == 0) {
        atomicAdd(arrived, 1);
        while (atomicAdd(arrived, 0) < static_cast<int>(gridDim.x)) {
        }
        out[blockIdx.x] = atomicAdd(arrived, 0);
    }
}

template <bool FIXED>
__global__ void shared_accumulator_kernel(const float* in, float* out) {
    GPU_SHARED(acc, float);
    if (FIXED) {
        if (threadIdx.x == 0) acc = 0.0f;
        __syncthreads();
    }
    atomicAdd(&acc, in[blockIdx.x * blockDim.x + threadIdx.x]);
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = acc;
}

__global__ void static_shared_kernel(float* out) {
    GPU_SHARED(big, float[10240]);  // 40 KB
    float* extra = gpu::dynamic_shared<float>();
    big[threadIdx.x] = static_cast<float>(threadIdx.x);
    extra[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = big[31 - threadIdx.x] + extra[threadIdx.x];
}

__device__ __noinline__ void fill_row(float* row, int count) {
    for (int i = 0; i < count; ++i) row[i] = 1.0f;
}

__global__ void helper_overrun_kernel(float* out, int count) {
    GPU_SHARED(row, float[64]);
    GPU_SHARED(next_row, float[64]);
    if (threadIdx.x == 0) {
        next_row[0] = 2.0f;
        fill_row(row, count);
        out[0] = row[0] + next_row[0];
    }
}

__global__ void __launch_bounds__(128) bounded_kernel(float* out) { out[threadIdx.x] = 1.0f; }

constexpr int kHeavyValues = 96;

__global__ void register_heavy_kernel(const float* in, float* out) {
    float v[kHeavyValues];
#pragma unroll
    for (int i = 0; i < kHeavyValues; ++i) v[i] = in[i * blockDim.x + threadIdx.x];
    float acc = 0.0f;
    // Every value is used again in each round, so all of them stay in registers throughout.
#pragma unroll
    for (int round = 0; round < 4; ++round) {
#pragma unroll
        for (int i = 0; i < kHeavyValues; ++i) acc = fmaf(acc, v[(i + round) % kHeavyValues], v[i]);
    }
    out[threadIdx.x] = acc;
}

// Lane 0 waits at a warp barrier for lane 1, which waits at the block barrier with every other thread.
__global__ void warp_barrier_deadlock_kernel() {
    if (threadIdx.x == 0) {
        __syncwarp(0x3u);
    } else {
        __syncthreads();
    }
}

__global__ void split_barrier_kernel() {
    if (threadIdx.x < 16) {
        __syncthreads();  // barrier site A
    } else {
        __syncthreads();  // barrier site B
    }
}

__global__ void shuffle_outside_mask_kernel(float* out) {
    const unsigned lane = threadIdx.x;
    if (lane < 16) out[lane] = __shfl_sync(0x0000ffffu, static_cast<float>(lane), 20);
}

__global__ void mask_leaves_out_callers_kernel(float* out) {
    const unsigned lane = threadIdx.x;
    out[lane] = __shfl_sync(0x0000ffffu, static_cast<float>(lane), 0);  // lanes 16-31 call it too
}

__global__ void shuffle_exited_lane_kernel(float* out) {
    const unsigned lane = threadIdx.x;
    if (lane == 3) return;
    out[lane] = __shfl_sync(kFullMask, static_cast<float>(lane), 3);
}

__global__ void vote_after_exit_kernel(unsigned* out) {
    const unsigned lane = threadIdx.x;
    if (lane >= 20) return;
    // Lanes that exited take no part in a full-mask vote or warp barrier.
    __syncwarp();
    out[lane] = __ballot_sync(kFullMask, lane % 2 == 0);
}

__global__ void spin_forever_kernel() {
    GPU_SHARED(flag, int);
    if (threadIdx.x == 0) flag = 0;
    __syncthreads();
    if (threadIdx.x == 0) {
        while (atomicAdd(&flag, 0) == 0) {
        }
    } else {
        __syncthreads();  // thread 0 never gets here, so the flag is never raised
        if (threadIdx.x == 1) atomicExch(&flag, 1);
    }
}

__global__ void volatile_spin_kernel(int* flag) {
    const volatile int* wait_on = flag;
    while (*wait_on == 0) {
    }
}

__global__ void atomic_sum_kernel(const float* in, float* out) { atomicAdd(out, in[threadIdx.x]); }

__global__ void denormals_kernel(const float* fin, float* fout, const double* din, double* dout, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        fout[i] = fin[i] * 1.0f;
        dout[i] = din[i] * 1.0;
    }
}

__device__ __noinline__ float deep(int depth, const float* seed, int* counter) {
    float frame[256];
    for (int i = 0; i < 256; ++i) frame[i] = seed[0] + static_cast<float>(depth + i);
    atomicAdd(counter, 1);
    const float below = depth > 0 ? deep(depth - 1, frame, counter) : 0.0f;
    float sum = below;
    for (int i = 0; i < 256; ++i) sum += frame[i];
    return sum;
}

__global__ void deep_recursion_kernel(float* out, int* counter, int depth) { out[0] = deep(depth, out, counter); }

cudaError_t launched() { return cudaGetLastError(); }

}  // namespace

cudaError_t launch_broadcast(float value, float* out, bool fixed, cudaStream_t stream) {
    if (fixed) gpu::launch<&broadcast_kernel<true>>(dim3(1), dim3(64), 0, stream, value, out);
    else gpu::launch<&broadcast_kernel<false>>(dim3(1), dim3(64), 0, stream, value, out);
    return launched();
}

cudaError_t launch_gather(const float* in, float* out, bool fixed, cudaStream_t stream) {
    if (fixed) gpu::launch<&gather_kernel<true>>(dim3(1), dim3(64), 0, stream, in, out);
    else gpu::launch<&gather_kernel<false>>(dim3(1), dim3(64), 0, stream, in, out);
    return launched();
}

cudaError_t launch_lane_neighbour(const float* in, float* out, bool fixed, cudaStream_t stream) {
    if (fixed) gpu::launch<&lane_neighbour_kernel<true>>(dim3(1), dim3(32), 0, stream, in, out);
    else gpu::launch<&lane_neighbour_kernel<false>>(dim3(1), dim3(32), 0, stream, in, out);
    return launched();
}

cudaError_t launch_tile_pipeline(const float* in, float* out, int tiles, bool fixed, cudaStream_t stream) {
    if (fixed) gpu::launch<&tile_pipeline_kernel<true>>(dim3(1), dim3(64), 0, stream, in, out, tiles);
    else gpu::launch<&tile_pipeline_kernel<false>>(dim3(1), dim3(64), 0, stream, in, out, tiles);
    return launched();
}

cudaError_t launch_warp_handoff(float* out, cudaStream_t stream) {
    gpu::launch<&warp_handoff_kernel>(dim3(1), dim3(64), 0, stream, out);
    return launched();
}

cudaError_t launch_warp_barrier_deadlock(cudaStream_t stream) {
    gpu::launch<&warp_barrier_deadlock_kernel>(dim3(1), dim3(64), 0, stream);
    return launched();
}

cudaError_t launch_cross_block(float* data, float* out, int* flag, bool fixed, cudaStream_t stream) {
    if (fixed) gpu::launch<&cross_block_kernel<true>>(dim3(2), dim3(32), 0, stream, data, out, flag);
    else gpu::launch<&cross_block_kernel<false>>(dim3(2), dim3(32), 0, stream, data, out, flag);
    return launched();
}

cudaError_t launch_grid_arrival(int* arrived, int* out, int blocks, size_t dynamic_bytes, cudaStream_t stream) {
    gpu::launch<&grid_arrival_kernel>(dim3(blocks), dim3(64), dynamic_bytes, stream, arrived, out);
    return launched();
}

cudaError_t launch_shared_accumulator(const float* in, float* out, int blocks, bool fixed, cudaStream_t stream) {
    if (fixed) gpu::launch<&shared_accumulator_kernel<true>>(dim3(blocks), dim3(32), 0, stream, in, out);
    else gpu::launch<&shared_accumulator_kernel<false>>(dim3(blocks), dim3(32), 0, stream, in, out);
    return launched();
}

cudaError_t launch_static_shared(float* out, size_t dynamic_bytes, int opt_in_bytes, cudaStream_t stream) {
    if (opt_in_bytes > 0) {
        const cudaError_t err =
            cudaFuncSetAttribute(&static_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, opt_in_bytes);
        if (err != cudaSuccess) return err;
    }
    gpu::launch<&static_shared_kernel>(dim3(1), dim3(32), dynamic_bytes, stream, out);
    return launched();
}

cudaError_t launch_helper_overrun(float* out, int count, cudaStream_t stream) {
    gpu::launch<&helper_overrun_kernel>(dim3(1), dim3(32), 0, stream, out, count);
    return launched();
}

cudaError_t launch_bounded(float* out, int threads, cudaStream_t stream) {
    gpu::launch<&bounded_kernel>(dim3(1), dim3(threads), 0, stream, out);
    return launched();
}

cudaError_t launch_register_heavy(const float* in, float* out, int threads, cudaStream_t stream) {
    gpu::launch<&register_heavy_kernel>(dim3(1), dim3(threads), 0, stream, in, out);
    return launched();
}

cudaError_t launch_split_barrier(cudaStream_t stream) {
    gpu::launch<&split_barrier_kernel>(dim3(1), dim3(64), 0, stream);
    return launched();
}

cudaError_t launch_shuffle_outside_mask(float* out, cudaStream_t stream) {
    gpu::launch<&shuffle_outside_mask_kernel>(dim3(1), dim3(32), 0, stream, out);
    return launched();
}

cudaError_t launch_mask_leaves_out_callers(float* out, cudaStream_t stream) {
    gpu::launch<&mask_leaves_out_callers_kernel>(dim3(1), dim3(32), 0, stream, out);
    return launched();
}

cudaError_t launch_shuffle_exited_lane(float* out, cudaStream_t stream) {
    gpu::launch<&shuffle_exited_lane_kernel>(dim3(1), dim3(32), 0, stream, out);
    return launched();
}

cudaError_t launch_vote_after_exit(unsigned* out, cudaStream_t stream) {
    gpu::launch<&vote_after_exit_kernel>(dim3(1), dim3(32), 0, stream, out);
    return launched();
}

cudaError_t launch_spin_forever(int blocks, cudaStream_t stream) {
    gpu::launch<&spin_forever_kernel>(dim3(blocks), dim3(64), 0, stream);
    return launched();
}

cudaError_t launch_volatile_spin(int* flag, cudaStream_t stream) {
    gpu::launch<&volatile_spin_kernel>(dim3(1), dim3(1), 0, stream, flag);
    return launched();
}

cudaError_t launch_atomic_sum(const float* in, float* out, cudaStream_t stream) {
    gpu::launch<&atomic_sum_kernel>(dim3(1), dim3(32), 0, stream, in, out);
    return launched();
}

cudaError_t launch_denormals(const float* fin, float* fout, const double* din, double* dout, int n,
                             cudaStream_t stream) {
    gpu::launch<&denormals_kernel>(dim3((n + 31) / 32), dim3(32), 0, stream, fin, fout, din, dout, n);
    return launched();
}

cudaError_t launch_deep_recursion(float* out, int* counter, int depth, cudaStream_t stream) {
    gpu::launch<&deep_recursion_kernel>(dim3(1), dim3(1), 0, stream, out, counter, depth);
    return launched();
}

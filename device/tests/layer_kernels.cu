// Small kernels that exercise the device layer itself; each has a plain reference in the tests.
#include <gpu/cuda.h>

#include <cmath>

#include "layer_kernels.h"

namespace {

constexpr unsigned kFullMask = 0xffffffffu;

__device__ __forceinline__ float warp_reduce_sum(float v) {
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(kFullMask, v, offset);
    return v;
}

template <int BLOCK>
__global__ void block_sum_kernel(const float* __restrict__ in, float* __restrict__ out, int n) {
    GPU_SHARED(partial, float[BLOCK]);
    const int i = blockIdx.x * BLOCK + threadIdx.x;
    partial[threadIdx.x] = i < n ? in[i] : 0.0f;
    __syncthreads();
    // Tree reduction: every step halves the active threads, so each needs a barrier.
    for (int stride = BLOCK / 2; stride > 0; stride /= 2) {
        if (static_cast<int>(threadIdx.x) < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

__global__ void warp_ops_kernel(const float* __restrict__ in, float* __restrict__ sums, float* __restrict__ maxima,
                                unsigned* __restrict__ ballots, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const float v = i < n ? in[i] : 0.0f;
    const float sum = warp_reduce_sum(v);
    float m = v;
    for (int offset = 16; offset > 0; offset /= 2) m = fmaxf(m, __shfl_down_sync(kFullMask, m, offset));
    const unsigned positive = __ballot_sync(kFullMask, v > 0.0f);
    const int warp = i / 32;
    if (threadIdx.x % 32 == 0) {
        sums[warp] = sum;
        maxima[warp] = m;
        ballots[warp] = positive;
    }
}

// out[lane] for every shuffle mode at the given operand and width, one warp.
__global__ void shuffle_modes_kernel(int* out, int operand, int width) {
    const int lane = threadIdx.x;
    const int value = 100 + lane;
    out[0 * 32 + lane] = __shfl_sync(kFullMask, value, operand, width);
    out[1 * 32 + lane] = __shfl_up_sync(kFullMask, value, operand, width);
    out[2 * 32 + lane] = __shfl_down_sync(kFullMask, value, operand, width);
    out[3 * 32 + lane] = __shfl_xor_sync(kFullMask, value, operand, width);
    out[4 * 32 + lane] = __any_sync(kFullMask, lane == operand);
    out[5 * 32 + lane] = __all_sync(kFullMask, lane != operand);
}

// Blocks smaller than a warp still use full-mask collectives, as the kernels of this system do.
__global__ void small_block_kernel(const float* __restrict__ in, float* __restrict__ out) {
    const int base = blockIdx.x * blockDim.x;
    float v = in[base + threadIdx.x];
    for (int offset = blockDim.x / 2; offset > 0; offset /= 2) v += __shfl_xor_sync(kFullMask, v, offset);
    out[base + threadIdx.x] = v;
}

__global__ void histogram_kernel(const int* __restrict__ values, int n, int* __restrict__ bins, int num_bins,
                                 float* __restrict__ float_total, unsigned* __restrict__ max_value,
                                 unsigned long long* __restrict__ packed_min) {
    int* local = gpu::dynamic_shared<int>();
    GPU_SHARED(block_min, unsigned long long);
    for (int b = threadIdx.x; b < num_bins; b += blockDim.x) local[b] = 0;
    if (threadIdx.x == 0) block_min = ~0ull;
    __syncthreads();
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
        const int v = values[i];
        atomicAdd(&local[v % num_bins], 1);
        atomicAdd(float_total, static_cast<float>(v));
        atomicMax(max_value, static_cast<unsigned>(v));
        // 64-bit compare-and-swap on shared memory: keep the smallest (value, index) pair.
        const unsigned long long candidate = (static_cast<unsigned long long>(v) << 32) | static_cast<unsigned>(i);
        unsigned long long seen = block_min;
        while (candidate < seen) {
            const unsigned long long prev = atomicCAS(&block_min, seen, candidate);
            if (prev == seen) break;
            seen = prev;
        }
    }
    __syncthreads();
    for (int b = threadIdx.x; b < num_bins; b += blockDim.x) atomicAdd(&bins[b], local[b]);
    if (threadIdx.x == 0) atomicMin(packed_min, block_min);
}

// The float maximum of each row merged in shared memory through 32-bit integer atomics on the
// float's bits (no compare-and-swap loop): a value with the sign bit clear by a signed maximum, one
// with the sign bit set by an unsigned minimum. Starting from -inf this gives the float maximum of
// every set of non-NaN values, -0 below +0.
__global__ void float_bits_max_kernel(const float* __restrict__ values, int per_row, float* __restrict__ out) {
    GPU_SHARED(running_max, float);
    if (threadIdx.x == 0) running_max = -INFINITY;
    __syncthreads();
    for (int i = threadIdx.x; i < per_row; i += blockDim.x) {
        const float x = values[static_cast<long>(blockIdx.x) * per_row + i];
        if (__float_as_int(x) >= 0)
            atomicMax(reinterpret_cast<int*>(&running_max), __float_as_int(x));
        else
            atomicMin(reinterpret_cast<unsigned*>(&running_max), __float_as_uint(x));
    }
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = running_max;
}

__global__ void index_kernel(int* out) {
    const int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const int thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    const int threads = blockDim.x * blockDim.y * blockDim.z;
    int* slot = out + 6 * (block * threads + thread);
    slot[0] = threadIdx.x;
    slot[1] = threadIdx.y;
    slot[2] = threadIdx.z;
    slot[3] = blockIdx.x;
    slot[4] = blockIdx.y;
    slot[5] = blockIdx.z;
}

__global__ void scale_kernel(const float* __restrict__ in, float* __restrict__ out, float factor, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = in[i] * factor;
}

__global__ void dynamic_shared_kernel(float* out, int count) {
    float* smem = gpu::dynamic_shared<float>();
    for (int i = threadIdx.x; i < count; i += blockDim.x) smem[i] = static_cast<float>(i);
    __syncthreads();
    if (threadIdx.x == 0) {
        float s = 0.0f;
        for (int i = 0; i < count; ++i) s += smem[i];
        out[blockIdx.x] = s;
    }
}

__global__ void misuse_kernel(int kind) {
    switch (kind) {
        case kMisuseBarrierSkipped:
            if (threadIdx.x != 0) __syncthreads();
            break;
        case kMisuseBarrierAfterExit:
            if (threadIdx.x == 0) return;
            __syncthreads();
            break;
        case kMisuseWarpMasks:
            (void)__shfl_sync(threadIdx.x == 0 ? 0x3u : kFullMask, 1, 0);
            break;
        case kMisuseWarpLaneMissing:
            if (threadIdx.x != 3) (void)__shfl_sync(kFullMask, 1, 3);
            break;
        case kMisuseWarpDifferentCollectives:
            if (threadIdx.x == 0) {
                (void)__ballot_sync(kFullMask, 1);
            } else {
                (void)__shfl_sync(kFullMask, 1, 0);
            }
            break;
        case kMisuseSharedOverrun: {
            float* smem = gpu::dynamic_shared<float>();
            smem[threadIdx.x + 64] = 1.0f;  // the launch gives 64 floats
            break;
        }
    }
}

}  // namespace

void launch_block_sum(const float* in, float* out, int n, cudaStream_t stream) {
    constexpr int kBlock = 256;
    gpu::launch<&block_sum_kernel<kBlock>>(dim3((n + kBlock - 1) / kBlock), dim3(kBlock), 0, stream, in, out, n);
}

void launch_warp_ops(const float* in, float* sums, float* maxima, unsigned* ballots, int n, cudaStream_t stream) {
    gpu::launch<&warp_ops_kernel>(dim3((n + 127) / 128), dim3(128), 0, stream, in, sums, maxima, ballots, n);
}

void launch_shuffle_modes(int* out, int operand, int width, cudaStream_t stream) {
    gpu::launch<&shuffle_modes_kernel>(dim3(1), dim3(32), 0, stream, out, operand, width);
}

void launch_small_block(const float* in, float* out, int blocks, int threads, cudaStream_t stream) {
    gpu::launch<&small_block_kernel>(dim3(blocks), dim3(threads), 0, stream, in, out);
}

void launch_histogram(const int* values, int n, int* bins, int num_bins, float* float_total, unsigned* max_value,
                      unsigned long long* packed_min, cudaStream_t stream) {
    gpu::launch<&histogram_kernel>(dim3(3), dim3(64), num_bins * sizeof(int), stream, values, n, bins, num_bins,
                                   float_total, max_value, packed_min);
}

void launch_float_bits_max(const float* values, int rows, int per_row, float* out, cudaStream_t stream) {
    gpu::launch<&float_bits_max_kernel>(dim3(rows), dim3(64), 0, stream, values, per_row, out);
}

void launch_index(int* out, dim3 grid, dim3 block, cudaStream_t stream) {
    gpu::launch<&index_kernel>(grid, block, 0, stream, out);
}

void launch_scale(const float* in, float* out, float factor, int n, dim3 grid, dim3 block, size_t smem,
                  cudaStream_t stream) {
    gpu::launch<&scale_kernel>(grid, block, smem, stream, in, out, factor, n);
}

cudaError_t launch_dynamic_shared(float* out, int count, int blocks, int opt_in_bytes, cudaStream_t stream) {
    if (opt_in_bytes > 0) {
        const cudaError_t err = cudaFuncSetAttribute(&dynamic_shared_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                     opt_in_bytes);
        if (err != cudaSuccess) return err;
    }
    gpu::launch<&dynamic_shared_kernel>(dim3(blocks), dim3(128), count * sizeof(float), stream, out, count);
    return cudaGetLastError();
}

void launch_misuse(int kind, cudaStream_t stream) {
    const size_t smem = kind == kMisuseSharedOverrun ? 64 * sizeof(float) : 0;
    gpu::launch<&misuse_kernel>(dim3(1), dim3(32), smem, stream, kind);
}

// Launchers of the device layer's own test kernels.
#pragma once

#include <cstddef>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime.h>
#endif

// The values are passed as the `kind` of launch_misuse and published to Python as the MISUSE_*
// attributes, so each number here is the one Python code uses.
enum LayerMisuse : int {
    kMisuseBarrierSkipped = 0,
    kMisuseBarrierAfterExit = 1,
    kMisuseWarpMasks = 2,
    kMisuseWarpLaneMissing = 3,
    kMisuseSharedOverrun = 4,
    kMisuseWarpDifferentCollectives = 5,
};

// The launchers that return void leave launch errors for the caller to collect with
// cudaGetLastError.
void launch_block_sum(const float* in, float* out, int n, cudaStream_t stream);
void launch_warp_ops(const float* in, float* sums, float* maxima, unsigned* ballots, int n, cudaStream_t stream);
void launch_shuffle_modes(int* out, int operand, int width, cudaStream_t stream);
void launch_small_block(const float* in, float* out, int blocks, int threads, cudaStream_t stream);
void launch_histogram(const int* values, int n, int* bins, int num_bins, float* float_total, unsigned* max_value,
                      unsigned long long* packed_min, cudaStream_t stream);
void launch_float_bits_max(const float* values, int rows, int per_row, float* out, cudaStream_t stream);
void launch_index(int* out, dim3 grid, dim3 block, cudaStream_t stream);
void launch_scale(const float* in, float* out, float factor, int n, dim3 grid, dim3 block, size_t smem,
                  cudaStream_t stream);
// Unlike the void launchers, this one returns the launch's error directly, so a failure from the
// shared-memory size or the opt-in is reported without cudaGetLastError.
cudaError_t launch_dynamic_shared(float* out, int count, int blocks, int opt_in_bytes, cudaStream_t stream);
void launch_misuse(int kind, cudaStream_t stream);

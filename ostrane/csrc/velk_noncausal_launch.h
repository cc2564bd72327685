// Host-side interface of ostrane's kernel, in plain C++ and CUDA-runtime types: the entry file
// (.cpp, with torch) and the launcher (.cu) both include it.
#pragma once

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace ostrane {

// Dynamic shared memory of every launch, and the kernel's limit set to it on every call.
constexpr int kVelkNoncausalSharedBytes = 84992;

// One launch of velk_noncausal over q, k, v and out, FP16 [B, S, H, 128], contiguous, on the current
// device (what the entry function guarantees; k and v need no alignment): grid (ceil(S / 192),
// batch_heads, 1), 384 threads, kVelkNoncausalSharedBytes of dynamic shared memory, on `stream`.
// First sets the kernel's maximum dynamic shared memory; if that fails nothing is launched and its
// error is returned (and cleared), else the runtime's last error read right after the launch.
cudaError_t launch_velk_noncausal(const void* q, const void* k, const void* v, void* out, int seq_len, int heads,
                                  int batch_heads, float scale, cudaStream_t stream);

}  // namespace ostrane

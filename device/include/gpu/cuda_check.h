// The tensor library's CUDA error check for entry functions: GPU_CUDA_CHECK(status) raises the
// tensor library's CUDA error (Python sees RuntimeError) carrying the runtime's error string, and
// takes the error from the runtime's last error. On the GPU it is PyTorch's own check
// (c10::cuda::c10_cuda_check_implementation); the host layer has no CUDA error type, and its
// message starts as PyTorch's does: "CUDA error: " and the error string.
#pragma once

#include <c10/util/Exception.h>

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <c10/cuda/CUDAException.h>
#include <cuda_runtime.h>
#endif

namespace gpu {

inline void cuda_check(cudaError_t status, const char* file, const char* function, int line) {
#ifdef GPU_HOST_BACKEND
    (void)file;
    (void)function;
    (void)line;
    if (C10_LIKELY(status == cudaSuccess)) return;
    (void)cudaGetLastError();
    TORCH_CHECK(false, "CUDA error: ", cudaGetErrorString(status));
#else
    c10::cuda::c10_cuda_check_implementation(static_cast<int32_t>(status), file, function, line, true);
#endif
}

}  // namespace gpu

#define GPU_CUDA_CHECK(expr) ::gpu::cuda_check((expr), __FILE__, __func__, __LINE__)

// cuBLAS and cuBLASLt for entry functions (.cpp files that see PyTorch): the libraries' own API in
// the CUDA backend, the host backend's stand-in (gpu/host/blas_api.h) otherwise, and the handles
// PyTorch keeps per thread and device.
#pragma once

#ifdef GPU_HOST_BACKEND
#include <gpu/host/blas_api.h>
#else
#include <ATen/cuda/CUDAContext.h>
#include <cublasLt.h>
#include <cublas_v2.h>
#endif

namespace gpu {

#ifdef GPU_HOST_BACKEND

// The calling thread's handles (one simulated device).
cublasHandle_t current_blas_handle();
cublasLtHandle_t current_blaslt_handle();

#else

// PyTorch's handles of the current device, the cuBLAS one bound to the current stream.
inline cublasHandle_t current_blas_handle() { return at::cuda::getCurrentCUDABlasHandle(); }
inline cublasLtHandle_t current_blaslt_handle() { return at::cuda::getCurrentCUDABlasLtHandle(); }

#endif

}  // namespace gpu

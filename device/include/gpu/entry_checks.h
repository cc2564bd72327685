// The checks of entry functions (.cpp files that see PyTorch), shared by every module.
//
// `check` raises the tensor library's check error (Python sees RuntimeError) whose message is
// exactly the parts given, joined without separators, so the messages stay literal at the call
// site and read in the order the checks run. `check_cuda_status` raises the tensor library's CUDA
// error for a pending CUDA error, carrying the runtime's error string.
#pragma once

#include <c10/util/Exception.h>
#include <gpu/runtime.h>

#ifndef GPU_HOST_BACKEND
#include <c10/cuda/CUDAException.h>
#endif

template <typename... MessageParts>
inline void check(bool condition, const MessageParts&... message) {
    if (C10_UNLIKELY(!condition)) {
        TORCH_CHECK(false, message...);
    }
}

inline void check_cuda_status(cudaError_t status) {
    if (C10_LIKELY(status == cudaSuccess)) return;
    // The error goes with the exception: taken from the runtime's last error, so that no later
    // check reports it again.
    (void)cudaGetLastError();
#ifdef GPU_HOST_BACKEND
    // The host layer has no CUDA error type; the message starts as the tensor library's does.
    check(false, "CUDA error: ", cudaGetErrorString(status));
#else
    C10_CUDA_CHECK(status);
#endif
}

// Argument and launch checks of entry functions, shared by every deliverable.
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

// A runtime call that failed (an attribute, a capture query) raises `prefix` and the runtime's error
// string; the error the call left as the last error goes with it, so that no later check blames it
// on another call.
inline void check_runtime_call(cudaError_t status, const char* prefix) {
    if (C10_LIKELY(status == cudaSuccess)) return;
    (void)cudaGetLastError();
    check(false, prefix, cudaGetErrorString(status));
}

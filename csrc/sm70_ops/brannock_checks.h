// Argument checks of the brannock entry functions.
//
// `require` raises the tensor library's check error (Python sees RuntimeError) whose message is
// exactly the parts given, so the messages stay literal at the call site and read in the order the
// checks run. `check_cuda` is PyTorch's CUDA check: a failed runtime call (or, after a launch, the
// pending error) raises with the CUDA error string.
#pragma once

#include <c10/util/Exception.h>
#include <gpu/runtime.h>

#ifndef GPU_HOST_BACKEND
#include <c10/cuda/CUDAException.h>
#endif

namespace brannock {

template <typename... MessageParts>
inline void require(bool condition, const MessageParts&... message) {
    if (C10_UNLIKELY(!condition)) {
        TORCH_CHECK(false, message...);
    }
}

inline void check_cuda(cudaError_t status) {
    if (C10_LIKELY(status == cudaSuccess)) return;
#ifdef GPU_HOST_BACKEND
    // The error the call left as the last error goes with the exception, as PyTorch's check takes it.
    (void)cudaGetLastError();
    require(false, "CUDA error: ", cudaGetErrorString(status));
#else
    C10_CUDA_CHECK(status);
#endif
}

// PyTorch's launch check: the pending error of the launch just made, if any.
inline void check_launch() { check_cuda(cudaGetLastError()); }

// The compute-capability gate: exactly 7.0, major and minor compared as one pair.
inline bool is_volta(const cudaDeviceProp& properties) { return properties.major == 7 && properties.minor == 0; }

}  // namespace brannock

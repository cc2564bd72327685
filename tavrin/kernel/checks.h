// Argument checks of the entry functions.
//
// `check` raises the tensor library's check error (Python sees RuntimeError) whose message is
// exactly the parts given, joined without separators, so the messages stay literal at the call
// site and read in the order the checks run. `check_cuda_status` turns a pending CUDA error into
// the same kind of error carrying the runtime's error string.
#pragma once

#include <c10/util/Exception.h>
#include <gpu/runtime.h>

template <typename... MessageParts>
inline void check(bool condition, const MessageParts&... message) {
    if (C10_UNLIKELY(!condition)) {
        TORCH_CHECK(false, message...);
    }
}

inline void check_cuda_status(cudaError_t status) {
    check(status == cudaSuccess, "CUDA error: ", cudaGetErrorString(status));
}

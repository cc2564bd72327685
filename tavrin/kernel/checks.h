// Argument checks of the entry functions: the shared `check`, `check_cuda_status` and
// `check_runtime_call` (<gpu/checks.h>) and the checks only the attention module makes.
#pragma once

#include <ATen/Tensor.h>
#include <c10/util/Exception.h>
#include <gpu/checks.h>
#include <gpu/runtime.h>

#include <cstddef>
#include <cstdint>

#ifndef GPU_HOST_BACKEND
#include <c10/cuda/CUDAFunctions.h>
#endif

// The refusal of the operators whose launch sequence has not been checked under CUDA graph
// capture: a stream that is capturing gets `message`; a failing capture query is reported as such.
inline void check_not_capturing(cudaStream_t stream, const char* message) {
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    check_runtime_call(cudaStreamIsCapturing(stream, &capture), "cudaStreamIsCapturing failed: ");
    check(capture == cudaStreamCaptureStatusNone, message);
}

// The compute-capability gate of the operators that run only on Volta: the current device's
// (major, minor) must be (7, 0), compared as one value.
inline bool current_device_is_volta() {
    const cudaDeviceProp& properties = gpu::device_properties();
    return properties.major == 7 && properties.minor == 0;
}

// Whether a tensor lives where the kernels of an operator without a device guard run: on the
// current CUDA device. (In the host build CPU tensors stand in for the one device.)
inline bool on_current_device(const at::Tensor& t) {
#ifdef GPU_HOST_BACKEND
    return gpu::is_device_tensor(t);
#else
    return t.is_cuda() && t.get_device() == c10::cuda::current_device();
#endif
}

// Whether a tensor's data starts on a multiple of `bytes`, as vector accesses need.
inline bool data_aligned(const at::Tensor& t, std::size_t bytes) {
    return reinterpret_cast<std::uintptr_t>(t.data_ptr()) % bytes == 0;
}

// The anchored window's anchor lengths, as every anchored operator checks them, in this order:
// on CUDA, on q's device, INT32, one dimension of B entries, contiguous.
inline void check_anchor_lens(const at::Tensor& anchors, const at::Tensor& q, int64_t batch) {
    check(gpu::is_device_tensor(anchors), "anchor_lens must be on CUDA");
    check(anchors.device() == q.device(), "anchor_lens must be on the q device");
    check(anchors.scalar_type() == at::kInt, "anchor_lens must be int32");
    check(anchors.dim() == 1 && anchors.size(0) == batch, "anchor_lens must have shape [B]");
    check(anchors.is_contiguous(), "anchor_lens must be contiguous");
}

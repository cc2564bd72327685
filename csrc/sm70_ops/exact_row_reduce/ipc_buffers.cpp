// allocate, open_handle and release: device buffers that the four processes of a reduction share
// through CUDA IPC handles. Blocking runtime calls on the calling thread's current device.
#include <gpu/cuda_check.h>

#include <cstring>
#include <string>

#include "checks.h"
#include "ipc_buffers.h"
#include "own_buffers.h"

namespace pomrel {

std::tuple<int64_t, pybind11::bytes> allocate(int64_t bytes) {
    expect(bytes > 0, "bytes > 0");
    void* ptr = nullptr;
    GPU_CUDA_CHECK(cudaMalloc(&ptr, static_cast<size_t>(bytes)));
    cudaIpcMemHandle_t handle;
    pybind11::bytes exported;
    try {
        GPU_CUDA_CHECK(cudaIpcGetMemHandle(&handle, ptr));
        GPU_CUDA_CHECK(cudaMemset(ptr, 0, static_cast<size_t>(bytes)));
        // The fill must be complete before any peer can write into the buffer (peers store their
        // epochs into a flag array): a fill still queued when the first peer signals would wipe
        // that signal, and the barrier would never pass. cudaMemset runs on the default stream.
        GPU_CUDA_CHECK(cudaStreamSynchronize(nullptr));
        exported = pybind11::bytes(handle.reserved, sizeof handle.reserved);
    } catch (...) {
        (void)cudaFree(ptr);  // the first error is the one reported
        throw;
    }
    own_buffers::add(reinterpret_cast<uintptr_t>(ptr), bytes);
    return {reinterpret_cast<int64_t>(ptr), std::move(exported)};
}

int64_t open_handle(pybind11::bytes bytes) {
    const std::string value = bytes;
    expect(value.size() == sizeof(cudaIpcMemHandle_t), "value.size() == sizeof(cudaIpcMemHandle_t)");
    cudaIpcMemHandle_t handle;
    std::memcpy(&handle, value.data(), sizeof handle);
    void* ptr = nullptr;
    GPU_CUDA_CHECK(cudaIpcOpenMemHandle(&ptr, handle, cudaIpcMemLazyEnablePeerAccess));
    return reinterpret_cast<int64_t>(ptr);
}

void release(int64_t ptr, bool owner) {
    void* address = reinterpret_cast<void*>(ptr);
    if (owner) {
        GPU_CUDA_CHECK(cudaFree(address));
        own_buffers::remove(reinterpret_cast<uintptr_t>(address));
    } else {
        GPU_CUDA_CHECK(cudaIpcCloseMemHandle(address));
    }
}

}  // namespace pomrel

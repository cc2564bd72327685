// Host backend of the device layer: CUDA IPC memory handles. Device memory from cudaMalloc is a
// shared-memory object of the allocating process; its 64-byte handle names that object, and
// another process maps it with cudaIpcOpenMemHandle, as GPUs of one node map each other's memory.
#pragma once

#include <gpu/host/runtime_api.h>

#define CUDA_IPC_HANDLE_SIZE 64

struct cudaIpcMemHandle_t {
    char reserved[CUDA_IPC_HANDLE_SIZE];
};

constexpr unsigned int cudaIpcMemLazyEnablePeerAccess = 0x01;

cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t* handle, void* ptr);
cudaError_t cudaIpcOpenMemHandle(void** ptr, cudaIpcMemHandle_t handle, unsigned int flags);
cudaError_t cudaIpcCloseMemHandle(void* ptr);

// The launch step shared by the dense attention launchers: raise the kernel's dynamic shared
// memory limit to the launch's size, launch, and report the status.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

// TensorView and tensor_view(), shared with the split-K decode launchers.
#include "flash_decode_paged_launch.h"

namespace tavrin {

// A tensor extent as a launcher reads it (the entry functions keep every extent within int).
inline int extent(const TensorView& t, int dim) { return static_cast<int>(t.size(dim)); }

// A grid extent: values beyond what dim3 holds saturate, so the runtime refuses the launch
// instead of running a wrapped-around grid.
inline unsigned grid_extent(int64_t count) {
    return count > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<unsigned>(count);
}

// Enqueues Kernel with `shared_bytes` of dynamic shared memory, which every dense kernel needs
// beyond the 48 KB default (except the D = 256 LOW_SMEM forward), so the limit is raised on every
// call. A failed raise is returned (and cleared) without launching; otherwise the runtime's error
// read right after the launch. An empty grid launches nothing.
template <auto Kernel, class... Args>
cudaError_t launch_with_dynamic_shared(dim3 grid, dim3 block, int shared_bytes, cudaStream_t stream,
                                       Args... args) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return cudaSuccess;
    const cudaError_t raised = cudaFuncSetAttribute(Kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, shared_bytes);
    if (raised != cudaSuccess) {
        (void)cudaGetLastError();
        return raised;
    }
    gpu::launch<Kernel>(grid, block, static_cast<size_t>(shared_bytes), stream, args...);
    return cudaGetLastError();
}

}  // namespace tavrin

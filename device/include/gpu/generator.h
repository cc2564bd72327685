// The device's random generator for entry functions (.cpp): the generator type, the default
// generator of the current device and the Philox offset reservation of PyTorch's CUDA generator.
//
//     gpu::DeviceGeneratorImpl* g = at::get_generator_or_default<gpu::DeviceGeneratorImpl>(
//         generator, gpu::default_device_generator());
//     std::lock_guard<std::mutex> lock(g->mutex_);
//     at::PhiloxCudaState philox = gpu::philox_cuda_state(g, increment);
//
// CUDA backend: PyTorch's CUDA generator itself. Host backend: a CPU generator stands in for it
// (the default CPU generator for the default one). Its Philox seed is its current seed; the Philox
// offset, which a CPU generator does not have, is kept per generator by the layer: it starts at 0,
// starts again at 0 when the generator's seed changes, and is advanced by each reservation. While
// the layer reports the current stream as capturing, a reservation returns the captured form
// (pointers to the capture's seed and base offset, and the offset within the capture), as the CUDA
// generator does under graph capture. Tests read and set these values through `gpu_host_layer`.
#pragma once

#include <ATen/core/Generator.h>
#include <ATen/cuda/PhiloxCudaState.h>

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <ATen/CPUGeneratorImpl.h>
#else
#include <ATen/cuda/CUDAGeneratorImpl.h>
#endif

namespace gpu {

#ifdef GPU_HOST_BACKEND

using DeviceGeneratorImpl = at::CPUGeneratorImpl;

inline const at::Generator& default_device_generator() { return at::detail::getDefaultCPUGenerator(); }

// Reserves `increment` of the generator's Philox offset and returns the state a kernel draws from.
// The caller holds the generator's mutex.
at::PhiloxCudaState philox_cuda_state(DeviceGeneratorImpl* generator, uint64_t increment);

#else

using DeviceGeneratorImpl = at::CUDAGeneratorImpl;

inline const at::Generator& default_device_generator() { return at::cuda::detail::getDefaultCUDAGenerator(); }

inline at::PhiloxCudaState philox_cuda_state(DeviceGeneratorImpl* generator, uint64_t increment) {
    return generator->philox_cuda_state(increment);
}

#endif

}  // namespace gpu

// Host-side services of the device layer for entry functions (.cpp files that see PyTorch):
// which tensors live on "the device", the current stream, the device guard and the properties of
// the current device. Everything else an entry function needs is plain PyTorch.
#pragma once

#include <ATen/ATen.h>

#ifdef GPU_HOST_BACKEND
#include <optional>

#include <gpu/host/runtime_api.h>
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <cuda_runtime.h>
#endif

namespace gpu {

#ifdef GPU_HOST_BACKEND

// In the host build CPU tensors stand in for device tensors.
inline bool is_device_tensor(const at::Tensor& t) { return t.device().is_cpu(); }

const cudaDeviceProp& device_properties();
cudaStream_t current_stream();

// The properties of the device holding the device tensor `t`, and a tensor's device index (-1 when
// it is not on the device): the one simulated device, index 0.
inline const cudaDeviceProp& device_properties(const at::Tensor&) { return device_properties(); }
inline int device_index(const at::Tensor& t) { return is_device_tensor(t) ? 0 : -1; }

// One simulated device: the guard has nothing to switch, but it marks its scope, so that tests can
// see whether a stream was taken after the guard was set (host::stream_requests()).
class OptionalDeviceGuard {
public:
    explicit OptionalDeviceGuard(std::optional<at::Device>);
    explicit OptionalDeviceGuard(at::Device device) : OptionalDeviceGuard(std::optional<at::Device>(device)) {}
    ~OptionalDeviceGuard();
    OptionalDeviceGuard(const OptionalDeviceGuard&) = delete;
    OptionalDeviceGuard& operator=(const OptionalDeviceGuard&) = delete;
};

#else

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline const cudaDeviceProp& device_properties() { return *at::cuda::getCurrentDeviceProperties(); }

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

// PyTorch's cached properties of the device holding the CUDA tensor `t`, whatever the current device.
inline const cudaDeviceProp& device_properties(const at::Tensor& t) { return *at::cuda::getDeviceProperties(t.get_device()); }
inline int device_index(const at::Tensor& t) { return t.is_cuda() ? static_cast<int>(t.get_device()) : -1; }

using OptionalDeviceGuard = c10::cuda::OptionalCUDAGuard;

#endif

}  // namespace gpu

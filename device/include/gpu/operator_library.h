// Registration of operators for device tensors, for operator libraries (shared libraries that add
// operators to PyTorch's registry when torch.ops.load_library loads them).
//
//     gpu::register_device_implementation(library, "my_op", &my_op);
//
// CUDA backend: the implementation is registered for the CUDA dispatch key. A call whose tensors
// include a CUDA tensor reaches it (CUDA outranks CPU); a call with only CPU tensors finds no CPU
// implementation and PyTorch refuses it.
//
// Host backend: CPU tensors stand in for device tensors and meta tensors for tensors that are not
// on the device, so the implementation is registered for the CPU key. Meta outranks CPU in
// PyTorch's dispatch, which would send a call mixing the two to the meta fallback; a BackendSelect
// kernel therefore routes every call with a stand-in device tensor to the implementation (where
// the operator's own device check refuses the meta ones), and passes a call without one on to
// PyTorch, which refuses it as the CUDA build refuses an all-CPU call.
#pragma once

#include <torch/library.h>

#include <utility>

namespace gpu {

#ifdef GPU_HOST_BACKEND
constexpr c10::DispatchKey kDeviceDispatchKey = c10::DispatchKey::CPU;

namespace host {
void route_calls_with_device_tensors(const c10::OperatorHandle& op, c10::DispatchKeySet keys, torch::jit::Stack* stack);
}  // namespace host
#else
constexpr c10::DispatchKey kDeviceDispatchKey = c10::DispatchKey::CUDA;
#endif

template <class Function>
void register_device_implementation(torch::Library& library, const char* name, Function&& function) {
    library.impl(name, torch::dispatch(kDeviceDispatchKey, std::forward<Function>(function)));
#ifdef GPU_HOST_BACKEND
    library.impl(name, torch::dispatch(c10::DispatchKey::BackendSelect,
                                       torch::CppFunction::makeFromBoxedFunction<&host::route_calls_with_device_tensors>()));
#endif
}

}  // namespace gpu

// The host backend's dispatch of operator-library calls between stand-in device tensors (CPU) and
// tensors not on the device (meta); see <gpu/operator_library.h>.
#include <gpu/operator_library.h>
#include <gpu/runtime.h>

namespace gpu::host {
namespace {

bool is_device_argument(const c10::IValue& value) {
    if (value.isTensor()) {
        const at::Tensor& tensor = value.toTensor();
        return tensor.defined() && is_device_tensor(tensor);
    }
    if (value.isTensorList()) {
        for (const at::Tensor& tensor : value.toTensorList()) {
            if (tensor.defined() && is_device_tensor(tensor)) return true;
        }
    }
    return false;
}

}  // namespace

void route_calls_with_device_tensors(const c10::OperatorHandle& op, c10::DispatchKeySet keys, torch::jit::Stack* stack) {
    const size_t arguments = op.schema().arguments().size();
    bool device_call = false;
    for (size_t i = stack->size() - arguments; i < stack->size(); ++i) device_call = device_call || is_device_argument((*stack)[i]);
    if (device_call) {
        op.redispatchBoxed(c10::DispatchKeySet(kDeviceDispatchKey), stack);
    } else {
        op.redispatchBoxed(keys & c10::DispatchKeySet(c10::DispatchKeySet::FULL_AFTER, c10::DispatchKey::BackendSelect), stack);
    }
}

}  // namespace gpu::host

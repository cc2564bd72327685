#include <gpu/runtime.h>

#include "runtime_state.h"

namespace gpu {

const cudaDeviceProp& device_properties() { return host::device_properties_ref(); }

namespace {
// Counts the guards alive on this thread; any value above zero means a guard is in force.
thread_local int t_guard_depth = 0;
}  // namespace

OptionalDeviceGuard::OptionalDeviceGuard(std::optional<at::Device>) { ++t_guard_depth; }
OptionalDeviceGuard::~OptionalDeviceGuard() { --t_guard_depth; }

cudaStream_t current_stream() {
    host::record_stream_request(t_guard_depth > 0);
    return nullptr;
}

}  // namespace gpu

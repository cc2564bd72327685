#include <gpu/runtime.h>

#include "runtime_state.h"

namespace gpu {

const cudaDeviceProp& device_properties() { return host::device_properties_ref(); }

cudaStream_t current_stream() { return nullptr; }

}  // namespace gpu

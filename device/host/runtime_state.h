// State shared by the host backend's scheduler and runtime.
#pragma once

#include <gpu/host/control.h>

namespace gpu::host {

const cudaDeviceProp& device_properties_ref();
int max_dynamic_shared(const void* func);
void set_last_error(cudaError_t error);
void record_launch(LaunchRecord record);
void record_stream_request(bool under_device_guard);

}  // namespace gpu::host

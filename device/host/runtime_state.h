// State shared by the host backend's scheduler and runtime.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <gpu/host/control.h>

namespace gpu::host {

const cudaDeviceProp& device_properties_ref();
int max_dynamic_shared(const void* func);
void set_last_error(cudaError_t error);
void record_launch(LaunchRecord record);
void record_stream_request(bool under_device_guard);
// The failure fail_next_capture_query armed, if any (disarmed by the read).
cudaError_t take_capture_query_failure();

// The layer's settings (read from the environment when the library loads; tests change them).
Schedule current_schedule();
std::mt19937_64& shuffle_rng();
bool strict_mode();
double watchdog_seconds();

// What the layer knows of a kernel: its names (from its registration) and, when the sm_70 build's
// resource table lists it, the resources its device code uses.
struct KernelInfo {
    std::string name;       // as the launch record shows it
    std::string signature;  // as the demangler prints it
    const KernelResources* resources = nullptr;
};
const KernelInfo* kernel_info(const void* func);
// The table folder the build was configured with (GPU_KERNEL_RESOURCES overrides it); where the
// resource table was looked for, and whether any was found there.
std::string configured_resource_table_dir();
const std::string& resource_table_dir();
bool resource_table_loaded();

}  // namespace gpu::host

// Controls of the host backend for tests: the simulated device's properties, injected failures
// and the record of launches. Nothing here exists in the CUDA backend.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gpu/host/runtime_api.h>

namespace gpu::host {

struct LaunchRecord {
    std::string kernel;
    dim3 grid;
    dim3 block;
    size_t dynamic_smem;
};

// Back to a V100: compute capability 7.0, 80 SMs, 96 KB of opt-in shared memory per block.
void reset_device();
cudaDeviceProp& mutable_device_properties();
void set_device_capability(int major, int minor);

// The next cudaFuncSetAttribute call fails with `error` (once).
void fail_next_attribute_call(cudaError_t error);
// cudaStreamIsCapturing reports this status until changed.
void set_stream_capture_status(cudaStreamCaptureStatus status);

// Launches, and the current-stream requests of entry functions (each: was a device guard set?),
// since the last clear.
std::vector<LaunchRecord> launch_records();
std::vector<bool> stream_requests();
void clear_launch_records();

}  // namespace gpu::host

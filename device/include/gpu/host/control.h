// Controls of the host backend for tests: the simulated device's properties, injected failures,
// the schedule and strictness of the execution layer, and the record of launches. Nothing here
// exists in the CUDA backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The cudaFuncSetAttribute call after the next `skip` ones fails with `error` (once), so that a
// test can reach each of several attribute calls an operator makes in turn.
void fail_next_attribute_call(cudaError_t error, int skip = 0);
// cudaStreamIsCapturing reports this status until changed.
void set_stream_capture_status(cudaStreamCaptureStatus status);
// The next cudaStreamIsCapturing call fails with `error` (once).
void fail_next_capture_query(cudaError_t error);

// A cudaFuncSetAttribute call that took effect: the kernel (as the launch record names it), the
// attribute and its value.
struct AttributeRecord {
    std::string kernel;
    cudaFuncAttribute attribute;
    int value;
};

// Launches, the attributes set on kernels, and the current-stream requests of entry functions
// (each: was a device guard set?), since the last clear.
std::vector<LaunchRecord> launch_records();
std::vector<AttributeRecord> attribute_records();
std::vector<bool> stream_requests();
void clear_launch_records();

// Which blocks of a launch run: all (the default), or only those named, by blockIdx. A launch
// is checked and recorded as usual either way; blocks left out do nothing, so a test can run the
// blocks it looks at of a grid too large for the CPU, or (with none named) only record launches.
// reset_device() brings back all blocks.
void set_block_filter(std::optional<std::vector<uint3>> blocks);
std::optional<std::vector<uint3>> block_filter();

// The order in which the threads of a barrier interval and the blocks of a launch run. A kernel
// that is correct on the GPU gives the same results in every order.
enum class ScheduleKind { Forward, Reverse, Shuffle };
// Whether one warp of every block of two or more warps runs its whole barrier interval before the
// others run theirs: the block's first warp (threads 0-31) or its last.
enum class WarpAhead { None, First, Last };
struct Schedule {
    ScheduleKind kind = ScheduleKind::Forward;
    uint64_t seed = 0;  // of the shuffle
    WarpAhead ahead = WarpAhead::None;
};
// Parses "forward", "reverse", "shuffle" or "shuffle:SEED", each optionally followed by
// "+first-warp-ahead" or "+last-warp-ahead" (the form GPU_HOST_SCHEDULE takes).
std::optional<Schedule> parse_schedule(const std::string& text);
// The forms parse_schedule takes, for messages that refuse another.
const char* schedule_forms();
std::string schedule_text(const Schedule& schedule);
void set_schedule(const Schedule& schedule);

// Strict mode turns what the GPU leaves undefined but the layer can only approximate into faults:
// a shuffle that reads a lane outside its mask or an exited lane, and a kernel missing from the
// resource table.
void set_strict_mode(bool strict);
// Seconds without progress (no barrier, collective or exit in any resident block) after which
// spinning threads are a fault; four times as long without any fiber switch ends the process.
void set_watchdog_seconds(double seconds);

// Resources of a kernel's sm_70 code, as the device build's resource table lists them.
struct KernelResources {
    int registers = 0;
    int static_shared = 0;
    int local = 0;
    int max_threads = 0;  // from __launch_bounds__; 0 when the kernel has none
};
// By the name the launch record shows; empty when the kernel is not registered or not listed.
std::optional<KernelResources> kernel_resources(const std::string& name);

}  // namespace gpu::host

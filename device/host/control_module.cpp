// Python module `gpu_host_layer`: the host backend's controls for tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gpu/host/control.h>

#include "runtime_state.h"

namespace py = pybind11;

namespace gpu::host {
// Adds the memory controls to this module; the module body calls it last, after its own bindings.
void bind_memory_controls(py::module_& m);
}
void add_philox_controls(py::module_& m);  // philox_control.cpp

// The settings made through these bindings stay in force for later launches and queries until they
// are changed again or reset_device() or clear_launches() clears them.
PYBIND11_MODULE(gpu_host_layer, m) {
    m.doc() = "Controls of the CPU execution layer that stands in for the GPU in the host build.";
    m.def("reset_device", &gpu::host::reset_device,
          "Restore the simulated V100 (compute capability 7.0, 80 SMs, 96 KB opt-in shared memory), "
          "forget function attributes, injected failures and the pending error; a trapped kernel's context works "
          "again, fills are done at once and the device timer runs at normal speed.");
    m.def("set_device_capability", &gpu::host::set_device_capability, py::arg("major"), py::arg("minor"));
    m.def(
        "set_device_property",
        [](const std::string& name, long long value) {
            // Writes go straight into the properties the runtime reports, so the next
            // device_properties() query sees the change. The long long value is narrowed with a
            // plain cast and no range check.
            cudaDeviceProp& p = gpu::host::mutable_device_properties();
            // Only these six fields can be set. Any other name raises ValueError and leaves the
            // properties untouched.
            if (name == "multiProcessorCount") p.multiProcessorCount = static_cast<int>(value);
            else if (name == "sharedMemPerBlockOptin") p.sharedMemPerBlockOptin = static_cast<size_t>(value);
            else if (name == "sharedMemPerBlock") p.sharedMemPerBlock = static_cast<size_t>(value);
            else if (name == "sharedMemPerMultiprocessor") p.sharedMemPerMultiprocessor = static_cast<size_t>(value);
            else if (name == "maxThreadsPerBlock") p.maxThreadsPerBlock = static_cast<int>(value);
            else if (name == "maxThreadsPerMultiProcessor") p.maxThreadsPerMultiProcessor = static_cast<int>(value);
            else throw py::value_error("unknown device property: " + name);
        },
        py::arg("name"), py::arg("value"));
    m.def(
        "device_properties",
        [] {
            // Reads through the mutable accessor only to copy fields out. The dict is a snapshot
            // that later set_device_property calls do not update.
            const cudaDeviceProp& p = gpu::host::mutable_device_properties();
            py::dict d;
            // p.name is a character array, copied up to its terminator into a Python str.
            d["name"] = std::string(p.name);
            d["major"] = p.major;
            d["minor"] = p.minor;
            d["multiProcessorCount"] = p.multiProcessorCount;
            d["sharedMemPerBlock"] = p.sharedMemPerBlock;
            d["sharedMemPerBlockOptin"] = p.sharedMemPerBlockOptin;
            d["sharedMemPerMultiprocessor"] = p.sharedMemPerMultiprocessor;
            d["maxThreadsPerBlock"] = p.maxThreadsPerBlock;
            d["maxThreadsPerMultiProcessor"] = p.maxThreadsPerMultiProcessor;
            return d;
        });
    m.def(
        "fail_next_attribute_call",
        [](int error, int skip) { gpu::host::fail_next_attribute_call(static_cast<cudaError_t>(error), skip); },
        py::arg("error") = static_cast<int>(cudaErrorInvalidValue), py::arg("skip") = 0,
        "Make the cudaFuncSetAttribute call after the next `skip` ones fail with this CUDA error code "
        "(default: invalid argument).");
    m.def(
        "set_stream_capturing",
        [](bool capturing) {
            // A bool reaches only the none and active statuses; set_stream_capture_status is the
            // way to get invalidated.
            gpu::host::set_stream_capture_status(capturing ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusNone);
        },
        py::arg("capturing"));
    m.def(
        "set_stream_capture_status",
        [](const std::string& status) {
            // Names are matched exactly and case-sensitively, so "Active" raises ValueError and
            // leaves the status unchanged.
            if (status == "none") gpu::host::set_stream_capture_status(cudaStreamCaptureStatusNone);
            else if (status == "active") gpu::host::set_stream_capture_status(cudaStreamCaptureStatusActive);
            else if (status == "invalidated") gpu::host::set_stream_capture_status(cudaStreamCaptureStatusInvalidated);
            else throw py::value_error("capture status must be none, active or invalidated, not '" + status + "'");
        },
        py::arg("status"), "What cudaStreamIsCapturing reports until changed: none, active or invalidated.");
    m.def(
        "fail_next_capture_query",
        [](int error) { gpu::host::fail_next_capture_query(static_cast<cudaError_t>(error)); },
        py::arg("error") = static_cast<int>(cudaErrorUnknown),
        "Make the next cudaStreamIsCapturing call fail with this CUDA error code (default: unknown error).");
    m.def(
        "launches",
        [] {
            py::list out;
            for (const auto& r : gpu::host::launch_records()) {
                py::dict d;
                d["kernel"] = r.kernel;
                // Grid and block sizes become (x, y, z) tuples, so tests can compare them with
                // plain Python tuples.
                d["grid"] = py::make_tuple(r.grid.x, r.grid.y, r.grid.z);
                d["block"] = py::make_tuple(r.block.x, r.block.y, r.block.z);
                d["smem"] = r.dynamic_smem;
                out.append(d);
            }
            return out;
        },
        "The launches made since the last clear_launches(): kernel instance, grid, block, dynamic shared memory.");
    m.def(
        "attribute_calls",
        [] {
            py::list out;
            for (const auto& r : gpu::host::attribute_records()) {
                py::dict d;
                d["kernel"] = r.kernel;
                // Only the max-dynamic-shared-memory attribute is checked for. Every other
                // recorded attribute is labelled preferred_shared_memory_carveout.
                d["attribute"] = r.attribute == cudaFuncAttributeMaxDynamicSharedMemorySize
                                     ? "max_dynamic_shared_memory"
                                     : "preferred_shared_memory_carveout";
                d["value"] = r.value;
                out.append(d);
            }
            return out;
        },
        "The cudaFuncSetAttribute calls that took effect since the last clear_launches(), in order: kernel "
        "instance, attribute (max_dynamic_shared_memory or preferred_shared_memory_carveout), value.");
    m.def(
        "set_block_filter",
        [](std::optional<std::vector<std::tuple<unsigned, unsigned, unsigned>>> blocks) {
            // None clears the filter so every block runs. Returning the void call only ends the
            // lambda early.
            if (!blocks) return gpu::host::set_block_filter(std::nullopt);
            std::vector<uint3> selected;
            // An empty list gives an empty vector, which runs no block at all, unlike None, which
            // runs every block.
            for (const auto& [x, y, z] : *blocks) selected.push_back(uint3{x, y, z});
            gpu::host::set_block_filter(std::move(selected));
        },
        py::arg("blocks"),
        "Run only the blocks named, as (x, y, z) block indices, of every launch (None: all blocks; an empty "
        "list: none). Launches are checked and recorded as usual. reset_device() runs all blocks again.");
    m.def("stream_requests", &gpu::host::stream_requests,
          "For each current-stream request of an entry function since the last clear_launches(): "
          "whether a device guard was in force when the stream was taken.");
    // The lists returned by launches, attribute_calls and stream_requests start over from this
    // call.
    m.def("clear_launches", &gpu::host::clear_launch_records);
    m.def(
        "set_schedule",
        [](const std::string& text) {
            // parse_schedule gives an empty optional for text it does not accept. The error
            // message takes the accepted forms from schedule_forms(), so it lists what the parser
            // takes.
            auto schedule = gpu::host::parse_schedule(text);
            if (!schedule) {
                throw py::value_error(std::string("schedule must be ") + gpu::host::schedule_forms() + ", not '" + text +
                                      "'");
            }
            // The schedule is set only after a successful parse, so rejected text leaves the
            // previous schedule in force.
            gpu::host::set_schedule(*schedule);
        },
        py::arg("schedule"),
        "Run the threads of each barrier interval and the blocks of each launch in this order: forward, reverse, "
        "shuffle or shuffle:SEED (a shuffle restarts from its seed); with +first-warp-ahead or +last-warp-ahead the "
        "first or last warp of every block runs each of its barrier intervals before the other warps run theirs.");
    m.def(
        "schedule", [] { return gpu::host::schedule_text(gpu::host::current_schedule()); },
        "The schedule in force, in the form set_schedule takes.");
    m.def("set_strict", &gpu::host::set_strict_mode, py::arg("strict"),
          "Report as faults what the layer otherwise approximates: shuffles reading lanes that take no part, "
          "kernels missing from the resource table.");
    m.def("strict", &gpu::host::strict_mode);
    m.def("set_watchdog_seconds", &gpu::host::set_watchdog_seconds, py::arg("seconds"),
          "Seconds without progress after which spinning threads are a fault.");
    m.def("watchdog_seconds", &gpu::host::watchdog_seconds);
    m.def(
        "kernel_resources",
        [](const std::string& name) -> py::object {
            // An empty result means the resource table has no entry for that name. It becomes
            // Python None instead of raising.
            auto res = gpu::host::kernel_resources(name);
            if (!res) return py::none();
            py::dict d;
            d["registers"] = res->registers;
            d["static_shared"] = res->static_shared;
            d["local"] = res->local;
            d["max_threads"] = res->max_threads;
            return d;
        },
        py::arg("kernel"),
        "The sm_70 resources of a kernel, by the name the launch record shows (None when the device build's "
        "resource table does not list it).");
    m.def("resource_table_dir", &gpu::host::resource_table_dir);
    m.def("resource_table_loaded", &gpu::host::resource_table_loaded);
    // peek leaves the pending error in place, while get returns it and clears it, as in the CUDA
    // runtime.
    m.def("peek_last_error", [] { return static_cast<int>(cudaPeekAtLastError()); });
    m.def("get_last_error", [] { return static_cast<int>(cudaGetLastError()); });
    add_philox_controls(m);
    // The code is cast without a range check, and the returned C string is copied into a Python
    // str.
    m.def("error_string", [](int error) { return std::string(cudaGetErrorString(static_cast<cudaError_t>(error))); });
    gpu::host::bind_memory_controls(m);
}

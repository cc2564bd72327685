// Python module `gpu_host_layer`: the host backend's controls for tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gpu/host/control.h>

namespace py = pybind11;

PYBIND11_MODULE(gpu_host_layer, m) {
    m.doc() = "Controls of the CPU execution layer that stands in for the GPU in the host build.";
    m.def("reset_device", &gpu::host::reset_device,
          "Restore the simulated V100 (compute capability 7.0, 80 SMs, 96 KB opt-in shared memory), "
          "forget function attributes, injected failures and the pending error.");
    m.def("set_device_capability", &gpu::host::set_device_capability, py::arg("major"), py::arg("minor"));
    m.def(
        "set_device_property",
        [](const std::string& name, long long value) {
            cudaDeviceProp& p = gpu::host::mutable_device_properties();
            if (name == "multiProcessorCount") p.multiProcessorCount = static_cast<int>(value);
            else if (name == "sharedMemPerBlockOptin") p.sharedMemPerBlockOptin = static_cast<size_t>(value);
            else if (name == "sharedMemPerBlock") p.sharedMemPerBlock = static_cast<size_t>(value);
            else if (name == "sharedMemPerMultiprocessor") p.sharedMemPerMultiprocessor = static_cast<size_t>(value);
            else if (name == "maxThreadsPerBlock") p.maxThreadsPerBlock = static_cast<int>(value);
            else throw py::value_error("unknown device property: " + name);
        },
        py::arg("name"), py::arg("value"));
    m.def(
        "device_properties",
        [] {
            const cudaDeviceProp& p = gpu::host::mutable_device_properties();
            py::dict d;
            d["name"] = std::string(p.name);
            d["major"] = p.major;
            d["minor"] = p.minor;
            d["multiProcessorCount"] = p.multiProcessorCount;
            d["sharedMemPerBlock"] = p.sharedMemPerBlock;
            d["sharedMemPerBlockOptin"] = p.sharedMemPerBlockOptin;
            d["sharedMemPerMultiprocessor"] = p.sharedMemPerMultiprocessor;
            d["maxThreadsPerBlock"] = p.maxThreadsPerBlock;
            return d;
        });
    m.def(
        "fail_next_attribute_call", [](int error) { gpu::host::fail_next_attribute_call(static_cast<cudaError_t>(error)); },
        py::arg("error") = static_cast<int>(cudaErrorInvalidValue),
        "Make the next cudaFuncSetAttribute fail with this CUDA error code (default: invalid argument).");
    m.def(
        "set_stream_capturing",
        [](bool capturing) {
            gpu::host::set_stream_capture_status(capturing ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusNone);
        },
        py::arg("capturing"));
    m.def(
        "launches",
        [] {
            py::list out;
            for (const auto& r : gpu::host::launch_records()) {
                py::dict d;
                d["kernel"] = r.kernel;
                d["grid"] = py::make_tuple(r.grid.x, r.grid.y, r.grid.z);
                d["block"] = py::make_tuple(r.block.x, r.block.y, r.block.z);
                d["smem"] = r.dynamic_smem;
                out.append(d);
            }
            return out;
        },
        "The launches made since the last clear_launches(): kernel instance, grid, block, dynamic shared memory.");
    m.def("stream_requests", &gpu::host::stream_requests,
          "For each current-stream request of an entry function since the last clear_launches(): "
          "whether a device guard was in force when the stream was taken.");
    m.def("clear_launches", &gpu::host::clear_launch_records);
    m.def("peek_last_error", [] { return static_cast<int>(cudaPeekAtLastError()); });
    m.def("get_last_error", [] { return static_cast<int>(cudaGetLastError()); });
    m.def("error_string", [](int error) { return std::string(cudaGetErrorString(static_cast<cudaError_t>(error))); });
}

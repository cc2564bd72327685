// The device memory and context controls of the Python module `gpu_host_layer`.
#include <pybind11/pybind11.h>

#include <gpu/host/runtime_api.h>

#include "memory_state.h"

namespace py = pybind11;

namespace gpu::host {

// Adds the memory and context test controls to the Python module `m`. Each control forwards to the
// function of the same name in memory_state.h, except `synchronize`, which calls
// cudaDeviceSynchronize.
void bind_memory_controls(py::module_& m) {
    m.def(
        "fail_next_runtime_call",
        [](const std::string& call, int error, int skip) {
            // The Python int is cast straight to cudaError_t. fail_next_runtime_call throws
            // std::invalid_argument for a name outside its list or for an error equal to
            // cudaSuccess, and pybind11 raises that in Python as ValueError.
            fail_next_runtime_call(call, static_cast<cudaError_t>(error), skip);
        },
        py::arg("call"), py::arg("error") = static_cast<int>(cudaErrorInvalidValue), py::arg("skip") = 0,
        "Make the call of this runtime function (cudaMalloc, cudaFree, cudaMemset, cudaMemsetAsync, cudaMemcpy, "
        "cudaMemcpyAsync, cudaStreamSynchronize, cudaDeviceSynchronize, cudaIpcGetMemHandle, cudaIpcOpenMemHandle, "
        "cudaIpcCloseMemHandle) after the next `skip` ones fail with this CUDA error code (default: invalid "
        "argument).");
    // Turning it off does not run fills already queued; they wait for a synchronisation, cudaFree,
    // cudaMemcpy or a reset.
    m.def("set_deferred_fills", &set_deferred_fills, py::arg("deferred"),
          "While on, cudaMemset (the legacy stream's fill) is only queued and done at the next synchronisation.");
    // The int it returns is the sticky error once a trap has been seen; that trap also drops the
    // queued fills.
    m.def(
        "synchronize", [] { return static_cast<int>(cudaDeviceSynchronize()); },
        "cudaDeviceSynchronize: queued fills are done; the CUDA error code (a trapped kernel's error shows here).");
    m.def("set_timer_speed", &set_timer_speed, py::arg("speed"),
          "Run the device's nanosecond timer this many times as fast as the host clock.");
    m.def("timer_speed", &timer_speed);
    m.def("live_allocations", &live_allocations, "cudaMalloc allocations of this process not yet freed.");
    m.def("open_mappings", &open_mappings, "Other processes' allocations this process has mapped and not closed.");
}

}  // namespace gpu::host

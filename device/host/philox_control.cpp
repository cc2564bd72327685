// The Philox controls of `gpu_host_layer`: the offset the host backend keeps per generator in place
// of the CUDA generator's, and the captured form of the state (see <gpu/generator.h>).
#include <pybind11/pybind11.h>

#include <ATen/CPUGeneratorImpl.h>
#include <torch/csrc/Generator.h>

#include <gpu/host/generator_control.h>

namespace py = pybind11;

namespace {

// A torch.Generator, or None for the default generator (the stand-in of the device's default).
at::Generator generator_of(const py::object& object) {
    if (object.is_none()) return at::detail::getDefaultCPUGenerator();
    if (PyObject_IsInstance(object.ptr(), THPGeneratorClass) != 1) throw py::type_error("expected a torch.Generator or None");
    return reinterpret_cast<THPGenerator*>(object.ptr())->cdata;
}

}  // namespace

void add_philox_controls(py::module_& m) {
    m.def(
        "philox_offset", [](const py::object& generator) { return gpu::host::philox_offset(generator_of(generator)); },
        py::arg("generator") = py::none(),
        "The Philox offset kept for a generator (None: the default one); 0 until it is used, and again "
        "after its seed changes.");
    m.def(
        "set_philox_offset",
        [](const py::object& generator, uint64_t offset) { gpu::host::set_philox_offset(generator_of(generator), offset); },
        py::arg("generator"), py::arg("offset"));
    m.def(
        "philox_capture",
        [](const py::object& generator) -> py::object {
            auto capture = gpu::host::philox_capture(generator_of(generator));
            if (!capture) return py::none();
            return py::make_tuple(capture->seed, capture->offset, capture->offset_intragraph);
        },
        py::arg("generator") = py::none(),
        "While a capture is under way for the generator: (seed, base offset, offset within the capture), "
        "the first two being the values behind the captured form's pointers; else None.");
    m.def(
        "set_philox_capture_values",
        [](const py::object& generator, int64_t seed, int64_t offset) {
            gpu::host::set_philox_capture_values(generator_of(generator), seed, offset);
        },
        py::arg("generator"), py::arg("seed"), py::arg("offset"),
        "Write new values behind the captured form's seed and base-offset pointers, as a graph replay does.");
}

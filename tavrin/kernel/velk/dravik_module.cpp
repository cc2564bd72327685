// The dravik module: dense non-causal D128 attention, one function with keyword names and
// defaults, no docstring. The module macro defines it with multi-phase initialisation: the
// interpreter version check, the execution slot, and no support for multiple interpreters.
// The tensor type caster, without the whole of torch/extension.h.
#include <ATen/core/Tensor.h>
#include <torch/csrc/utils/pybind.h>

#include <gpu/torch_errors.h>

#include "velk_entry.h"

namespace py = pybind11;

PYBIND11_MODULE(dravik, module) {
    gpu::translate_torch_errors(module);
    module.def("forward", &velk_flash_attention_forward, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("scale"),
               py::arg("key_tile") = 0, py::arg("query_tile") = 64);
}

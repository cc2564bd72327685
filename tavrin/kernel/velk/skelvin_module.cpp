// The skelvin module: the two operators of the VSA tile layout (positional only), then block-sparse
// attention with and without the value checks (keyword names). No docstrings. The module macro
// defines it with multi-phase initialisation: the interpreter version check, the execution slot,
// and no support for multiple interpreters.
// The tensor type caster, without the whole of torch/extension.h.
#include <ATen/core/Tensor.h>
#include <torch/csrc/utils/pybind.h>

#include <gpu/torch_errors.h>

#include "velk_entry.h"
#include "vsa_layout.h"

namespace py = pybind11;

PYBIND11_MODULE(skelvin, module) {
    gpu::translate_torch_errors(module);
    module.def("_velk_tile_qkv_prevalidated", &velk_vsa_layout::tile);
    module.def("_velk_gate_untile_prevalidated", &velk_vsa_layout::finish);
    module.def("forward", &sparse_forward, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("block_map"),
               py::arg("block_sizes"), py::arg("scale"));
    module.def("_forward_prevalidated", &sparse_forward_prevalidated, py::arg("q"), py::arg("k"), py::arg("v"),
               py::arg("block_map"), py::arg("block_sizes"), py::arg("scale"));
}

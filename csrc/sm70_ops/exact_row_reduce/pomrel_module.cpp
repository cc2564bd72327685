// The module pomrel: four functions, in this order, positional arguments only and no docstrings
// of their own (each __doc__ is the signature line pybind11 writes). The module macro defines it
// with multi-phase initialisation: the interpreter version check and no support for
// sub-interpreters.
#include <torch/csrc/utils/pybind.h>  // at::Tensor arguments

#include <gpu/torch_errors.h>

#include "exact_row_reduce.h"
#include "ipc_buffers.h"

PYBIND11_MODULE(pomrel, module) {
    gpu::translate_torch_errors(module);
    module.def("allocate", &pomrel::allocate);
    module.def("open_handle", &pomrel::open_handle);
    module.def("release", &pomrel::release);
    module.def("run", &pomrel::run);
}

// The fennix module: its two functions, in this order, with their docstrings. The module macro
// defines it with multi-phase initialisation: the interpreter version check, a cached creation
// slot, the execution slot and no support for multiple interpreters. No device is touched at
// import.
//
// The functions declare no argument names: pybind11 then refuses keyword arguments, so both take
// their tensors by position only.

#include <torch/csrc/utils/pybind.h>

#include <gpu/torch_errors.h>

#include "paged_to_contiguous.h"

PYBIND11_MODULE(fennix, module) {
    gpu::translate_torch_errors(module);
    module.def("paged_to_contiguous", &paged_to_contiguous, "Paged KV Cache to Contiguous (Stride-Aware)");
    module.def("paged_kv_to_contiguous", &paged_kv_to_contiguous,
               "Paged KV Cache to Contiguous K/V Pair (Stride-Aware)");
}

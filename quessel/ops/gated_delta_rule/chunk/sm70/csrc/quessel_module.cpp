// The quessel module: its operator table. The module macro defines it with multi-phase
// initialisation: the interpreter version check, the execution slot `pybind11_exec_quessel`, and
// no support for multiple interpreters. The module has no docstring and no attribute besides its
// five functions.
//
// Bindings declare no argument names and no defaults: pybind11 then refuses keyword arguments, so
// every function takes its arguments by position only.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <gpu/torch_errors.h>

#include "quessel_ops.h"

PYBIND11_MODULE(quessel, module) {
    gpu::translate_torch_errors(module);
    module.def("gdn_forward", &gdn_forward, "SM70/SM75 Quessel GDN forward");
    module.def("gdn_forward_vlk_varlen", &gdn_forward_vlk_varlen,
               "SM70/SM75 Quessel GDN forward for serving-engine [N,Hv,V,K] state");
    module.def("gdn_decode_mixed_qkv_global_state", &gdn_decode_mixed_qkv_global_state,
               "SM70/SM75 Quessel fused mixed-QKV decode for serving-engine global state");
    module.def("gdn_decode_mixed_qkv_ddtree_state", &gdn_decode_mixed_qkv_ddtree_state,
               "SM70/SM75 Quessel mixed-QKV DDTree decode for serving-engine global state");
    module.def("resolve_column_groups_per_block", &resolve_column_groups_per_block,
               "Resolve SM70/SM75 Quessel GDN column groups per block");
}

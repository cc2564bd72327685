// The ostrane module and its one operator, `forward`: dense non-causal D128 attention on the WMMA
// kernel velk_noncausal, out = softmax(scale Q K^T) V over FP16 [B, S, H, 128] tensors.
//
// The module macro defines it with multi-phase initialisation (the interpreter version check, the
// execution slot `pybind11_exec_ostrane`, no support for multiple interpreters). `forward` is bound
// without argument names and without a docstring: it takes its arguments by position only.
#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include <gpu/checks.h>
#include <gpu/runtime.h>
#include <gpu/torch_errors.h>

#include <cstdint>

#include "velk_noncausal_launch.h"

namespace ostrane {

// Checks in their fixed order, the device guard and the capability gate, the output (every element
// of which the kernel writes), one launch. `scale` is used as given, zero, negative or not finite.
at::Tensor forward(at::Tensor q, at::Tensor k, at::Tensor v, double scale) {
    check(gpu::is_device_tensor(q) && k.device() == q.device() && v.device() == q.device(),
          "Velk attention requires same-device CUDA inputs");
    check(q.scalar_type() == at::kHalf && k.scalar_type() == at::kHalf && v.scalar_type() == at::kHalf,
          "Velk Ostrane requires FP16");
    check(q.dim() == 4 && q.size(3) == 128 && q.size(0) >= 1 && q.size(1) >= 1 && q.size(2) >= 1 &&
              k.sizes() == q.sizes() && v.sizes() == q.sizes(),
          "Velk Ostrane requires matching nonempty BSHD D128 MHA inputs");
    check(q.is_contiguous() && k.is_contiguous() && v.is_contiguous(), "Velk Ostrane inputs must be contiguous");

    gpu::OptionalDeviceGuard guard(q.device());
    const cudaDeviceProp& properties = gpu::device_properties();
    check(properties.major == 7 && properties.minor == 0, "Velk fused attention kernel requires SM70");
    const int64_t batch = q.size(0), seq_len = q.size(1), heads = q.size(2);
    // The sequence length travels as a 32-bit int; batch x heads is the grid's second extent.
    check(seq_len <= INT32_MAX && batch * heads <= 65535, "Velk fused attention grid overflow");

    at::Tensor output = at::empty_like(q);
    check_cuda_status(launch_velk_noncausal(q.data_ptr(), k.data_ptr(), v.data_ptr(), output.data_ptr(),
                                            static_cast<int>(seq_len), static_cast<int>(heads),
                                            static_cast<int>(batch * heads), static_cast<float>(scale),
                                            gpu::current_stream()));
    return output;
}

}  // namespace ostrane

PYBIND11_MODULE(ostrane, module) {
    gpu::translate_torch_errors(module);
    module.def("forward", &ostrane::forward);
}

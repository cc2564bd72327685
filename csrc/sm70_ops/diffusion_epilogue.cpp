// Entry function of the scaled row addition: the checks in their fixed order (the first failure
// raises its literal message, so a refused call leaves `output` unchanged), the device guard on
// `output` and the capability gate, then one launch on the device's current stream.
#include "diffusion_epilogue.h"

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <gpu/runtime.h>

#include <cmath>

#include "brannock_checks.h"
#include "diffusion_epilogue_launch.h"

namespace sm70_diffusion {

using brannock::require;

namespace {
// The largest finite FP32 value: alpha must convert to FP32 without overflowing.
constexpr double kLargestFloat = 3.4028234663852886e38;
}  // namespace

at::Tensor scaled_add(at::Tensor output, at::Tensor delta, std::optional<at::Tensor> scales, double alpha,
                      int64_t offset) {
    require(gpu::is_device_tensor(output) && output.dim() == 2 && output.is_contiguous(),
            "SM70 scaled addition requires contiguous CUDA [M,N] output");
    require(output.scalar_type() == at::kHalf || output.scalar_type() == at::kFloat,
            "SM70 scaled addition output must be FP16 or FP32");
    const int64_t rows = output.size(0), output_width = output.size(1);
    require(delta.device() == output.device() && delta.dim() == 2 && delta.is_contiguous() &&
                delta.scalar_type() == at::kFloat && delta.size(0) == rows,
            "SM70 scaled addition requires matching FP32 [M,K] delta");
    const int64_t width = delta.size(1);
    require(offset >= 0 && offset <= output_width && output_width - offset >= width,
            "SM70 scaled addition slice is outside output");
    require(std::isfinite(alpha) && std::fabs(alpha) <= kLargestFloat, "SM70 scaled addition alpha must be finite FP32");
    require(!output.requires_grad() && !delta.requires_grad(), "SM70 scaled addition is inference-only");
    at::assert_no_overlap(output, delta);

    gpu::OptionalDeviceGuard device_guard(output.device());
    require(brannock::is_volta(gpu::device_properties()), "SM70 scaled addition requires SM70");
    const float* scale_data = nullptr;
    if (scales.has_value()) {
        const at::Tensor& s = *scales;
        require(s.device() == output.device() && s.is_contiguous() && s.scalar_type() == at::kFloat &&
                    s.numel() == rows && !s.requires_grad(),
                "SM70 scaled addition needs one FP32 scale per row");
        at::assert_no_overlap(output, s);
        scale_data = s.data_ptr<float>();
    }
    if (delta.numel() == 0) return output;

    launch_scaled_add_rows(output.data_ptr(), output.scalar_type() == at::kFloat, delta.data_ptr<float>(), scale_data,
                           rows, width, output_width, offset, static_cast<float>(alpha), gpu::current_stream());
    brannock::check_launch();
    return output;
}

}  // namespace sm70_diffusion

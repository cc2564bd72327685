// The diffusion epilogue of brannock: an in-place scaled addition of FP32 rows into a column slice
// of an FP16 or FP32 matrix (Python `scaled_add_`).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

namespace sm70_diffusion {

// For every row r and column c of delta: output[r, offset + c] = fma(alpha, delta[r, c] x scales[r],
// output[r, offset + c]) in FP32, rounded to the output type (no scaling when `scales` is absent).
// Inference only; returns `output`.
at::Tensor scaled_add(at::Tensor output, at::Tensor delta, std::optional<at::Tensor> scales, double alpha,
                      int64_t offset);

}  // namespace sm70_diffusion

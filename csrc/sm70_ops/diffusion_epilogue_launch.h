// Launcher of the scaled row addition (diffusion_epilogue_kernels.cu), in plain types.
//
// What the entry function guarantees: `output` [rows, output_width] dense row-major FP16 (or FP32
// when `output_fp32`), `delta` FP32 [rows, width] dense, 0 <= offset and offset + width <=
// output_width, rows * width >= 1; `scales` FP32 [rows] or null; no two of them overlap.
#pragma once

#include <cstdint>

#include "launch_types.h"

namespace sm70_diffusion {

// scaled_add_rows<__half> or <float>: 256 threads per block, ceil(rows * width / 256) blocks up to
// 65535, one element of delta per thread per step. No error check.
void launch_scaled_add_rows(void* output, bool output_fp32, const float* delta, const float* scales, int64_t rows,
                            int64_t width, int64_t output_width, int64_t offset, float alpha, cudaStream_t stream);

}  // namespace sm70_diffusion

// Launchers of the preparation, dequantisation and rotation kernels (velk_w8a16_kernels.cu), in
// plain types: the entry functions of velk_w8a16.cpp call them with the data of checked tensors.
// Each enqueues one kernel on `stream` with its fixed geometry and makes no error check (the
// caller runs the launch check); none is called with nothing to do.
//
// What the entry functions guarantee:
//  * prepare_fp16: `input` FP32 [rows, cols] and `output` FP16 [rows, cols] dense row-major,
//    `scales` FP32 [rows]; rows >= 1, 1 <= cols <= INT32_MAX.
//  * dequantize: `weight` INT8 and `output` FP16 of rows * cols >= 1 elements in the same storage
//    order (row-major, or column-major when `columns`), `scale` FP32 [rows].
//  * convrot256: `input` and `output` FP16, groups * 256 >= 256 dense elements.
#pragma once

#include <cstdint>

#include "launch_types.h"

namespace brannock {

// min(rows, 65535) blocks of 256 threads, each block a row at a time.
void launch_prepare_fp16_rows(const float* input, void* output, float* scales, int64_t rows, int cols,
                              cudaStream_t stream);

// dequantize_rows, or dequantize_columns when `columns`: 256 threads per block, one element per
// thread per step, ceil(rows * cols / 256) blocks up to 65535.
void launch_dequantize(const int8_t* weight, const float* scale, void* output, int64_t rows, int64_t cols,
                       bool columns, cudaStream_t stream);

// convrot256: 4 warps of 32 per block, one group of 256 per warp per step, ceil(groups / 4) blocks up
// to 65535.
void launch_convrot256(const void* input, void* output, int64_t groups, cudaStream_t stream);

}  // namespace brannock

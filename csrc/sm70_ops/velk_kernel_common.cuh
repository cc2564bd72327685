// What the preparation, dequantisation and rotation kernels share. Every kernel walks its work
// (rows, flat elements, groups) with a grid-sized stride, so any size is covered by a grid capped at
// kMaxBlocks; indices are 64-bit. FP32 subnormals are kept.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

namespace brannock {

constexpr unsigned kFullWarp = 0xffffffffu;
constexpr int64_t kMaxBlocks = 65535;

}  // namespace brannock

// Numeric constants shared by the attention kernels of the module (dense, paged and decode), so
// that every kernel masks with the same value and takes exponentials with the same factor.
#pragma once

namespace tavrin {

// Score or logit of a key that may not be attended: the float nearest to -1e30, never -infinity,
// so that differences with it stay finite.
constexpr float kMaskedLogit = -1e30f;
// exp(x) is taken as 2^(x * log2(e)) with the hardware base-2 exponential; log2(e) as FP32.
constexpr float kLog2e = 1.44269502f;
// ln(2) as FP32: turns a base-2 logarithm back into a natural one.
constexpr float kLn2 = 0.693147182f;

constexpr unsigned kFullWarpMask = 0xffffffffu;

}  // namespace tavrin

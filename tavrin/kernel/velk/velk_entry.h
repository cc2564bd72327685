// The entry functions of the non-causal attention modules (dravik and skelvin) and what their
// checks share.
#pragma once

#include <ATen/Tensor.h>

#include <cmath>
#include <cstdint>

namespace velk {

// batch * heads is the grid's y extent.
constexpr int64_t kMaxBatchHeads = 65535;

// A softmax scale the kernels take as FP32: finite (NaN fails), positive and at most the largest
// FP32 value.
inline bool scale_is_valid(double scale) {
    return std::isfinite(scale) && scale > 0.0 && scale <= 3.4028234663852886e38;
}

}  // namespace velk

// dravik.forward
at::Tensor velk_flash_attention_forward(at::Tensor q, at::Tensor k, at::Tensor v, double scale, int key_tile,
                                        int query_tile);

// skelvin.forward and skelvin._forward_prevalidated
at::Tensor sparse_forward(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor block_map, at::Tensor block_sizes,
                          double scale);
at::Tensor sparse_forward_prevalidated(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor block_map,
                                       at::Tensor block_sizes, double scale);
at::Tensor sparse_forward_impl(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor block_map, at::Tensor block_sizes,
                               double scale, bool validate_values);

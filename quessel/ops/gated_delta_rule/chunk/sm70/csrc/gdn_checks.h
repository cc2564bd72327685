// Argument checks shared by the entry functions of the module, the launch-error report and the
// element-type mapping. Every check raises the tensor library's check error (Python sees
// RuntimeError) with exactly the message given, so the messages stay literal at the call sites and
// read in the order the checks run.
#pragma once

#include <ATen/Tensor.h>
#include <c10/util/Exception.h>
#include <gpu/runtime.h>

#include <cstdint>

#include "gdn_launch.h"

namespace quessel {

template <typename... MessageParts>
inline void check(bool condition, const MessageParts&... message) {
    if (C10_UNLIKELY(!condition)) {
        TORCH_CHECK(false, message...);
    }
}

// On a CUDA device, contiguous (row-major), of the given rank; in that order.
void validate_tensor(const at::Tensor& t, const char* name, int64_t rank);
// On a CUDA device and of the given rank; strides are the operator's to check.
void validate_cuda_rank(const at::Tensor& t, const char* name, int64_t rank);
// mixed_qkv: on a CUDA device, rank 2, unit column stride, row stride at least the width.
void validate_mixed_qkv_tensor(const at::Tensor& mixed_qkv);
// FP16, BF16 or FP32.
void validate_activation_dtype(const at::Tensor& t, const char* name);
// On the device of the operator's first tensor (type and index).
void validate_same_device(const at::Tensor& t, const at::Tensor& reference, const char* name);

// Raises "<label>: <CUDA error string>" unless `status` is success.
void check_cuda(cudaError_t status, const char* label);

// The element type of a tensor already checked to be FP16, BF16 or FP32.
GdnDtype gdn_dtype_of(const at::Tensor& t);

// A size narrowed to the 32-bit int the kernels take.
inline int narrow_size(int64_t size) { return static_cast<int>(size); }

// Column groups per block: the override of QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK when set and not
// empty, else the tuning table. The tree decode's rule looks at
// QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK first, which alone decides when set and not empty.
// Both variables are read on every call; a value other than 1, 2, 4, 8 raises its own message.
int get_column_groups_per_block(int T, int Hq, int Hv);
int get_ddtree_column_groups_per_block(int T, int Hq, int Hv);

}  // namespace quessel

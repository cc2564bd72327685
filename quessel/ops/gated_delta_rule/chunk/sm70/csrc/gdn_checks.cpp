/*
 * Argument checks for the sm70 gated delta rule operator: each helper tests the device, layout,
 * rank or dtype of one tensor and raises through check with a message that starts with the
 * tensor's name, stopping at the first failed test. check_cuda and refuse_launch raise the same
 * way for a failed runtime status or a refused launch.
 */
#include "gdn_checks.h"

#include <ATen/ATen.h>

namespace quessel {

void validate_tensor(const at::Tensor& t, const char* name, int64_t rank) {
    check(gpu::is_device_tensor(t), name, " must be a CUDA tensor");
    check(t.is_contiguous(), name, " must be contiguous");
    check(t.dim() == rank, name, " has wrong rank");
}

void validate_cuda_rank(const at::Tensor& t, const char* name, int64_t rank) {
    check(gpu::is_device_tensor(t), name, " must be a CUDA tensor");
    check(t.dim() == rank, name, " has wrong rank");
}

// Padded rows pass: a width of 96 in rows of stride 128 gives stride(0) = 128 >= 96 with stride(1)
// = 1.
void validate_mixed_qkv_tensor(const at::Tensor& mixed_qkv) {
    check(gpu::is_device_tensor(mixed_qkv), "mixed_qkv must be a CUDA tensor");
    check(mixed_qkv.dim() == 2, "mixed_qkv has wrong rank");
    check(mixed_qkv.stride(1) == 1, "mixed_qkv must have dense columns");
    check(mixed_qkv.stride(0) >= mixed_qkv.size(1), "mixed_qkv row stride must be >= logical width");
}

void validate_activation_dtype(const at::Tensor& t, const char* name) {
    const at::ScalarType type = t.scalar_type();
    check(type == at::kHalf || type == at::kBFloat16 || type == at::kFloat, name, " must be fp16, bf16, or fp32");
}

void validate_same_device(const at::Tensor& t, const at::Tensor& reference, const char* name) {
    check(t.device().type() == reference.device().type() && t.device().index() == reference.device().index(), name,
          " must be on the same CUDA device as q");
}

void check_cuda(cudaError_t status, const char* label) {
    if (C10_LIKELY(status == cudaSuccess)) return;
    check(false, label, ": ", cudaGetErrorString(status));
}

// Every dtype except half and bfloat16 gives kFloat, so the result means float32 only after
// validate_activation_dtype has passed.
GdnDtype gdn_dtype_of(const at::Tensor& t) {
    switch (t.scalar_type()) {
        case at::kHalf:
            return GdnDtype::kHalf;
        case at::kBFloat16:
            return GdnDtype::kBFloat16;
        default:
            return GdnDtype::kFloat;
    }
}

// __builtin_unreachable assumes that check(false, ...) never returns.
void refuse_launch(const char* message) {
    check(false, message);
    __builtin_unreachable();
}

}  // namespace quessel

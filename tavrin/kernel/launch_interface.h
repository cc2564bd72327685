// What launchers and entry files share, in plain C++ and CUDA-runtime types: a tensor as a
// launcher needs it (data address, sizes, element strides), and how a launcher refuses its
// arguments. Launchers (.cu) need no tensor library; entry files (.cpp) build views of at::Tensor.
#pragma once

#include <cstdint>

// Only the runtime API (cudaStream_t): this header must not bring kernel vocabulary into entry
// files.
#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace tavrin {

// Data address, sizes and element strides of one tensor, as a launcher needs them. Dimensions
// beyond `dim` read as size 0, stride 0.
struct TensorView {
    void* data = nullptr;
    int dim = 0;
    int64_t sizes[4] = {0, 0, 0, 0};
    int64_t strides[4] = {0, 0, 0, 0};

    int64_t size(int i) const { return i < dim ? sizes[i] : 0; }
    int64_t stride(int i) const { return i < dim ? strides[i] : 0; }
};

// Builds a view from any tensor type with data_ptr(), dim(), size(i) and stride(i) (at::Tensor
// in the entry files). Only the first four dimensions are kept.
template <class Tensor>
inline TensorView tensor_view(const Tensor& t) {
    TensorView view;
    view.data = const_cast<void*>(static_cast<const void*>(t.data_ptr()));
    view.dim = static_cast<int>(t.dim()) < 4 ? static_cast<int>(t.dim()) : 4;
    for (int i = 0; i < view.dim; ++i) {
        view.sizes[i] = t.size(i);
        view.strides[i] = t.stride(i);
    }
    return view;
}

// Tokens one row of a paged cache's block table can address, saturated at INT32_MAX; 0 when
// either extent is below 1. The kernels clamp sequence lengths to it.
inline int paged_table_capacity(int64_t block_size, int64_t max_blocks_per_seq) {
    if (block_size < 1 || max_blocks_per_seq < 1) return 0;
    const int64_t capacity = block_size * max_blocks_per_seq;  // both fit in int32: no overflow
    return capacity > INT32_MAX ? INT32_MAX : static_cast<int>(capacity);
}

// A launcher that refuses its arguments before enqueueing anything raises the tensor library's
// check error with exactly this message, the error type of the operators' own checks (Python sees
// RuntimeError).
[[noreturn]] void refuse_launch(const char* message);

}  // namespace tavrin

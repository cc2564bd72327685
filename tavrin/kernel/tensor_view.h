// What a launcher knows of a tensor: data address, sizes and element strides, in plain C++ and
// CUDA-runtime types. Entry files (.cpp, with torch) build the views; launchers (.cu, without
// torch) read them.
#pragma once

#include <cstdint>
#include <stdexcept>

// Only the runtime API (cudaStream_t, cudaError_t): this header must not bring kernel vocabulary
// into entry files.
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

// Raised by a launcher that refuses its arguments before enqueueing anything. Python sees it as
// RuntimeError with exactly the message.
struct LaunchRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tavrin

// The VSA tile layout of skelvin: FP16 [batch, sequence, heads, 128] tensors moved between token
// order and a tiled order of 64-slot tiles around block-sparse attention. `tile` gathers q, k and
// v by a source map into one tiled tensor (out-of-range sources give zero padding); `finish`
// untiles the attention result and adds the per-tile compressed result times a per-token gate.
// Every access is a 16-byte vector (eight halves), one per thread.
#pragma once

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace at {
class Tensor;
}

namespace velk_vsa_layout {

// Entry functions (vsa_layout.cpp). tile returns `out` itself, finish a new tensor.
at::Tensor tile(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor rows, at::Tensor out);
at::Tensor finish(at::Tensor sparse, at::Tensor compressed, at::Tensor gate, at::Tensor rows);
// x is on q's device, FP16, contiguous and 16-byte aligned.
void check_operand(const at::Tensor& x, const at::Tensor& q);

// Launchers (vsa_layout.cu): one thread per 16-byte vector of the output, blocks of 256, grid
// (n + 255) / 256 narrowed to 32 bits, no shared memory. n counts the output's vectors;
// row_vectors = heads * 16 (vectors per token row).
void launch_tile_three(const void* q, const void* k, const void* v, const int32_t* rows, void* out, int64_t n,
                       int64_t tokens, int64_t tiled_tokens, int64_t row_vectors, int64_t batch, cudaStream_t stream);
void launch_gate_untiling(const void* sparse, const void* compressed, const void* gate, const int32_t* rows, void* out,
                          int64_t n, int64_t tokens, int64_t tiled_tokens, int64_t row_vectors, cudaStream_t stream);

}  // namespace velk_vsa_layout

// Checks shared by the paged prefill entry functions beyond the ones each operator states: the
// layouts and extents its kernels rely on to stay inside the tensors. Each entry runs them after
// all of its own checks, so those keep their order; every helper raises the operators' check
// error with a literal message.
#pragma once

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <optional>

#include "checks.h"
#include "kv_cache_dtype.h"

namespace tavrin {
namespace prefill {

// The typed views the kernels take of the index tensors: the framework refuses other dtypes with
// its own error ("expected scalar type Int but found ..."), block_table first.
inline void check_index_dtypes(const at::Tensor& block_table, const at::Tensor& seq_lens) {
    block_table.data_ptr<int>();
    seq_lens.data_ptr<int>();
}

// Both caches [blocks, page, Hkv, D] with the sizes of k_cache (both are addressed with
// k_cache's page size, head count and block count) and the head dimension of q.
inline void check_cache_shapes(const at::Tensor& k_cache, const at::Tensor& v_cache,
                               int64_t head_dim) {
    check(k_cache.dim() == 4 && v_cache.dim() == 4,
          "k_cache and v_cache must have shape [blocks, page, Hkv, D]");
    check(v_cache.sizes() == k_cache.sizes(), "k_cache and v_cache must have the same shape");
    check(k_cache.size(3) == head_dim, "K/V cache head dimension must be D=", head_dim);
}

// block_table [>= B, max_num_blocks] and seq_lens [>= B].
inline void check_index_shapes(const at::Tensor& block_table, const at::Tensor& seq_lens,
                               int64_t batch) {
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(block_table.size(0) >= batch, "block_table batch size must cover q batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q batch size");
}

// The kernels read block_table and seq_lens as dense arrays.
inline void check_index_layout(const at::Tensor& block_table, const at::Tensor& seq_lens) {
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
}

// Every tensor the kernels read on q's device.
inline void check_inputs_on_q_device(const at::Tensor& q, const at::Tensor& k_cache,
                                     const at::Tensor& v_cache, const at::Tensor& block_table,
                                     const at::Tensor& seq_lens) {
    check(k_cache.device() == q.device() && v_cache.device() == q.device() &&
              block_table.device() == q.device() && seq_lens.device() == q.device(),
          "all input tensors must be on the q device");
}

// FP16 cache rows are read in 16-byte pieces: data pointers 16-byte aligned and block strides
// multiples of 8 elements (slot and head strides are the operators' own check). FP8 caches are
// read byte by byte.
inline void check_cache_alignment(const at::Tensor& k_cache, const at::Tensor& v_cache,
                                  int kv_code) {
    if (kv_code != kKvCacheDtypeFp16) return;
    check(data_aligned(k_cache, 16) && data_aligned(v_cache, 16),
          "k_cache and v_cache data must be 16-byte aligned");
    check(k_cache.stride(0) % 8 == 0 && v_cache.stride(0) % 8 == 0,
          "Paged KV strides must be divisible by 8 half elements");
}

// A caller-given out [B, H, M, D] that the kernels write as a dense FP16 array on q's device.
inline void check_given_out(const at::Tensor& out, const at::Tensor& q) {
    check(gpu::is_device_tensor(out) && out.device() == q.device(),
          "out must be a CUDA tensor on the q device");
    check(out.scalar_type() == at::kHalf, "out must be fp16");
    check(out.sizes() == q.sizes(), "out must have shape [B, H, M, D]");
    check(out.is_contiguous(), "out must be contiguous [B, H, M, D]");
}

// All of the above in this order, for the operators whose q is [B, H, M, D] and whose own checks
// cover none of them: q of rank 4, then the helpers above, then the caller's out when given.
inline void check_prefill_kernel_layout(const at::Tensor& q, const at::Tensor& k_cache,
                                        const at::Tensor& v_cache, const at::Tensor& block_table,
                                        const at::Tensor& seq_lens, int kv_code,
                                        const std::optional<at::Tensor>& out) {
    check_index_dtypes(block_table, seq_lens);
    check(q.dim() == 4, "q must have shape [B, H, M, D]");
    check_cache_shapes(k_cache, v_cache, q.size(3));
    check_index_shapes(block_table, seq_lens, q.size(0));
    check_index_layout(block_table, seq_lens);
    check_inputs_on_q_device(q, k_cache, v_cache, block_table, seq_lens);
    check_cache_alignment(k_cache, v_cache, kv_code);
    if (out.has_value()) check_given_out(*out, q);
}

}  // namespace prefill
}  // namespace tavrin

// Checks shared by the paged prefill entry functions beyond the ones each operator states: the
// layouts and extents its kernels rely on to stay inside the tensors. Each entry runs them after
// all of its own checks, so those keep their order; every helper raises the operators' check
// error with a literal message.
#pragma once

#include <ATen/Tensor.h>

#include <cstdint>
#include <optional>

namespace tavrin {
namespace prefill {

// The typed views the kernels take of the index tensors: the framework refuses other dtypes with
// its own error ("expected scalar type Int but found ..."), block_table first.
void check_index_dtypes(const at::Tensor& block_table, const at::Tensor& seq_lens);

// Both caches [blocks, page, Hkv, D] with the sizes of k_cache (both are addressed with
// k_cache's page size, head count and block count) and the head dimension of q.
void check_cache_shapes(const at::Tensor& k_cache, const at::Tensor& v_cache, int64_t head_dim);

// block_table [>= B, max_num_blocks] and seq_lens [>= B].
void check_index_shapes(const at::Tensor& block_table, const at::Tensor& seq_lens, int64_t batch);

// The kernels read block_table and seq_lens as dense arrays.
void check_index_layout(const at::Tensor& block_table, const at::Tensor& seq_lens);

// Every tensor the kernels read on q's device.
void check_inputs_on_q_device(const at::Tensor& q, const at::Tensor& k_cache,
                              const at::Tensor& v_cache, const at::Tensor& block_table,
                              const at::Tensor& seq_lens);

// FP16 cache rows are read in 16-byte pieces: data pointers 16-byte aligned and block strides
// multiples of 8 elements (slot and head strides are the operators' own check). FP8 caches are
// read byte by byte.
void check_cache_alignment(const at::Tensor& k_cache, const at::Tensor& v_cache, int kv_code);

// A caller-given out [B, H, M, D] that the kernels write as a dense FP16 array on q's device.
void check_given_out(const at::Tensor& out, const at::Tensor& q);

// All of the above in this order, for the operators whose q is [B, H, M, D] and whose Part
// checks none of them: q of rank 4, then the helpers above, then the caller's out when given.
void check_prefill_kernel_layout(const at::Tensor& q, const at::Tensor& k_cache,
                                 const at::Tensor& v_cache, const at::Tensor& block_table,
                                 const at::Tensor& seq_lens, int kv_code,
                                 const std::optional<at::Tensor>& out);

}  // namespace prefill
}  // namespace tavrin

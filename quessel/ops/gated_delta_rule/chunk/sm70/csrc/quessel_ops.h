// Entry functions of the quessel module: one free function per Python operator, bound by the
// module's table (quessel_module.cpp). Tensors arrive by reference; optional tensors accept None.
#pragma once

#include <ATen/Tensor.h>

#include <optional>
#include <vector>

// Dense forward over B equal-length sequences; state [B, Hv, K, V]. Returns [output, final_state
// or None].
std::vector<std::optional<at::Tensor>> gdn_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                   const at::Tensor& gate, const at::Tensor& beta,
                                                   const std::optional<at::Tensor>& initial_state, double scale,
                                                   bool return_final_state, bool gate_is_linear);

// Forward over N sequences packed along one token axis (offsets cu_seqlens); state [N, Hv, V, K].
// Returns [output (the caller's when given), final_state or None].
std::vector<std::optional<at::Tensor>> gdn_forward_vlk_varlen(
    const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& gate, const at::Tensor& beta,
    const std::optional<at::Tensor>& initial_state, const at::Tensor& cu_seqlens, double scale,
    bool return_final_state, bool validate_cu_seqlens, bool gate_is_linear, const std::optional<at::Tensor>& output);

// One decode step per token on the pool slot state_indices[t], in place; writes output.
void gdn_decode_mixed_qkv_global_state(const at::Tensor& mixed_qkv, const at::Tensor& a, const at::Tensor& b,
                                       const at::Tensor& A_log, const at::Tensor& dt_bias, const at::Tensor& state,
                                       const at::Tensor& state_indices, const at::Tensor& output, double scale,
                                       bool l2_normalize_qk);

// One decode step per node of each sequence's draft tree, every node continuing its parent's state
// from the pool; writes output and the nodes' slots.
void gdn_decode_mixed_qkv_ddtree_state(const at::Tensor& mixed_qkv, const at::Tensor& a, const at::Tensor& b,
                                       const at::Tensor& A_log, const at::Tensor& dt_bias, const at::Tensor& state,
                                       const at::Tensor& state_indices, const at::Tensor& parent_ids,
                                       const at::Tensor& num_accepted_tokens, const at::Tensor& cu_seqlens,
                                       const at::Tensor& output, double scale, bool l2_normalize_qk);

// The column groups (warps) per block that a launch of T tokens, Hq query heads and Hv value heads
// uses, the general override included.
int resolve_column_groups_per_block(int T, int Hq, int Hv);

// The typed launch steps of the four operators. Each instance is compiled in one file of
// instances/; the dispatch (gdn_dispatch.cu) reaches them through these declarations.
//
//   launch_gdn_forward_kv<TA, TG, TB>             27 instances (activation, gate, beta), each
//                                                 launching one of its six gdn_forward_kernel
//                                                 members (state type x gate_is_linear);
//   launch_gdn_forward_vlk_varlen_kv<TA, TG, TB>  the same for gdn_forward_vlk_varlen_kernel;
//   launch_gdn_decode_mixed_qkv_global_state_kv<TA, TB, TS>  27 (activation, dt_bias, state);
//   launch_gdn_decode_mixed_qkv_ddtree_state_kv<TA, TB, TS>  27.
// Every step refuses K or V other than 128 (refuse_launch) before it enqueues anything, then
// launches without checking the launch.
#pragma once

#include <cstdint>

#include "gdn_launch.h"

namespace quessel {

template <class TA, class TG, class TB>
void launch_gdn_forward_kv(const TA* q, const TA* k, const TA* v, const TG* gate, const TB* beta,
                           const void* initial_state, GdnDtype state_dtype, TA* output, float* final_state, int B,
                           int T, int Hq, int Hv, int K, int V, float scale, bool gate_is_linear, int column_groups,
                           cudaStream_t stream);

template <class TA, class TG, class TB>
void launch_gdn_forward_vlk_varlen_kv(const TA* q, const TA* k, const TA* v, const TG* gate, const TB* beta,
                                      const void* initial_state, GdnDtype state_dtype, const int* cu_seqlens,
                                      TA* output, float* final_state, int N, int T, int Hq, int Hv, int K, int V,
                                      float scale, bool gate_is_linear, int column_groups, cudaStream_t stream);

template <class TA, class TB, class TS>
void launch_gdn_decode_mixed_qkv_global_state_kv(const TA* mixed_qkv, const TA* a, const TA* b, const float* A_log,
                                                 const TB* dt_bias, TS* state, const int* state_indices, TA* output,
                                                 int tokens, int num_slots, int64_t slot_stride, int H, int HV,
                                                 int K, int V, int qkv_row_stride, float scale, bool l2_normalize_qk,
                                                 int column_groups, cudaStream_t stream);

template <class TA, class TB, class TS>
void launch_gdn_decode_mixed_qkv_ddtree_state_kv(const TA* mixed_qkv, const TA* a, const TA* b, const float* A_log,
                                                 const TB* dt_bias, TS* state, const int* state_indices,
                                                 const int* parent_ids, const int* num_accepted_tokens,
                                                 const int* cu_seqlens, TA* output, int N, int C, int tokens,
                                                 int num_slots, int64_t slot_stride, int H, int HV, int K, int V,
                                                 int qkv_row_stride, float scale, bool l2_normalize_qk,
                                                 int column_groups, cudaStream_t stream);

}  // namespace quessel

// Host-side interface of the dense attention kernels: the launchers of the forward pass, the
// QK-score dump and the backward pass, and the dispatch the entry functions call. Plain C++ and
// CUDA-runtime types only: entry files (.cpp, with torch) and launchers (.cu) both include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions guarantee before calling in (the kernels rely on it):
//  * every tensor is dense and contiguous in [B, H, S, D] order (softmax_lse [B, H, Sq], scores
//    [B, H, Sq, Sk]) on the current device; q, k, v (and in the backward pass every FP16 tensor)
//    start on 16-byte boundaries, out on an 8-byte one;
//  * D is a supported head dimension; H is a multiple of Hkv >= 1 (the backward pass: Hkv = H);
//  * sizes are read from the views as 32-bit ints.
// A launch whose grid would be empty (no query rows, no keys where the kernel walks keys, or no
// batch * heads) enqueues nothing and succeeds.
//
// Every launcher returns the status of its launch: the error of raising the kernel's dynamic
// shared memory limit (then nothing is launched and that error is cleared), else the runtime's
// last error read (and cleared) right after the launch. The entry functions raise it.
// ------------------------------------------------------------------------------------------------
#pragma once

#include "launch_interface.h"

namespace tavrin {

// ---- forward ----------------------------------------------------------------------------------

// One launch of flash_attention_forward_kernel<D, LOW_SMEM, WMMA_QK, is_causal>: grid
// (ceil(Sq / BM), 1, B * H), 512 threads, the instance's dynamic shared memory. Writes out
// [B, H, Sq, D] and softmax_lse [B, H, Sq]. Instances: <16|32|64|128, false, false> and
// <256, LOW_SMEM, WMMA_QK> for all four combinations.
template <int D, bool LOW_SMEM, bool WMMA_QK>
cudaError_t launcher_flash_attention_forward_impl(const TensorView& q, const TensorView& k, const TensorView& v,
                                                  const TensorView& out, const TensorView& softmax_lse,
                                                  float softmax_scale, bool is_causal, bool use_scalar_pv,
                                                  int window_size_left, int window_size_right,
                                                  cudaStream_t stream);

// The forward launcher of head dimension D: <D, false, false> up to D = 128; at D = 256 the
// variant the environment selects on this call (TAVRIN_DENSE_D256_WMMA_QK, default on, and
// TAVRIN_DENSE_D256_LOW_SMEM, default off).
template <int D>
cudaError_t launcher_flash_attention_forward(const TensorView& q, const TensorView& k, const TensorView& v,
                                             const TensorView& out, const TensorView& softmax_lse,
                                             float softmax_scale, bool is_causal, bool use_scalar_pv,
                                             int window_size_left, int window_size_right, cudaStream_t stream);

// True for the head dimensions the dense kernels are built for: 16, 32, 64, 128, 256.
bool dense_attention_head_dim_supported(int head_dim);

// The forward launcher of `head_dim` (which must be supported).
cudaError_t dispatch_flash_attention_forward(int head_dim, const TensorView& q, const TensorView& k,
                                             const TensorView& v, const TensorView& out,
                                             const TensorView& softmax_lse, float softmax_scale, bool is_causal,
                                             bool use_scalar_pv, int window_size_left, int window_size_right,
                                             cudaStream_t stream);

// ---- QK-score dump ----------------------------------------------------------------------------

// One launch of flash_attention_qk_scores_kernel<D, is_causal>: grid (ceil(Sq / BM),
// ceil(Sk / BN), B * H), 512 threads. Writes the visible entries of scores [B, H, Sq, Sk] and the
// masked entries of the tiles it does not skip; the caller fills scores with -1e30 first.
template <int D>
cudaError_t launcher_flash_attention_qk_scores(const TensorView& q, const TensorView& k, const TensorView& scores,
                                               float softmax_scale, bool is_causal, cudaStream_t stream);

cudaError_t dispatch_flash_attention_qk_scores(int head_dim, const TensorView& q, const TensorView& k,
                                               const TensorView& scores, float softmax_scale, bool is_causal,
                                               cudaStream_t stream);

// ---- backward ---------------------------------------------------------------------------------

// flash_attention_backward_dq_kernel<D, is_causal>: grid (ceil(Sq / BM), 1, B * H), 512 threads;
// writes dq. flash_attention_backward_dkv_kernel<D, is_causal>: grid (ceil(Sk / BN), 1, B * H);
// writes dk and dv. Both read q, k, v, out, dout and softmax_lse; neither reads what the other
// writes.
template <int D>
cudaError_t launcher_flash_attention_backward_dq(const TensorView& q, const TensorView& k, const TensorView& v,
                                                 const TensorView& out, const TensorView& dout,
                                                 const TensorView& softmax_lse, const TensorView& dq,
                                                 float softmax_scale, bool is_causal, cudaStream_t stream);

template <int D>
cudaError_t launcher_flash_attention_backward_dkv(const TensorView& q, const TensorView& k, const TensorView& v,
                                                  const TensorView& out, const TensorView& dout,
                                                  const TensorView& softmax_lse, const TensorView& dk,
                                                  const TensorView& dv, float softmax_scale, bool is_causal,
                                                  cudaStream_t stream);

// The dq launcher of `head_dim`, then, if it succeeded, the dk/dv launcher; returns the first
// failure.
cudaError_t dispatch_flash_attention_backward(int head_dim, const TensorView& q, const TensorView& k,
                                              const TensorView& v, const TensorView& out, const TensorView& dout,
                                              const TensorView& softmax_lse, const TensorView& dq,
                                              const TensorView& dk, const TensorView& dv, float softmax_scale,
                                              bool is_causal, cudaStream_t stream);

}  // namespace tavrin

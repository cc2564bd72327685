// Dense attention: instance tables of the launchers and the D = 256 forward variant chooser. The
// launcher bodies are in dense_*_launcher.cuh and are instantiated in instances/.
#include <gpu/cuda.h>

#include "dense_attention_launch.h"
#include "env_flags.h"

namespace tavrin {

template <int D>
cudaError_t launcher_flash_attention_forward(const TensorView& q, const TensorView& k, const TensorView& v,
                                             const TensorView& out, const TensorView& softmax_lse,
                                             float softmax_scale, bool is_causal, bool use_scalar_pv,
                                             int window_size_left, int window_size_right, cudaStream_t stream) {
    static_assert(D != 256, "D = 256 has a variant chooser of its own");
    return launcher_flash_attention_forward_impl<D, false, false>(q, k, v, out, softmax_lse, softmax_scale, is_causal,
                                                                  use_scalar_pv, window_size_left, window_size_right,
                                                                  stream);
}

// Both switches are read on every call, tensor cores for Q.K^T first.
template <>
cudaError_t launcher_flash_attention_forward<256>(const TensorView& q, const TensorView& k, const TensorView& v,
                                                  const TensorView& out, const TensorView& softmax_lse,
                                                  float softmax_scale, bool is_causal, bool use_scalar_pv,
                                                  int window_size_left, int window_size_right, cudaStream_t stream) {
    const bool wmma_qk = dense_d256_wmma_qk_enabled_by_env();
    const bool low_smem = dense_d256_low_smem_enabled_by_env();
    using Launcher = cudaError_t (*)(const TensorView&, const TensorView&, const TensorView&, const TensorView&,
                                     const TensorView&, float, bool, bool, int, int, cudaStream_t);
    // Indexed by [low_smem][wmma_qk].
    static constexpr Launcher kVariants[2][2] = {
        {&launcher_flash_attention_forward_impl<256, false, false>, &launcher_flash_attention_forward_impl<256, false, true>},
        {&launcher_flash_attention_forward_impl<256, true, false>, &launcher_flash_attention_forward_impl<256, true, true>},
    };
    return kVariants[low_smem][wmma_qk](q, k, v, out, softmax_lse, softmax_scale, is_causal, use_scalar_pv,
                                        window_size_left, window_size_right, stream);
}

namespace {

using ForwardLauncher = cudaError_t (*)(const TensorView&, const TensorView&, const TensorView&, const TensorView&,
                                        const TensorView&, float, bool, bool, int, int, cudaStream_t);
using QkScoresLauncher = cudaError_t (*)(const TensorView&, const TensorView&, const TensorView&, float, bool,
                                         cudaStream_t);
using BackwardDqLauncher = cudaError_t (*)(const TensorView&, const TensorView&, const TensorView&,
                                           const TensorView&, const TensorView&, const TensorView&,
                                           const TensorView&, float, bool, cudaStream_t);
using BackwardDkvLauncher = cudaError_t (*)(const TensorView&, const TensorView&, const TensorView&,
                                            const TensorView&, const TensorView&, const TensorView&,
                                            const TensorView&, const TensorView&, float, bool, cudaStream_t);

// One row per head dimension: every launcher of that D.
struct DenseLauncherRow {
    int head_dim;
    ForwardLauncher forward;
    QkScoresLauncher qk_scores;
    BackwardDqLauncher backward_dq;
    BackwardDkvLauncher backward_dkv;
};

#define TAVRIN_DENSE_LAUNCHER_ROW(D)                                                                        \
    {D, &launcher_flash_attention_forward<D>, &launcher_flash_attention_qk_scores<D>,                      \
     &launcher_flash_attention_backward_dq<D>, &launcher_flash_attention_backward_dkv<D>}

const DenseLauncherRow kDenseLaunchers[] = {
    TAVRIN_DENSE_LAUNCHER_ROW(16),  TAVRIN_DENSE_LAUNCHER_ROW(32),  TAVRIN_DENSE_LAUNCHER_ROW(64),
    TAVRIN_DENSE_LAUNCHER_ROW(128), TAVRIN_DENSE_LAUNCHER_ROW(256),
};
#undef TAVRIN_DENSE_LAUNCHER_ROW

const DenseLauncherRow* find_row(int head_dim) {
    for (const DenseLauncherRow& row : kDenseLaunchers)
        if (row.head_dim == head_dim) return &row;
    return nullptr;
}

}  // namespace

bool dense_attention_head_dim_supported(int head_dim) { return find_row(head_dim) != nullptr; }

cudaError_t dispatch_flash_attention_forward(int head_dim, const TensorView& q, const TensorView& k,
                                             const TensorView& v, const TensorView& out,
                                             const TensorView& softmax_lse, float softmax_scale, bool is_causal,
                                             bool use_scalar_pv, int window_size_left, int window_size_right,
                                             cudaStream_t stream) {
    const DenseLauncherRow* row = find_row(head_dim);
    if (row == nullptr) return cudaErrorInvalidValue;
    return row->forward(q, k, v, out, softmax_lse, softmax_scale, is_causal, use_scalar_pv, window_size_left,
                        window_size_right, stream);
}

cudaError_t dispatch_flash_attention_qk_scores(int head_dim, const TensorView& q, const TensorView& k,
                                               const TensorView& scores, float softmax_scale, bool is_causal,
                                               cudaStream_t stream) {
    const DenseLauncherRow* row = find_row(head_dim);
    if (row == nullptr) return cudaErrorInvalidValue;
    return row->qk_scores(q, k, scores, softmax_scale, is_causal, stream);
}

cudaError_t dispatch_flash_attention_backward(int head_dim, const TensorView& q, const TensorView& k,
                                              const TensorView& v, const TensorView& out, const TensorView& dout,
                                              const TensorView& softmax_lse, const TensorView& dq,
                                              const TensorView& dk, const TensorView& dv, float softmax_scale,
                                              bool is_causal, cudaStream_t stream) {
    const DenseLauncherRow* row = find_row(head_dim);
    if (row == nullptr) return cudaErrorInvalidValue;
    const cudaError_t dq_status = row->backward_dq(q, k, v, out, dout, softmax_lse, dq, softmax_scale, is_causal, stream);
    if (dq_status != cudaSuccess) return dq_status;
    return row->backward_dkv(q, k, v, out, dout, softmax_lse, dk, dv, softmax_scale, is_causal, stream);
}

}  // namespace tavrin

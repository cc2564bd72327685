// Entry function of dense attention backward: bwd.
//
// The operator's own checks run first, in their fixed order (neutral values of the features the
// kernels do not have, element types, the head-dimension rule, the output types, the Volta gate,
// the supported head dimensions). The kernels address every tensor through its data pointer as a
// dense [B, H, S, D] array with as many key/value heads as query heads, so the checks that keep
// those reads and writes inside the tensors follow; only then are the dq and dk/dv kernels
// enqueued on the current stream of the current device (no device guard), and each launch is
// checked.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <optional>
#include <vector>

#include "checks.h"
#include "dense_attention_launch.h"
#include "fused_mha.h"

namespace {

// The third grid extent of both kernels is batch * heads.
constexpr int64_t kMaxBatchHeads = 65535;

}  // namespace

std::vector<at::Tensor> flash_attention_backward(
    const at::Tensor& dout, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& out,
    const at::Tensor& softmax_lse, std::optional<at::Tensor>& dq, std::optional<at::Tensor>& dk,
    std::optional<at::Tensor>& dv, std::optional<at::Tensor>& alibi_slopes, float p_dropout, float softmax_scale,
    bool is_causal, int window_size_left, int window_size_right, float softcap, bool deterministic,
    std::optional<at::Generator> gen, std::optional<at::Tensor>& rng_state) {
    // Features the kernels do not have, accepted only with their neutral values. A right window
    // of 0 with the causal mask is the causal mask itself.
    check(!alibi_slopes.has_value(), "alibi_slopes not supported");
    check(p_dropout == 0.0f, "dropout not supported");
    check(window_size_left == -1, "window_size_left not supported");
    check(window_size_right == -1 || (window_size_right == 0 && is_causal), "window not supported");
    check(softcap == 0.0f, "softcap not supported");
    check(!deterministic, "deterministic mode not supported");
    check(!gen.has_value(), "Generator not supported");
    check(!rng_state.has_value() || rng_state->numel() == 0, "rng_state not supported");

    check(q.scalar_type() == at::kHalf, "q must be fp16");
    check(k.scalar_type() == at::kHalf, "k must be fp16");
    check(v.scalar_type() == at::kHalf, "v must be fp16");
    check(dout.scalar_type() == at::kHalf, "dout must be fp16");
    check(out.scalar_type() == at::kHalf, "out must be fp16");
    check(softmax_lse.scalar_type() == at::kFloat, "softmax_lse must be fp32");

    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int seqlen_q = static_cast<int>(q.size(2));
    const int head_dim = static_cast<int>(q.size(3));
    // Read here, so a k of fewer than three dimensions is refused at this point.
    const int64_t seqlen_k = k.size(2);
    check(head_dim <= 256 && head_dim % 8 == 0, "D must be even, <=256, multiple of 8");

    at::Tensor dq_out = dq.has_value() ? *dq : at::zeros_like(q);
    at::Tensor dk_out = dk.has_value() ? *dk : at::zeros_like(k);
    at::Tensor dv_out = dv.has_value() ? *dv : at::zeros_like(v);
    check(dq_out.scalar_type() == at::kHalf, "dq must be fp16");
    check(dk_out.scalar_type() == at::kHalf, "dk must be fp16");
    check(dv_out.scalar_type() == at::kHalf, "dv must be fp16");
    at::Tensor softmax_d = at::zeros({batch, num_heads, seqlen_q}, q.options().dtype(at::kFloat));

    const cudaStream_t stream = gpu::current_stream();
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");
    check(tavrin::dense_attention_head_dim_supported(head_dim), "Unsupported D: ", head_dim);

    // Shapes the kernels assume. K and V are read with the head index of Q: grouped-query K/V
    // (fewer heads, which the forward pass accepts) would be read beyond their end.
    check(q.dim() == 4 && k.dim() == 4 && v.dim() == 4 && out.dim() == 4 && dout.dim() == 4,
          "q, k, v, out and dout must have shape [B, H, S, D]");
    check(k.size(1) == num_heads && v.size(1) == num_heads,
          "bwd needs k and v with as many heads as q (grouped-query k/v are not supported)");
    const int64_t key_shape[] = {batch, num_heads, seqlen_k, head_dim};
    check(k.sizes() == at::IntArrayRef(key_shape) && v.sizes() == k.sizes(),
          "k and v must have shape [B, H, Sk, D] with B, H and D of q");
    check(out.sizes() == q.sizes() && dout.sizes() == q.sizes(), "out and dout must have the same shape as q");
    check(softmax_lse.dim() == 3 && softmax_lse.size(0) == batch && softmax_lse.size(1) == num_heads &&
              softmax_lse.size(2) == seqlen_q,
          "softmax_lse must have shape [B, H, Sq]");
    check(dq_out.sizes() == q.sizes(), "dq must have the same shape as q");
    check(dk_out.sizes() == k.sizes(), "dk must have the same shape as k");
    check(dv_out.sizes() == v.sizes(), "dv must have the same shape as v");
    check(static_cast<int64_t>(batch) * num_heads <= kMaxBatchHeads, "batch * num_heads must not exceed 65535");

    // Placement and layout: dense arrays on the current device, FP16 rows moved in 8- and 16-byte
    // vectors.
    const at::Tensor* const tensors[] = {&q, &k, &v, &out, &dout, &softmax_lse, &dq_out, &dk_out, &dv_out};
    bool placed = true;
    bool contiguous = true;
    for (const at::Tensor* t : tensors) {
        placed = placed && on_current_device(*t);
        contiguous = contiguous && t->is_contiguous();
    }
    check(placed, "q, k, v, out, dout, softmax_lse, dq, dk and dv must be on the current CUDA device");
    check(contiguous, "q, k, v, out, dout, softmax_lse, dq, dk and dv must be contiguous");
    bool aligned = true;
    for (const at::Tensor* t : tensors)
        aligned = aligned && (t == &softmax_lse || data_aligned(*t, 16));
    check(aligned, "q, k, v, out, dout, dq, dk and dv data must be 16-byte aligned");

    check_cuda_status(tavrin::dispatch_flash_attention_backward(
        head_dim, tavrin::tensor_view(q), tavrin::tensor_view(k), tavrin::tensor_view(v), tavrin::tensor_view(out),
        tavrin::tensor_view(dout), tavrin::tensor_view(softmax_lse), tavrin::tensor_view(dq_out),
        tavrin::tensor_view(dk_out), tavrin::tensor_view(dv_out), softmax_scale, is_causal, stream));
    return {dq_out, dk_out, dv_out, softmax_d};
}

// Entry functions of dense attention forward: fwd and the QK-score dump qk_scores_fwd.
//
// Each entry checks its arguments in a fixed order (the first failure raises its literal message),
// allocates its results, takes the current stream of the current device (no device guard: the
// tensors are expected on the current device) and makes one call into the launcher dispatch,
// whose launch status it raises. Checks that keep the kernels' dense addressing inside the
// tensors come after the operator's own checks, so those keep their order.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <optional>
#include <vector>

#include "checks.h"
#include "dense_attention_launch.h"
#include "env_flags.h"
#include "fused_mha.h"

namespace {

bool is_supported_head_dim_rule(int head_dim) { return head_dim <= 256 && head_dim % 8 == 0; }

}  // namespace

std::vector<at::Tensor> flash_attention_forward(at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                std::optional<at::Tensor>& out,
                                                std::optional<at::Tensor>& alibi_slopes, float p_dropout,
                                                float softmax_scale, bool is_causal, int window_size_left,
                                                int window_size_right, float softcap, bool return_softmax,
                                                std::optional<at::Generator> gen) {
    // Features this kernel does not have, accepted only with their neutral values. (A NaN compares
    // unequal to 0 and is refused; -0.0 is accepted.)
    check(!alibi_slopes.has_value(), "alibi_slopes not supported");
    check(p_dropout == 0.0f, "dropout not supported");
    check(window_size_left >= -1 && window_size_right >= -1, "window sizes must be >= -1");
    check(softcap == 0.0f, "softcap not supported");
    check(!return_softmax, "return_softmax not supported");
    check(!gen.has_value(), "Generator not supported");

    check(q.scalar_type() == at::kHalf, "q must be fp16");
    check(k.scalar_type() == at::kHalf, "k must be fp16");
    check(v.scalar_type() == at::kHalf, "v must be fp16");
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k) && gpu::is_device_tensor(v),
          "Tensors must be on CUDA");
    check(q.stride(-1) == 1 && k.stride(-1) == 1 && v.stride(-1) == 1, "Last dim must be contiguous");

    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int seqlen_q = static_cast<int>(q.size(2));
    const int head_dim = static_cast<int>(q.size(3));
    check(is_supported_head_dim_rule(head_dim), "D must be even, <=256, multiple of 8");
    const int num_kv_heads = static_cast<int>(k.size(1));
    const int seqlen_k = static_cast<int>(k.size(2));
    check(num_kv_heads >= 1, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_attention_heads must be divisible by num_kv_heads");
    check(k.size(0) == batch && v.size(0) == batch, "K/V batch size must match Q");
    check(v.size(1) == num_kv_heads, "K/V num_heads must match");
    check(v.size(2) == seqlen_k, "K/V sequence length must match");
    check(k.size(3) == head_dim && v.size(3) == head_dim, "K/V head_dim must match Q");

    at::Tensor output = out.has_value() ? *out : at::zeros_like(q);
    check(output.scalar_type() == at::kHalf, "out must be fp16");
    at::Tensor softmax_lse = at::zeros({batch, num_heads, seqlen_q}, q.options().dtype(at::kFloat));
    const cudaStream_t stream = gpu::current_stream();
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");
    const bool use_scalar_pv = dense_scalar_pv_enabled_by_env();
    check(tavrin::dense_attention_head_dim_supported(head_dim), "Unsupported D: ", head_dim);

    // Layouts the kernel relies on: q, k, v and out are addressed as dense [B, H, S, D] arrays on
    // the current device, read in 16-byte and written in 8-byte vectors.
    check(q.dim() == 4 && k.dim() == 4 && v.dim() == 4, "q, k and v must have shape [B, H, S, D]");
    check(output.sizes() == q.sizes(), "out must have the same shape as q");
    check(on_current_device(q) && on_current_device(k) && on_current_device(v) && on_current_device(output),
          "q, k, v and out must be on the current CUDA device");
    check(q.is_contiguous() && k.is_contiguous() && v.is_contiguous(), "q, k and v must be contiguous");
    check(output.is_contiguous(), "out must be contiguous");
    check(data_aligned(q, 16) && data_aligned(k, 16) && data_aligned(v, 16),
          "q, k and v data must be 16-byte aligned");
    check(data_aligned(output, 8), "out data must be 8-byte aligned");

    check_cuda_status(tavrin::dispatch_flash_attention_forward(
        head_dim, tavrin::tensor_view(q), tavrin::tensor_view(k), tavrin::tensor_view(v),
        tavrin::tensor_view(output), tavrin::tensor_view(softmax_lse), softmax_scale, is_causal, use_scalar_pv,
        window_size_left, window_size_right, stream));

    at::Tensor softmax_probs = at::zeros({0}, q.options());
    at::Tensor rng_state = at::zeros({2}, q.options().dtype(at::kLong));
    return {output, softmax_lse, softmax_probs, rng_state};
}

at::Tensor flash_attention_qk_scores(const at::Tensor& q, const at::Tensor& k, float softmax_scale,
                                     bool is_causal) {
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    check(k.scalar_type() == at::kHalf, "k must be fp16");
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k), "Tensors must be on CUDA");
    check(q.stride(-1) == 1 && k.stride(-1) == 1, "Last dim must be contiguous");
    check(q.dim() == 4 && k.dim() == 4, "q/k must have shape [B, H, T, D]");

    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int seqlen_q = static_cast<int>(q.size(2));
    const int head_dim = static_cast<int>(q.size(3));
    const int num_kv_heads = static_cast<int>(k.size(1));
    const int seqlen_k = static_cast<int>(k.size(2));
    check(k.size(0) == batch, "K batch size must match Q");
    check(k.size(3) == head_dim, "K head_dim must match Q");
    check(is_supported_head_dim_rule(head_dim), "D must be even, <=256, multiple of 8");
    check(num_kv_heads >= 1, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_attention_heads must be divisible by num_kv_heads");
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");

    // Every entry the kernel does not write (masked, or in a skipped tile) reads as the masked
    // score, the float nearest to -1e30.
    at::Tensor scores = at::full({batch, num_heads, seqlen_q, seqlen_k}, static_cast<double>(-1e30f),
                                 q.options().dtype(at::kFloat));
    const cudaStream_t stream = gpu::current_stream();
    check(tavrin::dense_attention_head_dim_supported(head_dim), "Unsupported D: ", head_dim);

    // Layouts the kernel relies on: q and k are read as dense arrays on the current device, in
    // 16-byte vectors.
    check(on_current_device(q) && on_current_device(k), "q and k must be on the current CUDA device");
    check(q.is_contiguous() && k.is_contiguous(), "q and k must be contiguous");
    check(data_aligned(q, 16) && data_aligned(k, 16), "q and k data must be 16-byte aligned");

    check_cuda_status(tavrin::dispatch_flash_attention_qk_scores(head_dim, tavrin::tensor_view(q),
                                                                 tavrin::tensor_view(k), tavrin::tensor_view(scores),
                                                                 softmax_scale, is_causal, stream));
    return scores;
}

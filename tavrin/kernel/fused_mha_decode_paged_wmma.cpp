// Entry function of decode_paged_wmma_fwd: one decode step (one query token per sequence) over a
// paged KV cache, run as a causal prefill of one query row through the paged prefill dispatchers
// and their tensor-core kernels. The single row sits at position seq_lens[b] - 1 and so sees every
// key of its sequence.
//
// The operator's own checks run first, in their fixed order; then the layouts the kernels rely on
// are checked before anything is launched, and the launch is checked: a launch the runtime refused
// raises with the CUDA error string.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <optional>
#include <string>

#include "checks.h"
#include "fused_mha.h"
#include "fused_mha_forward_paged_checks.h"
#include "fused_mha_forward_paged_launch.h"
#include "kv_cache_dtype.h"
#include "prefill_kv_cache_dtype.h"

using tavrin::tensor_view;

at::Tensor flash_attention_decode_paged_wmma(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale) {
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = tavrin::prefill::kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code >= 0, "Unsupported kv_cache_dtype: ", kv_cache_dtype);
    if (is_fp8_kv_cache(kv_code)) {
        check(k_cache.scalar_type() == at::kByte, "fp8 k_cache must be stored as uint8");
        check(v_cache.scalar_type() == at::kByte, "fp8 v_cache must be stored as uint8");
        check(k_scale > 0.f && v_scale > 0.f, "fp8 k/v scales must be positive");
    } else {
        check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
        check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
    }
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) &&
              gpu::is_device_tensor(v_cache),
          "Tensors must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be CUDA tensors");
    check(q.dim() == 3, "q must have shape [B, H, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(q.stride(-1) == 1 && k_cache.stride(-1) == 1 && v_cache.stride(-1) == 1,
          "Last dim must be contiguous");
    check(k_cache.stride(1) % 8 == 0 && k_cache.stride(2) % 8 == 0 && v_cache.stride(1) % 8 == 0 &&
              v_cache.stride(2) % 8 == 0,
          "Paged KV strides must be divisible by 8 half elements");

    const int64_t batch = q.size(0);
    const int64_t num_heads = q.size(1);
    const int64_t head_dim = q.size(2);
    const int64_t num_kv_heads = k_cache.size(2);
    check(block_table.size(0) >= batch, "block_table batch size must cover q");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q");
    check(!(head_dim > 256 || head_dim % 8 != 0), "D must be even, <=256, multiple of 8");
    // Refused before the divisibility test divides by it.
    check(num_kv_heads > 0, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads must be divisible by num_kv_heads");

    at::Tensor output = out.has_value() ? *out : at::zeros(q.sizes(), q.options());
    check(gpu::is_device_tensor(output), "out must be on CUDA");
    check(output.scalar_type() == at::kHalf, "out must be fp16");
    check(output.sizes() == q.sizes(), "out must have same shape as q");
    check(output.stride(-1) == 1, "out last dim must be contiguous");

    at::Tensor softmax_lse = at::zeros({batch, num_heads, 1}, q.options().dtype(at::kFloat));
    // No device guard: the caller makes q's device current.
    const cudaStream_t stream = gpu::current_stream();
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");
    const tavrin::PrefillDispatcher launch = tavrin::prefill_paged_dispatcher(head_dim, kv_code);
    check(launch != nullptr, "Unsupported D: ", head_dim);

    // Layouts the kernels rely on to stay inside the tensors: they read the caches with k_cache's
    // sizes, the index tensors as dense INT32 arrays, and write out as a dense [B, H, D] array.
    tavrin::prefill::check_index_dtypes(block_table, seq_lens);
    tavrin::prefill::check_cache_shapes(k_cache, v_cache, head_dim);
    tavrin::prefill::check_index_layout(block_table, seq_lens);
    tavrin::prefill::check_inputs_on_q_device(q, k_cache, v_cache, block_table, seq_lens);
    tavrin::prefill::check_cache_alignment(k_cache, v_cache, kv_code);
    check(output.device() == q.device(), "out must be on the q device");
    check(output.is_contiguous(), "out must be contiguous [B, H, D]");

    // One causal prefill row per (sequence, head): q and out viewed as [B, H, 1, D]. The kernels
    // read q densely, so a strided q is read through a dense copy.
    const at::Tensor q4 = q.contiguous().unsqueeze(2);
    const at::Tensor out4 = output.unsqueeze(2);
    launch(tensor_view(q4), tensor_view(k_cache), tensor_view(v_cache), tensor_view(out4),
           tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale,
           /*is_causal=*/true, k_scale, v_scale, /*window_left=*/-1, /*window_right=*/-1, stream,
           /*bfla_block_mask=*/nullptr, /*bfla_mask_block_n=*/0, 0, 0, 0, 0, 0, 0,
           /*anchor_lens=*/nullptr, 0);
    check_cuda_status(cudaGetLastError());
    return output;
}

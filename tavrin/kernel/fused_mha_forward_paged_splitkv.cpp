// Entry function of split-KV paged prefill, prefill_paged_splitkv_fwd: head dimension 256 over an
// FP16 or E5M2 cache, each sequence's keys split into ranges whose partial softmax results are
// merged per query row. A request that yields a single split runs the ordinary paged prefill.
//
// The operator's own checks run first, in their fixed order; then the layouts the kernels rely on
// (the caller's out included) are checked before anything is launched, and the launches are
// checked: a launch the runtime refused raises with the CUDA error string.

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

at::Tensor flash_attention_prefill_paged_splitkv(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    bool is_causal, int window_left, int window_right, int split_tokens, int max_kv_len) {
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = tavrin::prefill::kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code == kKvCacheDtypeFp16 || kv_code == kKvCacheDtypeFp8E5m2,
          "split-KV paged prefill supports fp16 and fp8_e5m2 KV cache only");
    if (kv_code == kKvCacheDtypeFp8E5m2) {
        check(k_cache.scalar_type() == at::kByte, "fp8_e5m2 split-KV requires uint8 k_cache");
        check(v_cache.scalar_type() == at::kByte, "fp8_e5m2 split-KV requires uint8 v_cache");
        check(k_scale > 0.f && v_scale > 0.f, "fp8_e5m2 split-KV requires positive K/V scales");
    } else {
        check(k_cache.scalar_type() == at::kHalf, "fp16 split-KV requires fp16 k_cache");
        check(v_cache.scalar_type() == at::kHalf, "fp16 split-KV requires fp16 v_cache");
    }
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) &&
              gpu::is_device_tensor(v_cache),
          "Tensors must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be CUDA tensors");
    check(q.stride(-1) == 1 && k_cache.stride(-1) == 1 && v_cache.stride(-1) == 1,
          "Last dim must be contiguous");
    check(k_cache.stride(1) % 8 == 0 && k_cache.stride(2) % 8 == 0 && v_cache.stride(1) % 8 == 0 &&
              v_cache.stride(2) % 8 == 0,
          "Paged KV strides must be divisible by 8 half elements");

    const int64_t batch = q.size(0);
    const int64_t num_heads = q.size(1);
    const int64_t num_queries = q.size(2);
    const int64_t head_dim = q.size(3);
    const int64_t num_kv_heads = k_cache.size(2);
    const int64_t block_size = k_cache.size(1);
    check(head_dim == 256, "split-KV paged prefill supports D=256 only");
    // Refused before the divisibility test divides by it.
    check(num_kv_heads > 0, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads must be divisible by num_kv_heads");
    check(num_queries >= 2, "split-KV paged prefill requires prefill M > 1");
    check(block_size >= 16 && block_size % 16 == 0,
          "split-KV paged prefill requires page block size multiple of 16");
    check(window_left >= -1 && window_right >= -1, "window sizes must be >= -1");

    at::Tensor output = out.has_value() ? *out : at::zeros(q.sizes(), q.options());
    at::Tensor softmax_lse = at::zeros({batch, num_heads, num_queries}, q.options().dtype(at::kFloat));
    // No device guard: the caller makes q's device current.
    const cudaStream_t stream = gpu::current_stream();
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");
    tavrin::prefill::check_prefill_kernel_layout(q, k_cache, v_cache, block_table, seq_lens, kv_code,
                                                 out);

    const tavrin::SplitKvDispatch split =
        tavrin::splitkv_dispatch(tavrin::select_splitkv_variant(kv_code, block_size));
    const tavrin::SplitKvGeometry geometry =
        tavrin::splitkv_geometry(split.tile_keys, split_tokens, max_kv_len);
    // The kernels read q as a dense [B, H, M, D] array: a strided q is read through a dense copy.
    const at::Tensor q_dense = q.contiguous();
    if (geometry.num_splits <= 1) {
        // One split: the ordinary paged prefill, without workspaces.
        tavrin::prefill_paged_dispatcher(head_dim, kv_code)(
            tensor_view(q_dense), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
            tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale,
            is_causal, k_scale, v_scale, window_left, window_right, stream,
            /*bfla_block_mask=*/nullptr, /*bfla_mask_block_n=*/0, 0, 0, 0, 0, 0, 0,
            /*anchor_lens=*/nullptr, 0);
    } else {
        const at::TensorOptions fp32 = q.options().dtype(at::kFloat);
        at::Tensor split_tmp_out = at::empty({batch, num_heads, geometry.num_splits, num_queries, 256}, fp32);
        at::Tensor split_tmp_row_max = at::empty({batch, num_heads, geometry.num_splits, num_queries}, fp32);
        at::Tensor split_tmp_row_sum = at::empty({batch, num_heads, geometry.num_splits, num_queries}, fp32);
        split.launch(tensor_view(q_dense), tensor_view(k_cache), tensor_view(v_cache),
                     tensor_view(output), tensor_view(softmax_lse), tensor_view(split_tmp_out),
                     tensor_view(split_tmp_row_max), tensor_view(split_tmp_row_sum),
                     tensor_view(block_table), tensor_view(seq_lens), softmax_scale, is_causal,
                     k_scale, v_scale, window_left, window_right, split_tokens, max_kv_len, stream);
    }
    check_cuda_status(cudaGetLastError());
    return output;
}

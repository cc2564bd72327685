// Entry function of block-sparse ("BFLA") paged prefill, prefill_paged_bfla_fwd: causal prefill
// with head dimension 256 over an FP16 cache, where an INT32 mask
// [>= B, >= Hkv, query tiles, key tiles] of tiles of n tokens switches off whole blocks of the
// attention matrix. The D = 256 dispatcher's kernel skips every (query tile, key tile) pair whose
// entry, read at the tile pair's first query row and first key, is 0.
//
// The operator's own checks run first, in their fixed order; then the layouts the kernels rely on
// (the caller's out included) and the mask's extents are checked before anything is launched, and
// the launch is checked: a launch the runtime refused raises with the CUDA error string.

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

namespace {

// A mask extent as the kernel compares it (an extent beyond INT32_MAX covers every index).
int mask_extent(int64_t extent) { return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent); }

}  // namespace

at::Tensor flash_attention_prefill_paged_bfla(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    const at::Tensor& bfla_block_mask, int bfla_mask_block_n, float softmax_scale,
    const std::string& kv_cache_dtype, float k_scale, float v_scale, bool is_causal,
    int window_left, int window_right) {
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = tavrin::prefill::kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code == kKvCacheDtypeFp16, "BFLA paged prefill supports fp16 KV cache only");
    check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
    check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) &&
              gpu::is_device_tensor(v_cache),
          "Tensors must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be CUDA tensors");
    check(gpu::is_device_tensor(bfla_block_mask), "bfla_block_mask must be a CUDA tensor");
    check(bfla_block_mask.scalar_type() == at::kInt, "bfla_block_mask must be int32");
    check(bfla_block_mask.dim() == 4, "bfla_block_mask must have shape [B, Hkv, q_tiles, kv_tiles]");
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
    check(head_dim == 256, "BFLA paged prefill supports D=256 only");
    // Refused before the divisibility test divides by it.
    check(num_kv_heads > 0, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads must be divisible by num_kv_heads");
    check(num_queries >= 2, "BFLA paged prefill requires prefill M > 1");
    check(block_size >= 16 && block_size % 16 == 0,
          "BFLA paged prefill requires page block size multiple of 16");
    check(is_causal, "BFLA paged prefill supports causal attention only");
    check((window_left & window_right) == -1, "BFLA paged prefill does not support sliding window");
    check(bfla_mask_block_n >= 1, "bfla_mask_block_n must be positive");
    check(bfla_block_mask.size(0) >= batch, "bfla_block_mask batch dimension must cover q");
    check(bfla_block_mask.size(1) >= num_kv_heads, "bfla_block_mask head dimension must cover KV heads");

    at::Tensor output = out.has_value() ? *out : at::zeros(q.sizes(), q.options());
    at::Tensor softmax_lse = at::zeros({batch, num_heads, num_queries}, q.options().dtype(at::kFloat));
    // No device guard: the caller makes q's device current.
    const cudaStream_t stream = gpu::current_stream();
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");
    tavrin::prefill::check_prefill_kernel_layout(q, k_cache, v_cache, block_table, seq_lens, kv_code,
                                                 out);
    check(bfla_block_mask.device() == q.device(), "bfla_block_mask must be on the q device");
    // Every CTA's first query row has an entry; key tiles past the mask's last column count as
    // skipped in the kernel (the host never reads the sequence lengths).
    check(bfla_block_mask.size(2) > (num_queries - 1) / bfla_mask_block_n,
          "bfla_block_mask query tiles must cover M");

    // The kernels read q as a dense [B, H, M, D] array: a strided q is read through a dense copy.
    const at::Tensor q_dense = q.contiguous();
    tavrin::launcher_flash_attention_forward_paged<256, kKvCacheDtypeFp16>(
        tensor_view(q_dense), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
        tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale,
        /*is_causal=*/true, k_scale, v_scale, window_left, window_right, stream,
        bfla_block_mask.data_ptr<int>(), bfla_mask_block_n, bfla_block_mask.stride(0),
        bfla_block_mask.stride(1), bfla_block_mask.stride(2), bfla_block_mask.stride(3),
        mask_extent(bfla_block_mask.size(2)), mask_extent(bfla_block_mask.size(3)),
        /*anchor_lens=*/nullptr, 0);
    check_cuda_status(cudaGetLastError());
    return output;
}

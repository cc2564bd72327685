// Entry functions of paged prefill that run the paged prefill kernel family through its
// dispatchers: prefill_paged_fwd, the split-KV prefill prefill_paged_splitkv_fwd, the block-sparse
// prefill prefill_paged_bfla_fwd and the single-query decode decode_paged_wmma_fwd.
//
// Each entry checks its arguments in a fixed order (the first failure raises its literal
// message), allocates its outputs, takes the stream and makes one call into the launchers, then
// checks the launch: a launch the runtime refused raises with the CUDA error string instead of
// returning an unwritten output. Checks that keep user-controlled layouts inside the tensors (the
// caller's out included) come after the operator's own checks, so those keep their order. The
// kernels read q as a dense array: a strided q is read through a dense copy.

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

// ---- prefill ------------------------------------------------------------------------------------

at::Tensor flash_attention_prefill_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    bool is_causal, int window_left, int window_right, const std::optional<at::Tensor>& anchor_lens,
    int64_t anchored_window) {
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = tavrin::prefill::kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code >= 0, "Unsupported kv_cache_dtype: ", kv_cache_dtype);
    if (kv_code == kKvCacheDtypeFp16) {
        check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
        check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
    } else {
        check(k_cache.scalar_type() == at::kByte, "fp8 k_cache must be stored as uint8");
        check(v_cache.scalar_type() == at::kByte, "fp8 v_cache must be stored as uint8");
        check(k_scale > 0.f && v_scale > 0.f, "fp8 k/v scales must be positive");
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
    check(!(head_dim > 256 || head_dim % 8 != 0), "D must be even, <=256, multiple of 8");
    // Refused before the divisibility test divides by it.
    check(num_kv_heads > 0, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads must be divisible by num_kv_heads");
    check(window_left >= -1 && window_right >= -1, "window sizes must be >= -1");
    check(static_cast<uint64_t>(anchored_window) <= static_cast<uint64_t>(INT32_MAX),
          "anchored_window must fit in a non-negative int32");
    const bool anchored = anchored_window > 0;
    check(anchored == anchor_lens.has_value(),
          "anchor_lens and a positive anchored_window must be provided together");
    const int* anchor_address = nullptr;
    if (anchored) {
        check_anchor_lens(*anchor_lens, q, batch);
        check(kv_code == kKvCacheDtypeFp16, "anchored decode window requires an fp16 KV cache");
        check(is_causal, "anchored decode window requires causal attention");
        check(window_left == -1 && window_right == -1,
              "anchored decode window cannot be combined with sliding-window attention");
        anchor_address = anchor_lens->data_ptr<int>();
    }

    at::Tensor output = out.has_value() ? *out : at::zeros(q.sizes(), q.options());
    at::Tensor softmax_lse = at::zeros({batch, num_heads, num_queries}, q.options().dtype(at::kFloat));
    // No device guard: the caller makes q's device current.
    const cudaStream_t stream = gpu::current_stream();
    check(current_device_is_volta(), "Kernel supports only Volta GPUs.");
    const tavrin::PrefillDispatcher launch = tavrin::prefill_paged_dispatcher(head_dim, kv_code);
    check(launch != nullptr, "Unsupported D: ", head_dim);
    tavrin::prefill::check_prefill_kernel_layout(q, k_cache, v_cache, block_table, seq_lens, kv_code,
                                                 out);

    // The kernels read q as a dense [B, H, M, D] array: a strided q is read through a dense copy.
    const at::Tensor q_dense = q.contiguous();
    launch(tensor_view(q_dense), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
           tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale,
           is_causal, k_scale, v_scale, window_left, window_right, stream,
           /*bfla_block_mask=*/nullptr, /*bfla_mask_block_n=*/0, 0, 0, 0, 0, 0, 0, anchor_address,
           static_cast<int>(anchored_window));
    check_cuda_status(cudaGetLastError());
    return output;
}

// ---- split-KV prefill: D = 256, the keys of each sequence split into ranges merged per row ------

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

// ---- block-sparse prefill: D = 256, causal, whole key tiles switched off by an INT32 mask -------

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

// ---- single-query decode: one causal prefill row per sequence at its last position --------------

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

// Entry function of the staged XQA decode (decode_paged_xqa_staged_fwd): the job of
// decode_paged_xqa_fwd for one shape (FP16 cache, head dimension 256, six query heads per KV head,
// partitions of 256 tokens), with the partition work split over a QK pass and a PV pass.
//
// The checks run in a fixed order with literal messages, then the device guard, the output and its
// check, then our own checks of the layouts the kernels address without bounds (after every check
// of the operator's own, so those keep their order), the environment, the launcher and a final
// launch check. The dtype string is compared exactly ("auto" or "bfloat16"); the shared parser is
// not used.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "checks.h"
#include "flash_decode_xqa_env.h"
#include "flash_decode_xqa_staged_launch.h"
#include "fused_mha.h"

namespace {

// Whether rows of `dims` leading dimensions of an FP16 tensor start on 16-byte boundaries.
bool rows_aligned_16(const at::Tensor& t, int dims) {
    if (reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 != 0) return false;
    for (int i = 0; i < dims; ++i)
        if (t.size(i) > 1 && t.stride(i) % 8 != 0) return false;
    return true;
}

bool last_dim_unit(const at::Tensor& t) { return t.size(-1) <= 1 || t.stride(-1) == 1; }

}  // namespace

at::Tensor flash_attention_decode_paged_xqa_staged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache, std::optional<at::Tensor>& out,
    const at::Tensor& block_table, const at::Tensor& seq_lens, at::Tensor& tmp_out, at::Tensor& max_logits,
    at::Tensor& exp_sums, at::Tensor& online_rescales, const at::Tensor& active_num_partitions, float softmax_scale,
    int partition_size, int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    int window_left, int window_right) {
    (void)k_scale;  // accepted and ignored: the cache is FP16
    (void)v_scale;
    check(gpu::is_device_tensor(q), "q must be on CUDA");
    check(gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache), "k_cache and v_cache must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be on CUDA");
    check(gpu::is_device_tensor(tmp_out) && gpu::is_device_tensor(max_logits) && gpu::is_device_tensor(exp_sums) &&
              gpu::is_device_tensor(online_rescales),
          "staged XQA workspaces must be on CUDA");
    check(gpu::is_device_tensor(active_num_partitions), "active_num_partitions must be on CUDA");
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    check(k_cache.scalar_type() == at::kHalf && v_cache.scalar_type() == at::kHalf,
          "staged XQA supports fp16 KV cache only");
    check(kv_cache_dtype == "auto" || kv_cache_dtype == "bfloat16", "staged XQA supports fp16 KV cache only");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");
    check(active_num_partitions.scalar_type() == at::kInt, "active_num_partitions must be int32");
    check(window_left == -1 && window_right == -1, "staged XQA does not support sliding-window attention");
    check(q.dim() == 3 && k_cache.dim() == 4 && v_cache.dim() == 4,
          "staged XQA expects q [B,H,D] and paged KV [blocks,T,H,D]");
    check(block_table.dim() == 2 && seq_lens.dim() == 1, "staged XQA block_table/seq_lens rank mismatch");
    check(active_num_partitions.dim() == 1 && active_num_partitions.numel() == 1,
          "active_num_partitions must have shape [1]");
    check(q.stride(-1) == 1 && k_cache.stride(-1) == 1 && v_cache.stride(-1) == 1,
          "staged XQA requires contiguous head dimensions");
    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int head_dim = static_cast<int>(q.size(2));
    check(block_table.size(0) >= batch && seq_lens.size(0) >= batch, "staged XQA metadata batch capacity is too small");
    check(k_cache.sizes() == v_cache.sizes(), "K/V cache shape mismatch");
    check(head_dim == 256 && k_cache.size(3) == 256, "staged XQA supports D=256 only");
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    check(num_kv_heads > 0 && num_heads == 6 * num_kv_heads, "staged XQA supports q_per_kv=6 only");
    check(partition_size == 256, "staged XQA supports p256 only");
    check(launch_num_partitions >= 1, "launch_num_partitions must be positive");
    const int64_t LP = launch_num_partitions;
    check(tmp_out.scalar_type() == at::kHalf && tmp_out.size(0) >= batch && tmp_out.size(1) >= num_heads &&
              tmp_out.size(2) >= LP && tmp_out.size(3) == head_dim,
          "tmp_out shape does not cover staged XQA launch");
    check(max_logits.scalar_type() == at::kFloat && max_logits.size(0) >= batch && max_logits.size(1) >= num_heads &&
              max_logits.size(2) >= LP,
          "max_logits shape does not cover staged XQA launch");
    check(exp_sums.sizes() == max_logits.sizes(), "exp_sums shape mismatch");
    check(online_rescales.scalar_type() == at::kFloat && online_rescales.size(0) >= batch &&
              online_rescales.size(1) >= num_heads && online_rescales.size(2) >= LP,
          "online_rescales shape does not cover staged XQA launch");

    // q's device (or the current one when q's has no index) until the call returns or raises.
    gpu::OptionalDeviceGuard device_guard(q.device());
    if (!out.has_value()) {
        out = at::empty_like(q);
    }
    at::Tensor& output = *out;
    check(gpu::is_device_tensor(output) && output.scalar_type() == at::kHalf && output.sizes() == q.sizes() &&
              output.stride(-1) == 1,
          "staged XQA output must be contiguous fp16 q-shaped CUDA tensor");

    // Layouts the kernels rely on to stay inside the tensors.
    const int block_size = static_cast<int>(k_cache.size(1));
    check(block_size >= 2, "staged XQA needs block_size >= 2: a 128-token chunk must fit its page-id tables, got ",
          block_size);
    const std::initializer_list<const at::Tensor*> tensors = {&output,   &k_cache,        &v_cache,
                                                              &block_table, &seq_lens,    &tmp_out,
                                                              &max_logits,  &exp_sums,    &online_rescales,
                                                              &active_num_partitions};
    for (const at::Tensor* t : tensors)
        check(t->device() == q.device(), "staged XQA tensors must all be on the q device");
    check(block_table.is_contiguous() && seq_lens.is_contiguous(), "staged XQA block_table and seq_lens must be contiguous");
    check(last_dim_unit(tmp_out) && last_dim_unit(max_logits) && last_dim_unit(online_rescales),
          "staged XQA workspaces must have a contiguous last dimension");
    check(exp_sums.strides() == max_logits.strides(), "staged XQA exp_sums must have the same strides as max_logits");
    check(rows_aligned_16(q, 2) && rows_aligned_16(k_cache, 3) && rows_aligned_16(v_cache, 3),
          "staged XQA reads q, k_cache and v_cache rows as 16-byte vectors: their data must be 16-byte aligned and "
          "their strides multiples of 8 elements");
    (void)exp_sums.data_ptr<float>();  // the tensor library's own refusal of another dtype

    const cudaStream_t stream = gpu::current_stream();
    const int d_tile = tavrin::xqa_split_reduce_dim_tile();
    const bool split_reduce = tavrin::xqa_split_reduce_enabled();
    tavrin::launch_flash_attention_decode_paged_xqa_tc_256_staged(
        tavrin::tensor_view(q), tavrin::tensor_view(k_cache), tavrin::tensor_view(v_cache),
        tavrin::tensor_view(output), tavrin::tensor_view(block_table), tavrin::tensor_view(seq_lens),
        tavrin::tensor_view(tmp_out), tavrin::tensor_view(max_logits), tavrin::tensor_view(exp_sums),
        tavrin::tensor_view(online_rescales), tavrin::tensor_view(active_num_partitions), softmax_scale,
        launch_num_partitions, split_reduce, d_tile, stream);
    check_cuda_status(cudaGetLastError());
    return output;
}

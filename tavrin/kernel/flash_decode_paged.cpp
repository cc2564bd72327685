// Entry functions of split-K decode over a paged KV cache: decode_paged_fwd, the decode
// QK-score dump and the two queries of the TP2 E4M3 scalar-fast dispatch counter.
//
// Each entry checks its arguments in a fixed order (the first failure raises its literal
// message), allocates its output, makes q's device current, takes that device's current stream
// and makes one call into the launcher dispatch. Checks that keep user-controlled layouts and
// indices inside the tensors come after all of the operator's own checks (the head dimension's
// included), so those keep their order.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fused_mha.h"
#include "checks.h"
#include "flash_decode_paged_launch.h"
#include "kv_cache_dtype.h"
#include "split_k_workspace.h"

namespace {

bool is_supported_decode_partition_size(int partition_size) {
    return partition_size == 256 || partition_size == 512 || partition_size == 1024;
}

// The key dot product reads each element pair of an FP16 or E5M2 key row with one load, so the
// row start must be aligned to two elements: the data pointer and the block, slot and head
// strides. E4M3 keys are read one code at a time and need no more than element alignment.
void check_key_pair_alignment(const at::Tensor& k_cache, int kv_cache_dtype_code) {
    if (kv_cache_dtype_code != kKvCacheDtypeFp16 && kv_cache_dtype_code != kKvCacheDtypeFp8E5m2) {
        return;
    }
    const auto pair_bytes = static_cast<std::uintptr_t>(2 * k_cache.element_size());
    const auto address = reinterpret_cast<std::uintptr_t>(k_cache.data_ptr());
    check(address % pair_bytes == 0, "k_cache data must be aligned to 2 elements");
    check(k_cache.stride(0) % 2 == 0 && k_cache.stride(1) % 2 == 0 && k_cache.stride(2) % 2 == 0,
          "k_cache block, slot and head strides must be even");
}

}  // namespace

at::Tensor flash_attention_decode_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    at::Tensor& tmp_out, at::Tensor& max_logits, at::Tensor& exp_sums,
    const at::Tensor& active_num_partitions, float softmax_scale, int partition_size,
    int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    int window_left, int window_right, const std::optional<at::Tensor>& anchor_lens,
    int64_t anchored_window) {
    // Placement.
    check(gpu::is_device_tensor(q), "q must be on CUDA");
    check(gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache),
          "k/v cache must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be on CUDA");
    check(gpu::is_device_tensor(tmp_out) && gpu::is_device_tensor(max_logits) &&
              gpu::is_device_tensor(exp_sums),
          "workspace tensors must be on CUDA");
    check(gpu::is_device_tensor(active_num_partitions), "active_num_partitions must be on CUDA");

    // Dtypes.
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code >= 0, "Unsupported kv_cache_dtype: ", kv_cache_dtype);
    if (kv_code == kKvCacheDtypeFp16) {
        check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
        check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
        check(tmp_out.scalar_type() == at::kHalf,
              "tmp_out must be fp16, or fp32 for E4M3 scalar decode");
    } else {
        check(k_cache.scalar_type() == at::kByte, "fp8 k_cache must be stored as uint8");
        check(v_cache.scalar_type() == at::kByte, "fp8 v_cache must be stored as uint8");
        check(k_scale > 0.f && v_scale > 0.f, "fp8 k/v scales must be positive");
        check(tmp_out.scalar_type() == at::kHalf ||
                  (kv_code == kKvCacheDtypeFp8E4m3 && tmp_out.scalar_type() == at::kFloat),
              "tmp_out must be fp16, or fp32 for E4M3 scalar decode");
    }
    check(max_logits.scalar_type() == at::kFloat, "max_logits must be fp32");
    check(exp_sums.scalar_type() == at::kFloat, "exp_sums must be fp32");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");
    check(active_num_partitions.scalar_type() == at::kInt, "active_num_partitions must be int32");

    // Ranks.
    check(q.dim() == 3, "q must have shape [B, H, D]");
    check(k_cache.dim() == 4, "k_cache must have shape [num_blocks, block_size, H_kv, D]");
    check(v_cache.dim() == 4, "v_cache must have shape [num_blocks, block_size, H_kv, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(tmp_out.dim() == 4, "tmp_out must have shape [B_cap, H, P, D]");
    check(max_logits.dim() == 3, "max_logits must have shape [B_cap, H, P]");
    check(exp_sums.dim() == 3, "exp_sums must have shape [B_cap, H, P]");
    check(active_num_partitions.dim() == 1 && active_num_partitions.numel() == 1,
          "active_num_partitions must have shape [1]");

    // Unit stride of the last dimension.
    check(q.stride(2) == 1, "q last dim must be contiguous");
    check(k_cache.stride(3) == 1, "k_cache last dim must be contiguous");
    check(v_cache.stride(3) == 1, "v_cache last dim must be contiguous");
    check(tmp_out.stride(3) == 1, "tmp_out last dim must be contiguous");

    // Sizes.
    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int head_dim = static_cast<int>(q.size(2));
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    check(block_table.size(0) >= batch, "block_table batch size must cover q batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q batch size");
    check(tmp_out.size(0) >= batch, "tmp_out batch size must cover q batch size");
    check(tmp_out.size(1) == num_heads, "tmp_out head dimension mismatch");
    check(tmp_out.size(3) == head_dim, "tmp_out head_dim mismatch");
    check(max_logits.size(0) == tmp_out.size(0) && max_logits.size(1) == tmp_out.size(1) &&
              max_logits.size(2) == tmp_out.size(2),
          "max_logits shape mismatch");
    check(exp_sums.sizes() == max_logits.sizes(), "exp_sums shape mismatch");
    check(num_kv_heads > 0, "num_heads_kv must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads_q must be divisible by num_heads_kv");
    check(k_cache.size(3) == head_dim, "k_cache head_dim mismatch");
    check(v_cache.size(3) == head_dim, "v_cache head_dim mismatch");

    // Scalars.
    check(is_supported_decode_partition_size(partition_size),
          "Unsupported decode partition_size: ", partition_size);
    check(launch_num_partitions > 0 && launch_num_partitions <= tmp_out.size(2),
          "launch_num_partitions must be in (0, tmp_out.size(2)]");
    check(window_left >= -1 && window_right >= -1, "window sizes must be >= -1");
    check(anchored_window >= 0 && anchored_window <= INT32_MAX,
          "anchored_window must fit in a non-negative int32");
    const bool anchored = anchored_window > 0;
    check(anchor_lens.has_value() == anchored,
          "anchor_lens and a positive anchored_window must be provided together");
    if (anchored) {
        check_anchor_lens(*anchor_lens, q, batch);
        check(kv_code == kKvCacheDtypeFp16, "anchored decode window requires an fp16 KV cache");
        check(window_left == -1 && window_right == -1,
              "anchored decode window cannot be combined with sliding-window attention");
    }

    // Output.
    if (!out.has_value()) {
        out = at::empty_like(q);
    }
    at::Tensor& output = *out;
    check(gpu::is_device_tensor(output), "out must be on CUDA");
    check(output.scalar_type() == at::kHalf, "out must be fp16");
    check(output.sizes() == q.sizes(), "out must have same shape as q");
    check(output.stride(2) == 1, "out last dim must be contiguous");

    // Device and stream: the stream is taken once q's device is current, so the kernels are
    // ordered with the work already queued for q.
    gpu::OptionalDeviceGuard device_guard(q.device());
    const cudaStream_t stream = gpu::current_stream();

    check(tavrin::decode_paged_head_dim_supported(head_dim),
          "Unsupported head_dim for paged decode: ", head_dim);

    // Layouts the kernels rely on to stay inside the tensors, after every check of the operator's
    // own, so that those keep their order.
    check(v_cache.sizes() == k_cache.sizes(), "v_cache must have the same shape as k_cache");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    const SplitKWorkspace workspace{tmp_out, max_logits, exp_sums, active_num_partitions};
    check(workspace.max_logits_partitions_contiguous(), "max_logits last dim must be contiguous");
    check(workspace.exp_sums_layout_matches_max_logits(),
          "exp_sums must have the same strides as max_logits");
    check_key_pair_alignment(k_cache, kv_code);

    if (batch == 0 || num_heads == 0) {
        return output;  // nothing to compute, and an empty grid is not a valid launch
    }

    const bool tmp_out_fp32 = tmp_out.scalar_type() == at::kFloat;
    const int* anchor_address = anchored ? anchor_lens->data_ptr<int>() : nullptr;
    const bool launched = tavrin::dispatch_flash_attention_decode_paged(
        head_dim, partition_size, kv_code, tmp_out_fp32, tavrin::tensor_view(q),
        tavrin::tensor_view(k_cache), tavrin::tensor_view(v_cache), tavrin::tensor_view(output),
        tavrin::tensor_view(block_table), tavrin::tensor_view(seq_lens),
        tavrin::tensor_view(tmp_out), tavrin::tensor_view(max_logits),
        tavrin::tensor_view(exp_sums), tavrin::tensor_view(active_num_partitions), softmax_scale,
        launch_num_partitions, k_scale, v_scale, window_left, window_right, stream,
        /*route_param0=*/0, /*route_param1=*/0, /*route_param2=*/0, /*run_reduce=*/true,
        anchor_address, static_cast<int>(anchored_window));
    check(launched, "Unsupported head_dim for paged decode: ", head_dim);
    check_cuda_status(cudaGetLastError());
    return output;
}

at::Tensor flash_attention_decode_qk_scores(const at::Tensor& q, const at::Tensor& k_cache,
                                            const at::Tensor& block_table,
                                            const at::Tensor& seq_lens, float scale,
                                            int partition_size, const std::string& kv_cache_dtype,
                                            float k_scale) {
    check(gpu::is_device_tensor(q), "q must be on CUDA");
    check(gpu::is_device_tensor(k_cache), "k_cache must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be on CUDA");
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code >= 0, "Unsupported kv_cache_dtype: ", kv_cache_dtype);
    if (is_fp8_kv_cache(kv_code)) {
        check(k_cache.scalar_type() == at::kByte, "fp8 k_cache must be stored as uint8");
        check(k_scale > 0.f, "fp8 k scale must be positive");
    } else {
        check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
    }
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");
    check(q.dim() == 3, "q must have shape [B, H, D]");
    check(k_cache.dim() == 4, "k_cache must have shape [num_blocks, block_size, H_kv, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(q.stride(2) == 1, "q last dim must be contiguous");
    check(k_cache.stride(3) == 1, "k_cache last dim must be contiguous");

    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int head_dim = static_cast<int>(q.size(2));
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    check(block_table.size(0) >= batch, "block_table batch size must cover q batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q batch size");
    check(num_kv_heads > 0, "num_heads_kv must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads_q must be divisible by num_heads_kv");
    check(k_cache.size(3) == head_dim, "k_cache head_dim mismatch");
    check(is_supported_decode_partition_size(partition_size),
          "Unsupported decode partition_size: ", partition_size);

    gpu::OptionalDeviceGuard device_guard(q.device());

    // Partitions covering the block table's capacity; the capacity saturates instead of
    // overflowing 32 bits, so a huge table cannot produce a negative partition count.
    const int64_t kv_capacity = tavrin::paged_table_capacity(k_cache.size(1), block_table.size(1));
    const int64_t num_partitions = (partition_size + kv_capacity - 1) / partition_size;
    // The fill value is the float nearest to -1e30, the masked score of every entry the kernel
    // does not write.
    at::Tensor scores =
        at::empty({batch, num_heads, num_partitions, partition_size}, q.options().dtype(at::kFloat));
    scores.fill_(static_cast<double>(-1e30f));

    const cudaStream_t stream = gpu::current_stream();
    check(tavrin::decode_paged_head_dim_supported(head_dim),
          "Unsupported head_dim for paged decode: ", head_dim);

    // Layouts the kernel relies on to stay inside the tensors, after the operator's own checks.
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    check_key_pair_alignment(k_cache, kv_code);

    if (scores.numel() == 0) {
        return scores;  // an empty grid is not a valid launch
    }
    const bool launched = tavrin::dispatch_flash_attention_decode_qk_scores(
        head_dim, partition_size, kv_code, tavrin::tensor_view(q), tavrin::tensor_view(k_cache),
        tavrin::tensor_view(block_table), tavrin::tensor_view(seq_lens),
        tavrin::tensor_view(scores), scale, k_scale, stream);
    check(launched, "Unsupported head_dim for paged decode: ", head_dim);
    check_cuda_status(cudaGetLastError());
    return scores;
}

int64_t flash_attention_tp2_e4m3_scalar_fast_version() {
    return tavrin::flash_attention_tp2_e4m3_scalar_fast_version();
}

int64_t flash_attention_tp2_e4m3_scalar_fast_launch_count() {
    return tavrin::flash_attention_tp2_e4m3_scalar_fast_launch_count();
}

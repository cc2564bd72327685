// Entry function of decode_turboquant_paged_fwd: single-token decode over a paged cache whose
// slots hold TurboQuant codes (centroid-indexed keys with a norm, scaled and offset values).
//
// It checks its arguments in a fixed order (the first failure raises its literal message),
// allocates the output, makes q_rot's device current, takes that device's current stream and
// makes one call into the launcher dispatch, which enqueues the partition and the reduce kernel.
// Checks that keep user-controlled layouts inside the tensors come after all of the operator's
// own checks (the head dimension's included), so those keep their order.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <optional>

#include "fused_mha.h"
#include "checks.h"
#include "flash_decode_turboquant_launch.h"
#include "split_k_workspace.h"

namespace {

bool is_supported_turboquant_partition_size(int partition_size) {
    return partition_size == 256 || partition_size == 512 || partition_size == 1024;
}

bool is_supported_code_width(int bits) { return bits == 3 || bits == 4; }

// Whether the block table's token capacity fits the workspace's partitions: max_num_blocks *
// block_size <= partition_size * P. Sizes of empty tensors may be huge, so the products are
// formed in 128 bits and never overflow.
bool workspace_covers_block_table(int64_t max_num_blocks, int64_t block_size, int partition_size,
                                  int64_t num_partitions) {
    const __int128 capacity = static_cast<__int128>(max_num_blocks) * block_size;
    const __int128 partitions = static_cast<__int128>(partition_size) * num_partitions;
    return capacity <= partitions;
}

}  // namespace

at::Tensor flash_attention_turboquant_decode_paged(
    const at::Tensor& q_rot, const at::Tensor& kv_cache, std::optional<at::Tensor>& out,
    const at::Tensor& block_table, const at::Tensor& seq_lens, at::Tensor& tmp_out,
    at::Tensor& max_logits, at::Tensor& exp_sums, const at::Tensor& centroids, float softmax_scale,
    int partition_size, int mse_bits, int value_bits, bool renormalize_keys) {
    // Placement.
    check(gpu::is_device_tensor(q_rot), "q_rot must be on CUDA");
    check(gpu::is_device_tensor(kv_cache), "kv_cache must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be on CUDA");
    check(gpu::is_device_tensor(tmp_out) && gpu::is_device_tensor(max_logits) &&
              gpu::is_device_tensor(exp_sums),
          "workspace tensors must be on CUDA");
    check(gpu::is_device_tensor(centroids), "centroids must be on CUDA");

    // Dtypes.
    check(q_rot.scalar_type() == at::kFloat, "q_rot must be fp32");
    check(kv_cache.scalar_type() == at::kByte, "TurboQuant kv_cache must be stored as uint8");
    check(centroids.scalar_type() == at::kFloat, "centroids must be fp32");
    check(tmp_out.scalar_type() == at::kFloat, "tmp_out must be fp32");
    check(max_logits.scalar_type() == at::kFloat, "max_logits must be fp32");
    check(exp_sums.scalar_type() == at::kFloat, "exp_sums must be fp32");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");

    // Ranks.
    check(q_rot.dim() == 3, "q_rot must have shape [B, H, D]");
    check(kv_cache.dim() == 4, "kv_cache must have shape [num_blocks, block_size, H_kv, slot]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(tmp_out.dim() == 4, "tmp_out must have shape [B_cap, H, P, D]");
    check(max_logits.dim() == 3, "max_logits must have shape [B_cap, H, P]");
    check(exp_sums.dim() == 3, "exp_sums must have shape [B_cap, H, P]");

    // Unit stride of the last dimension.
    check(q_rot.stride(2) == 1, "q_rot last dim must be contiguous");
    check(kv_cache.stride(3) == 1, "kv_cache last dim must be contiguous");
    check(tmp_out.stride(3) == 1, "tmp_out last dim must be contiguous");

    // Sizes.
    const int batch = static_cast<int>(q_rot.size(0));
    const int num_heads = static_cast<int>(q_rot.size(1));
    const int head_dim = static_cast<int>(q_rot.size(2));
    const int num_kv_heads = static_cast<int>(kv_cache.size(2));
    check(block_table.size(0) >= batch, "block_table batch size must cover q_rot batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q_rot batch size");
    check(tmp_out.size(0) >= batch, "tmp_out batch size must cover q_rot batch size");
    check(tmp_out.size(1) == num_heads, "tmp_out head dimension mismatch");
    check(tmp_out.size(3) == head_dim, "tmp_out head_dim mismatch");
    check(max_logits.size(0) == tmp_out.size(0) && max_logits.size(1) == tmp_out.size(1) &&
              max_logits.size(2) == tmp_out.size(2),
          "max_logits shape mismatch");
    check(exp_sums.sizes() == max_logits.sizes(), "exp_sums shape mismatch");
    // Before the division of the next check and of the kernels' head mapping.
    check(num_kv_heads > 0, "num_heads_kv must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads_q must be divisible by num_heads_kv");

    // Scalars.
    check(is_supported_turboquant_partition_size(partition_size),
          "Unsupported decode partition_size: ", partition_size);
    check(workspace_covers_block_table(block_table.size(1), kv_cache.size(1), partition_size,
                                       tmp_out.size(2)),
          "TurboQuant decode workspace cannot cover block_table capacity");
    check(is_supported_code_width(mse_bits),
          "TurboQuant Tavrin decode currently supports 3/4-bit MSE keys");
    check(is_supported_code_width(value_bits),
          "TurboQuant Tavrin decode currently supports 3/4-bit values");
    check(centroids.numel() >= (int64_t{1} << mse_bits), "centroids tensor is too small for mse_bits");

    // Output.
    if (!out.has_value()) {
        out = at::empty({batch, num_heads, head_dim}, q_rot.options().dtype(at::kHalf));
    }
    at::Tensor& output = *out;
    check(gpu::is_device_tensor(output), "out must be on CUDA");
    check(output.scalar_type() == at::kHalf, "out must be fp16");
    check(output.dim() == 3, "out must have shape [B, H, D]");
    check(output.sizes() == q_rot.sizes(), "out must have same shape as q_rot");
    check(output.stride(2) == 1, "out last dim must be contiguous");

    // Device and stream: the stream is taken once q_rot's device is current, so the kernels are
    // ordered with the work already queued for q_rot.
    gpu::OptionalDeviceGuard device_guard(q_rot.device());
    const cudaStream_t stream = gpu::current_stream();

    check(tavrin::turboquant_decode_head_dim_supported(head_dim),
          "Unsupported head_dim for TurboQuant paged decode: ", head_dim);

    // Layouts the kernels rely on to stay inside the tensors, after every check of the operator's
    // own, so that those keep their order.
    const at::Device device = q_rot.device();
    check(kv_cache.device() == device && block_table.device() == device &&
              seq_lens.device() == device && tmp_out.device() == device &&
              max_logits.device() == device && exp_sums.device() == device &&
              centroids.device() == device && output.device() == device,
          "all tensors must be on the q_rot device");
    check(tmp_out.size(2) > 0, "tmp_out must have at least one partition");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    check(centroids.is_contiguous(), "centroids must be contiguous");
    const at::Tensor no_partition_count;  // TurboQuant decode takes none
    const SplitKWorkspace workspace{tmp_out, max_logits, exp_sums, no_partition_count};
    check(workspace.max_logits_partitions_contiguous(), "max_logits last dim must be contiguous");
    check(workspace.exp_sums_layout_matches_max_logits(),
          "exp_sums must have the same strides as max_logits");
    const int slot_bytes = tavrin::turboquant_slot_bytes(head_dim, mse_bits, value_bits);
    check(kv_cache.size(3) >= slot_bytes, "kv_cache slot must hold at least ", slot_bytes,
          " bytes for this head_dim, mse_bits and value_bits");

    if (batch == 0 || num_heads == 0) {
        return output;  // nothing to compute, and an empty grid is not a valid launch
    }

    const bool launched = tavrin::dispatch_flash_attention_turboquant_decode_paged(
        head_dim, partition_size, mse_bits, value_bits, renormalize_keys,
        tavrin::tensor_view(q_rot), tavrin::tensor_view(kv_cache), tavrin::tensor_view(output),
        tavrin::tensor_view(block_table), tavrin::tensor_view(seq_lens),
        tavrin::tensor_view(tmp_out), tavrin::tensor_view(max_logits),
        tavrin::tensor_view(exp_sums), tavrin::tensor_view(centroids), softmax_scale, stream);
    check(launched, "Unsupported head_dim for TurboQuant paged decode: ", head_dim);
    check_cuda_status(cudaGetLastError());
    return output;
}

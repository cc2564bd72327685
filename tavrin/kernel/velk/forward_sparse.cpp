// skelvin's block-sparse attention: each 64-slot query tile of each (batch, head) attends to the
// key tiles its row of the boolean block map selects, the first block_sizes[t] slots of tile t
// holding tokens. The entry checks, optionally validates the map and the tile sizes on the device
// data (three read-backs), compacts the map into key-tile lists and runs the block-sparse kernel.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <limits>

#include "checks.h"
#include "velk_entry.h"
#include "velk_launch.h"

namespace {

constexpr int64_t kHeadDim = 128;
// Tokens per query and key tile: the sequence length must be a multiple of it, and each entry of
// block_sizes may be at most this many.
constexpr int64_t kTileTokens = 64;

// Requires x to be contiguous, but not q; q's contiguity is checked on its own. Matching sizes
// also makes k.size(1) equal to tokens.
bool shares_layout_with(const at::Tensor& x, const at::Tensor& q) {
    return x.device() == q.device() && x.sizes() == q.sizes() && x.scalar_type() == q.scalar_type() &&
           x.is_contiguous();
}

// The operand itself, or a fresh copy when its data does not start on a 16-byte boundary.
at::Tensor aligned(const at::Tensor& t) { return data_aligned(t, 16) ? t : t.clone(); }

}  // namespace

// Ends with two launches on one stream, packing then attention, after the shape, layout and scale
// checks and the optional value checks.
at::Tensor sparse_forward_impl(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor block_map, at::Tensor block_sizes,
                               double scale, bool validate_values) {
    check(gpu::is_device_tensor(q) && q.dim() == 4 && q.scalar_type() == at::kHalf && q.is_contiguous() &&
              q.size(0) > 0 && q.size(1) > 0 && q.size(1) % kTileTokens == 0 && q.size(2) > 0 &&
              q.size(3) == kHeadDim,
          "SM70 sparse attention requires contiguous FP16 [B,64*N,H,128]");
    check(shares_layout_with(k, q), "SM70 sparse Q/K/V must share shape, device, dtype and layout");
    check(shares_layout_with(v, q), "SM70 sparse Q/K/V must share shape, device, dtype and layout");
    check(!q.requires_grad() && !k.requires_grad() && !v.requires_grad(), "SM70 sparse attention is inference-only");
    check(velk::scale_is_valid(scale), "SM70 sparse attention scale must be finite and positive");

    const int64_t batch = q.size(0);
    const int64_t tokens = q.size(1);
    const int64_t heads = q.size(2);
    // For example, 256 tokens give 4 tiles per (batch, head), so block_map is [B,H,4,4] and
    // block_sizes has 4 entries.
    const int64_t blocks = tokens / kTileTokens;
    const int64_t batch_heads = batch * heads;
    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    // blocks * batch_heads is the number of packed map rows, which is also the pack kernel's grid,
    // so it must fit in int32.
    check(batch_heads <= velk::kMaxBatchHeads && tokens <= kInt32Max && blocks * batch_heads <= kInt32Max,
          "SM70 sparse attention shape exceeds index limits");
    check(block_map.device() == q.device() && block_map.dim() == 4 && block_map.scalar_type() == at::kBool &&
              block_map.is_contiguous() && block_map.sizes() == at::IntArrayRef({batch, heads, blocks, blocks}),
          "SM70 sparse attention block map must be bool [B,H,N,N]");
    // Holds one size per tile index, shared by every batch and head.
    check(block_sizes.device() == q.device() && block_sizes.dim() == 1 && block_sizes.size(0) == blocks &&
              block_sizes.is_contiguous() && block_sizes.scalar_type() == at::kInt,
          "SM70 sparse attention block sizes must be int32 [N]");

    gpu::OptionalDeviceGuard guard(q.device());
    // The guard must come first so that the capability query reads q's device.
    check(current_device_is_volta(), "SM70 sparse attention requires SM70");

    // When false, the caller must guarantee that the sizes lie in [1,64] and that each map row
    // selects at least one key tile; nothing else checks this.
    if (validate_values) {
        // Each read-back waits for the current stream.
        check(block_sizes.min().item<int>() > 0 && block_sizes.max().item<int>() <= kTileTokens,
              "SM70 sparse attention block sizes must be in [1,64]");
        // any(-1) reduces each row of N key flags to one flag, giving [B,H,N]; all() then requires
        // every query tile to have one.
        check(block_map.any(-1).all().item<bool>(),
              "SM70 sparse attention requires a selected key for every query block");
    }

    // Only alignment can still differ here, because contiguity was already checked.
    q = aligned(q);
    k = aligned(k);
    v = aligned(v);
    const int64_t map_rows = blocks * batch_heads;
    // These are int32 on q's device because they take block_sizes' options. The pack kernel writes
    // only the first counts[r] entries of row r, and the rest stay uninitialised.
    at::Tensor indices = at::empty({map_rows, blocks}, block_sizes.options());
    at::Tensor counts = at::empty({map_rows}, block_sizes.options());
    at::Tensor output = at::zeros_like(q);

    // Packing and attention share this stream, so the attention kernel reads the lists only after
    // packing has written them.
    const cudaStream_t stream = gpu::current_stream();
    velk::launch_pack_block_map(block_map.data_ptr<bool>(), indices.data_ptr<int32_t>(), counts.data_ptr<int32_t>(),
                                static_cast<int32_t>(blocks), static_cast<int32_t>(map_rows), stream);
    velk::AttentionOperands operands = velk::attention_operands(
        q.data_ptr(), k.data_ptr(), v.data_ptr(), output.data_ptr(), static_cast<int32_t>(tokens),
        static_cast<int32_t>(k.size(1)), static_cast<int32_t>(heads), static_cast<int32_t>(batch_heads),
        static_cast<float>(scale));
    // attention_operands leaves these null and 0; the sparse kernel needs them all.
    operands.block_indices = indices.data_ptr<int32_t>();
    operands.block_counts = counts.data_ptr<int32_t>();
    operands.block_sizes = block_sizes.data_ptr<int32_t>();
    operands.blocks = static_cast<int32_t>(blocks);
    velk::launch_sparse_attention(operands, stream);
    check_cuda_status(cudaGetLastError());
    return output;
}

// Runs all the device value checks, each of which waits for the stream.
at::Tensor sparse_forward(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor block_map, at::Tensor block_sizes,
                          double scale) {
    return sparse_forward_impl(std::move(q), std::move(k), std::move(v), std::move(block_map), std::move(block_sizes),
                               scale, true);
}

// Skips the device read-backs, so the map and sizes must already meet the value rules.
at::Tensor sparse_forward_prevalidated(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor block_map,
                                       at::Tensor block_sizes, double scale) {
    return sparse_forward_impl(std::move(q), std::move(k), std::move(v), std::move(block_map), std::move(block_sizes),
                               scale, false);
}

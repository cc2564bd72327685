// Entry functions of the VSA tile layout. Both check shapes, placement and alignment (not the
// compute capability, gradients or the values of the maps: out-of-range map entries give zero
// rows in the kernels) and enqueue one kernel on the current stream.

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <gpu/runtime.h>

#include <cstdint>

#include "checks.h"
#include "vsa_layout.h"

namespace velk_vsa_layout {

namespace {

// The only head dimension accepted: one head of one token is 128 halves, which is 256 bytes or 16
// vectors.
constexpr int64_t kHeadDim = 128;
// Tiled sequences are whole tiles of 64 slots, and compressed has one row per tile, so 256 tiled
// tokens give 4 compressed rows.
constexpr int64_t kTileTokens = 64;
// Eight FP16 values make one 16-byte vector, so element counts divided by 8 are the vector counts
// the launchers take; with 24 heads a token row is 24 * 128 / 8 = 384 vectors.
constexpr int64_t kHalvesPerVector = 8;

// A map passes only if it is on the same device as `on`, holds int32 and is one contiguous
// dimension, so the kernel can index it as a flat int32 array.
bool is_int32_vector(const at::Tensor& rows, const at::Tensor& on) {
    return rows.device() == on.device() && rows.scalar_type() == at::kInt && rows.dim() == 1 && rows.is_contiguous();
}

}  // namespace

void check_operand(const at::Tensor& x, const at::Tensor& q) {
    check(x.device() == q.device() && x.scalar_type() == at::kHalf && x.is_contiguous() && data_aligned(x, 16),
          "Velk layout input must be aligned contiguous FP16 on one device");
}

at::Tensor tile(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor rows, at::Tensor out) {
    check(gpu::is_device_tensor(q) && q.dim() == 4 && q.size(3) == kHeadDim && q.size(0) > 0 && q.size(1) > 0 &&
              q.size(2) > 0,
          "Velk layout requires nonempty CUDA BSHD with D128");
    check_operand(q, q);
    check_operand(k, q);
    check_operand(v, q);
    check_operand(out, q);
    check(k.sizes() == q.sizes() && v.sizes() == q.sizes(), "QKV shapes differ");
    const int64_t tiled_tokens = rows.numel();
    // There is one map entry per tiled slot, so the map length sets tiled_tokens; an empty map, or
    // one whose length is not a multiple of 64, is refused.
    check(is_int32_vector(rows, q) && tiled_tokens > 0 && tiled_tokens % kTileTokens == 0,
          "Velk source map must be contiguous int32 tile rows");
    const int64_t batch = q.size(0);
    const int64_t heads = q.size(2);
    check(out.dim() == 5 && out.sizes() == at::IntArrayRef({3, batch, tiled_tokens, heads, kHeadDim}),
          "Velk tiled output shape mismatch");
    // The same kernel writes out while it reads rows, q, k and v, so any memory out shares with
    // one of them is refused.
    at::assert_no_overlap(out, rows);
    at::assert_no_overlap(out, q);
    at::assert_no_overlap(out, k);
    at::assert_no_overlap(out, v);

    gpu::OptionalDeviceGuard guard(q.device());
    // n counts out's vectors: batch 1, 128 tiled tokens and 2 heads give 3 * 1 * 128 * 2 * 128 / 8
    // = 12288; q.size(1) is passed as the source token count.
    launch_tile_three(q.data_ptr(), k.data_ptr(), v.data_ptr(), rows.data_ptr<int32_t>(), out.data_ptr(),
                      out.numel() / kHalvesPerVector, q.size(1), tiled_tokens, heads * kHeadDim / kHalvesPerVector,
                      batch, gpu::current_stream());
    // Only launch errors are caught here; a fault inside the running kernel shows up at a later
    // synchronisation.
    check_cuda_status(cudaGetLastError());
    return out;
}

at::Tensor finish(at::Tensor sparse, at::Tensor compressed, at::Tensor gate, at::Tensor rows) {
    check(gpu::is_device_tensor(sparse) && sparse.dim() == 4 && sparse.size(3) == kHeadDim && sparse.size(0) > 0 &&
              sparse.size(1) > 0 && sparse.size(1) % kTileTokens == 0 && sparse.size(2) > 0,
          "Velk sparse output requires nonempty CUDA tile geometry");
    check_operand(sparse, sparse);
    check_operand(compressed, sparse);
    check_operand(gate, sparse);
    const int64_t batch = sparse.size(0);
    const int64_t tiled_tokens = sparse.size(1);
    const int64_t heads = sparse.size(2);
    check(gate.dim() == 4 && gate.size(1) > 0 && gate.size(0) == batch && gate.size(2) == heads &&
              gate.size(3) == kHeadDim,
          "Velk gate geometry mismatch");
    const int64_t tokens = gate.size(1);
    check(compressed.dim() == 4 &&
              compressed.sizes() == at::IntArrayRef({batch, tiled_tokens / kTileTokens, heads, kHeadDim}),
          "Velk compressed geometry mismatch");
    check(is_int32_vector(rows, sparse) && rows.numel() == tokens, "Velk untiling map mismatch");

    gpu::OptionalDeviceGuard guard(sparse.device());
    // The result takes gate's shape, type and device: [batch, tokens, heads, 128].
    at::Tensor result = at::empty_like(gate);
    launch_gate_untiling(sparse.data_ptr(), compressed.data_ptr(), gate.data_ptr(), rows.data_ptr<int32_t>(),
                         result.data_ptr(), result.numel() / kHalvesPerVector, tokens, tiled_tokens,
                         heads * kHeadDim / kHalvesPerVector, gpu::current_stream());
    check_cuda_status(cudaGetLastError());
    return result;
}

}  // namespace velk_vsa_layout

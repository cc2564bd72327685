// Dense QK-score dump: one block of 512 threads writes softmax_scale * q.k for a BM x BN tile of
// (query row, key) pairs of one (batch, head) into the FP32 result [B, H, Sq, Sk], with -1e30
// where the causal mask hides the key. The tiles are the dense forward kernel's, so the dump shows
// the scores that kernel's softmax starts from: tensor cores for D <= 128, and at D = 256 one FP32
// fused multiply-add chain per element over d = 0 .. 255 in increasing order, as the forward
// kernel's CUDA-core variant computes it.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "dense_attention_common.cuh"
#include "dense_forward_kernel.cuh"

namespace tavrin {

template <int D>
struct DenseQkScoresTraits {
    // The forward kernel's tiles: <D, false, false> up to D = 128, <256, false, *> at D = 256.
    using ForwardTraits = DenseForwardTraits<D, false, false>;
    static constexpr int kHeadDim = D;
    static constexpr int kThreads = 512;
    static constexpr int kWarps = kThreads / 32;
    static constexpr int kBlockM = ForwardTraits::kBlockM;
    static constexpr int kBlockN = ForwardTraits::kBlockN;
    static constexpr bool kTensorCore = D != 256;
    static constexpr int kSharedBytes = ForwardTraits::kSharedBytes;
    static constexpr int kTileStride = ForwardTraits::kTileStride;
    static constexpr int kScoreStride = ForwardTraits::kScoreStride;
    // A warp computes the 16 x 16 blocks 2w and 2w + 1 of the tile (row-major block order).
    static constexpr int kBlocksPerWarp = 2;

    // Staging layout, byte offsets: Q tile, K tile, scores.
    static constexpr int kQOffset = 0;
    static constexpr int kKOffset = kQOffset + kBlockM * kTileStride * 2;
    static constexpr int kScoreOffset = kKOffset + kBlockN * kTileStride * 2;
    static constexpr int kLayoutBytes = kScoreOffset + kBlockM * kScoreStride * 4;

    static_assert(kLayoutBytes <= kSharedBytes && kLayoutBytes % 16 == 0, "the staging fits the launch");
    static_assert(kKOffset % 16 == 0 && kScoreOffset % 16 == 0, "16-byte aligned regions");
    static_assert(!kTensorCore || (kBlockM / 16) * (kBlockN / 16) <= kBlocksPerWarp * kWarps,
                  "two 16 x 16 blocks per warp cover the tile");
};

template <int D, bool IS_CAUSAL>
__global__ void __launch_bounds__(512, 2) flash_attention_qk_scores_kernel(
    const __half* __restrict__ q, const __half* __restrict__ k, float* __restrict__ scores, int B, int H,
    int Hkv, int Sq, int Sk, float softmax_scale) {
    using Traits = DenseQkScoresTraits<D>;
    static_assert(Traits::kThreads == 512, "the launch bounds above");
    constexpr int kThreads = Traits::kThreads;
    constexpr int kBlockM = Traits::kBlockM;
    constexpr int kBlockN = Traits::kBlockN;
    constexpr int kTileStride = Traits::kTileStride;
    constexpr int kScoreStride = Traits::kScoreStride;
    const int tid = static_cast<int>(threadIdx.x);

    const int64_t slice = blockIdx.z;
    if (slice >= static_cast<int64_t>(B) * H) return;
    const int head = static_cast<int>(slice % H);
    const int batch = static_cast<int>(slice / H);
    const int kv_head = head / (H / Hkv);
    const int q0 = static_cast<int>(blockIdx.x) * kBlockM;
    const int kv0 = static_cast<int>(blockIdx.y) * kBlockN;
    if (kv0 >= Sk || q0 >= Sq) return;
    const int rows = min(kBlockM, Sq - q0);
    const int cols = min(kBlockN, Sk - kv0);
    const int64_t causal_offset = Sk > Sq ? static_cast<int64_t>(Sk) - Sq : 0;
    // Key kv0 + c is hidden from query row q0 + r when it lies beyond the row's aligned position.
    auto hidden = [&](int r, int c) {
        return IS_CAUSAL && static_cast<int64_t>(kv0) + c > static_cast<int64_t>(q0) + r + causal_offset;
    };
    // A tile wholly beyond the last key its last row may see keeps the host's -1e30 fill.
    if (IS_CAUSAL && hidden(rows - 1, 0)) return;

    unsigned char* const shared_base = gpu::dynamic_shared<unsigned char>();
    __half* const q_tile = reinterpret_cast<__half*>(shared_base + Traits::kQOffset);
    __half* const k_tile = reinterpret_cast<__half*>(shared_base + Traits::kKOffset);
    float* const tile_scores = reinterpret_cast<float*>(shared_base + Traits::kScoreOffset);

    zero_shared<kThreads>(shared_base, Traits::kLayoutBytes);
    __syncthreads();
    copy_rows_to_shared<D, kThreads>(q_tile, kTileStride, q + dense_row_offset(slice, Sq, q0, D), rows, rows);
    const int64_t kv_slice = static_cast<int64_t>(batch) * Hkv + kv_head;
    copy_rows_to_shared<D, kThreads>(k_tile, kTileStride, k + dense_row_offset(kv_slice, Sk, kv0, D), cols, cols);
    __syncthreads();

    if constexpr (Traits::kTensorCore) {
        constexpr int kColumnBlocks = kBlockN / 16;
        constexpr int kBlocks = kBlockM / 16 * kColumnBlocks;
        const int warp = tid / 32;
        for (int block = Traits::kBlocksPerWarp * warp;
             block < Traits::kBlocksPerWarp * (warp + 1) && block < kBlocks; ++block) {
            const int row0 = block / kColumnBlocks * 16;
            const int col0 = block % kColumnBlocks * 16;
            if (row0 >= rows || col0 >= cols) continue;
            AccumulatorTile tile;
            warp_tile_dot_rows<D>(tile, q_tile + row0 * kTileStride, kTileStride, k_tile + col0 * kTileStride,
                                  kTileStride);
#pragma unroll
            for (int i = 0; i < tile.num_elements; ++i) tile.x[i] *= softmax_scale;
            wmma::store_matrix_sync(tile_scores + row0 * kScoreStride + col0, tile, kScoreStride,
                                    wmma::mem_row_major);
        }
    } else {
        for (int index = tid; index < rows * cols; index += kThreads) {
            const int r = index / cols;
            const int c = index % cols;
            if (hidden(r, c)) continue;  // written as -1e30 below, without the dot product
            const __half* q_row = q_tile + r * kTileStride;
            const __half* k_row = k_tile + c * kTileStride;
            float dot = 0.0f;
            for (int d = 0; d < D; ++d) dot = fmaf(__half2float(q_row[d]), __half2float(k_row[d]), dot);
            tile_scores[r * kScoreStride + c] = dot * softmax_scale;
        }
    }
    __syncthreads();

    // Consecutive threads write consecutive columns of a row.
    float* const score_rows = scores + (slice * Sq + q0) * static_cast<int64_t>(Sk) + kv0;
    for (int index = tid; index < rows * cols; index += kThreads) {
        const int r = index / cols;
        const int c = index % cols;
        score_rows[static_cast<int64_t>(r) * Sk + c] = hidden(r, c) ? kMaskedLogit : tile_scores[r * kScoreStride + c];
    }
}

}  // namespace tavrin

// Host-side interface of the non-causal attention kernels: the launchers that the dravik and
// skelvin entry functions call, in plain C++ and CUDA-runtime types (entry files see no kernel
// code, launchers no tensor library).
//
// What the entry functions guarantee before calling in: q, k, v and the output are contiguous
// FP16 [batch, sequence, heads, 128] arrays on the current device whose data start on 16-byte
// boundaries; the shape fits the kernels' index limits (heads * batch <= 65,535, sequences and
// the grid within int32).
#pragma once

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif

namespace velk {

// One launch of the FMHA kernel template: the operands, the shape and the softmax scale, and for
// the block-sparse kernel the compacted key-tile lists (null and 0 for dense attention).
struct AttentionOperands {
    const void* q;
    const void* k;
    const void* v;
    void* output;
    int32_t queries;
    int32_t keys;
    int32_t heads;
    int32_t batch_heads;  // batch * heads: grid y
    float scale;
    const int32_t* block_indices;
    const int32_t* block_counts;
    const int32_t* block_sizes;
    int32_t blocks;
};

// The operands of a launch without key-tile lists (the block-sparse caller adds them).
inline AttentionOperands attention_operands(const void* q, const void* k, const void* v, void* output,
                                            int32_t queries, int32_t keys, int32_t heads, int32_t batch_heads,
                                            float scale) {
    AttentionOperands operands{};
    operands.q = q;
    operands.k = k;
    operands.v = v;
    operands.output = output;
    operands.queries = queries;
    operands.keys = keys;
    operands.heads = heads;
    operands.batch_heads = batch_heads;
    operands.scale = scale;
    return operands;
}

// dravik: velk_tavrin_d128<Queries, Keys, Fixed> on `stream`, grid (ceil(queries / Queries),
// batch_heads), Queries / 16 warps, the instance's dynamic shared memory. First the instance's
// function attributes, set on every call, the carveout first: the preferred shared-memory
// carveout of 100 for 128-key tiles, the maximum dynamic shared memory for 128-query tiles. A
// failing attribute call's error is returned and nothing is launched; otherwise cudaSuccess, the
// launch's own error left for the caller to read. Fixed instances exist for 128-key tiles only
// and take the shape 12,323 tokens x 14 heads as compile-time constants.
template <int Queries, int Keys, bool Fixed>
cudaError_t launch_velk_tavrin_d128(const AttentionOperands& operands, cudaStream_t stream);

// The fixed shape of the Fixed instances.
constexpr int kFixedTokens = 12323;
constexpr int kFixedHeads = 14;

// skelvin: pack_block_map over `rows` = N * B * H rows of the [B, H, N, N] bool block map (grid
// `rows`, one warp each): row r's selected key tiles in ascending order into indices[r, :] and
// their count into counts[r].
void launch_pack_block_map(const bool* block_map, int32_t* indices, int32_t* counts, int32_t blocks, int32_t rows,
                           cudaStream_t stream);

// skelvin: sparse_attention, the block-sparse 64 x 64 instance, grid (blocks, batch_heads), 128
// threads, 26,112 bytes of dynamic shared memory (no attribute needed).
void launch_sparse_attention(const AttentionOperands& operands, cudaStream_t stream);

}  // namespace velk

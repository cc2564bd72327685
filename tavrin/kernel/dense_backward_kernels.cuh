// Dense FlashAttention-2 backward: the dq kernel (one block per tile of BM query rows, walking the
// keys) and the dk/dv kernel (one block per tile of BN keys, walking the queries). Both recompute
// the probabilities from the forward pass's log-sum-exp and the row term D_i = dout_i . out_i
// themselves, so the pass needs no scratch memory beyond its outputs:
//
//   S_ij  = softmax_scale * q_i . k_j             (-1e30 where masked)
//   P_ij  = 2^((S_ij - lse_i) * log2 e) when S_ij - lse_i >= -80 (or is NaN), else exactly 0
//   dP_ij = dout_i . v_j
//   dS_ij = P_ij * (dP_ij - D_i) * softmax_scale
//   dq_i = sum_j dS_ij k_j,  dk_j = sum_i dS_ij q_i,  dv_j = sum_i P_ij dout_i
//
// Every matrix product runs on the tensor cores with FP16 operands and FP32 accumulation; P (in
// the dk/dv kernel) and dS are rounded to FP16 before they enter a product, and dq, dk, dv stay in
// FP32 in shared memory across all tiles until they are written once, rounded to FP16.
//
// Causal rule of both kernels: key j is visible to query row i exactly when j <= i (the first query
// row is aligned with the first key, whatever Sq and Sk are). K and V have as many heads as Q.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "dense_attention_common.cuh"

namespace tavrin {

// P as the kernels recompute it; a NaN difference passes through to the exponential.
__device__ __forceinline__ float backward_probability(float score, float lse) {
    const float shifted = score - lse;
    return shifted < -80.0f ? 0.0f : gpu::ex2_approx(shifted * kLog2e);
}

// D_i = sum_d dout[i, d] * out[i, d] for rows [0, rows) of a tile, and lse_i, into shared memory.
// Groups of GROUP consecutive threads serve one row at a time; each member sums the products of
// its pieces of four elements with fused multiply-adds (dout from the shared tile, out read from
// global memory eight bytes at a time), and the group adds the partial sums by shuffles. Rows of
// the tile beyond `rows` keep the zeros of the shared-memory clear.
template <int D, int THREADS, int GROUP, int TILE_ROWS>
__device__ __forceinline__ void backward_row_terms(const __half* dout_tile, int stride, const __half* out_rows,
                                                   const float* lse_rows, int rows, float* row_delta,
                                                   float* row_lse) {
    constexpr int kGroups = THREADS / GROUP;
    constexpr int kPieces = D / 4;
    constexpr int kPiecesPerMember = (kPieces + GROUP - 1) / GROUP;
    // Two pieces in flight at a time keeps the 512-thread kernels within 64 registers. (Only the
    // device compiler reads the unroll pragma.)
    [[maybe_unused]] constexpr int kPieceUnroll = kPiecesPerMember < 2 ? 1 : 2;
    const int member = static_cast<int>(threadIdx.x) % GROUP;
    // The trip count is the same for every thread, so every lane reaches every shuffle.
    for (int base = 0; base < TILE_ROWS; base += kGroups) {
        const int row = base + static_cast<int>(threadIdx.x) / GROUP;
        const bool row_valid = row < rows;
        float partial = 0.0f;
        if (row_valid) {
#pragma unroll kPieceUnroll
            for (int i = 0; i < kPiecesPerMember; ++i) {
                const int piece = member + i * GROUP;
                if (kPieces % GROUP != 0 && piece >= kPieces) break;
                const __half* dout_piece = dout_tile + row * stride + piece * 4;
                const HalfQuad out_piece =
                    *reinterpret_cast<const HalfQuad*>(out_rows + static_cast<int64_t>(row) * D + piece * 4);
                partial = fmaf(__half2float(dout_piece[0]), __low2float(out_piece.low), partial);
                partial = fmaf(__half2float(dout_piece[1]), __high2float(out_piece.low), partial);
                partial = fmaf(__half2float(dout_piece[2]), __low2float(out_piece.high), partial);
                partial = fmaf(__half2float(dout_piece[3]), __high2float(out_piece.high), partial);
            }
        }
        partial = group_sum<GROUP>(partial);
        if (row_valid && member == 0) {
            row_delta[row] = partial;
            row_lse[row] = lse_rows[row];
        }
    }
}

// 16 x 16 tiles of A . B^T over the head dimension, for the score (S) and dP products: A is the
// query-side tile (rows of q or dout), B^T the key-side tile (rows of k or v), the result of tile
// (row0, col0) goes to `result` (FP32, row-major) multiplied by `factor`. Tiles whose first row
// or first key lies beyond the valid ones are not computed.
template <int D, int WARPS, int TILE_ROWS, int TILE_COLS>
__device__ __forceinline__ void backward_row_products(const __half* a_rows, int a_stride, const __half* b_rows,
                                                      int b_stride, float* result, int result_stride,
                                                      int rows, int cols, float factor) {
    constexpr int kColumnBlocks = TILE_COLS / 16;
    constexpr int kBlocks = TILE_ROWS / 16 * kColumnBlocks;
    const int warp = static_cast<int>(threadIdx.x) / 32;
    for (int block = warp; block < kBlocks; block += WARPS) {
        const int row0 = block / kColumnBlocks * 16;
        const int col0 = block % kColumnBlocks * 16;
        if (row0 >= rows || col0 >= cols) continue;
        AccumulatorTile tile;
        warp_tile_dot_rows<D>(tile, a_rows + row0 * a_stride, a_stride, b_rows + col0 * b_stride, b_stride);
#pragma unroll
        for (int i = 0; i < tile.num_elements; ++i) tile.x[i] *= factor;
        wmma::store_matrix_sync(result + row0 * result_stride + col0, tile, result_stride, wmma::mem_row_major);
    }
}

// acc (ACC_ROWS x D, FP32 in shared memory) += A . B over `depth` (rounded up to 16) for every
// 16 x 16 tile of acc whose first row lies below `acc_rows`; each tile belongs to one warp, which
// multiplies from zero in registers and then adds into shared memory.
template <int D, int WARPS, int ACC_ROWS, bool A_COLUMN_MAJOR>
__device__ __forceinline__ void backward_accumulate(float* acc, int acc_stride, const __half* a, int lda,
                                                    const __half* b, int ldb, int acc_rows, int depth) {
    constexpr int kColumnBlocks = D / 16;
    constexpr int kBlocks = ACC_ROWS / 16 * kColumnBlocks;
    const int warp = static_cast<int>(threadIdx.x) / 32;
    const int steps = (depth + 15) / 16;
    for (int block = warp; block < kBlocks; block += WARPS) {
        const int row0 = block / kColumnBlocks * 16;
        const int col0 = block % kColumnBlocks * 16;
        if (row0 >= acc_rows) continue;
        AccumulatorTile tile;
        wmma::fill_fragment(tile, 0.0f);
        const __half* a_tile = A_COLUMN_MAJOR ? a + row0 : a + row0 * lda;
        warp_tile_accumulate<A_COLUMN_MAJOR>(tile, a_tile, lda, b + col0, ldb, steps);
        add_tile_to_shared(acc + row0 * acc_stride + col0, acc_stride, tile);
    }
}

// Rounds rows [0, rows) of an FP32 accumulator (stride apart) to FP16 and writes them to a dense
// [*, D] array, four values per store.
template <int D, int THREADS>
__device__ __forceinline__ void write_accumulator_rows(__half* dst, const float* acc, int stride, int rows) {
    constexpr int kQuadsPerRow = D / 4;
    for (int index = static_cast<int>(threadIdx.x); index < rows * kQuadsPerRow; index += THREADS) {
        const int row = index / kQuadsPerRow;
        const int d = index % kQuadsPerRow * 4;
        store_accumulator_quad(dst + static_cast<int64_t>(row) * D + d, acc + row * stride + d, 1.0f);
    }
}

// ---- dq ---------------------------------------------------------------------------------------

template <int D>
struct DenseBackwardDqTraits {
    static_assert(D == 16 || D == 32 || D == 64 || D == 128 || D == 256, "head dimensions 16 to 256");
    static constexpr int kHeadDim = D;
    static constexpr int kThreads = 512;
    static constexpr int kWarps = kThreads / 32;
    static constexpr int kBlockM = D == 16 ? 16 : D == 32 ? 32 : D == 64 ? 64 : 32;       // query rows
    static constexpr int kKeysPerStep = D == 16 ? 256 : D == 32 ? 128 : D == 64 ? 80 : D == 128 ? 112 : 32;
    static constexpr int kRowPad = D == 16 ? 24 : 8;
    static constexpr int kTileStride = D + kRowPad;             // FP16 tiles and the FP32 dq rows
    static constexpr int kScoreStride = kKeysPerStep + kRowPad;  // FP32 S and dP rows; dS rows (FP16)
    static constexpr int kRowGroup = kThreads / kBlockM;        // threads per row of the row term
    static constexpr int kElementsPerThread = kBlockM * kKeysPerStep / kThreads;
    static constexpr int kSharedBytes = D == 16 ? 61568 : D == 32 ? 55552 : D == 64 ? 93952 : D == 128 ? 96256 : 94976;

    // Layout, byte offsets, in this order: key/value buffer (V, then K of the same keys), dout
    // tile, q tile, S, dP (then dS over it), D_i, lse_i, dq accumulator.
    static constexpr int kKvOffset = 0;
    static constexpr int kDoutOffset = kKvOffset + kKeysPerStep * kTileStride * 2;
    static constexpr int kQOffset = kDoutOffset + kBlockM * kTileStride * 2;
    static constexpr int kScoreOffset = kQOffset + kBlockM * kTileStride * 2;
    static constexpr int kDpOffset = kScoreOffset + kBlockM * kScoreStride * 4;
    static constexpr int kDeltaOffset = kDpOffset + kBlockM * kScoreStride * 4;
    static constexpr int kLseOffset = kDeltaOffset + kBlockM * 4;
    static constexpr int kAccOffset = kLseOffset + kBlockM * 4;
    static constexpr int kLayoutBytes = kAccOffset + kBlockM * kTileStride * 4;

    static_assert(kLayoutBytes == kSharedBytes, "the regions fill the launch's shared memory exactly");
    static_assert(kDoutOffset % 16 == 0 && kQOffset % 16 == 0 && kScoreOffset % 16 == 0 && kDpOffset % 16 == 0 &&
                      kAccOffset % 16 == 0,
                  "16-byte aligned regions");
    static_assert((kScoreStride * 2) % 16 == 0 && (kTileStride * 2) % 16 == 0, "tensor-core leading dimensions");
    static_assert(kKeysPerStep % 16 == 0 && kBlockM % 16 == 0, "whole 16 x 16 tiles");
    static_assert(kElementsPerThread * kRowGroup == kKeysPerStep, "the elementwise pass divides every row evenly");
    static_assert(kRowGroup * kBlockM == kThreads && kRowGroup <= 32, "one row per group of lanes");
};

template <int D, bool IS_CAUSAL>
__global__ void __launch_bounds__(512, 2) flash_attention_backward_dq_kernel(
    const __half* __restrict__ q, const __half* __restrict__ k, const __half* __restrict__ v,
    const __half* __restrict__ out, const __half* __restrict__ dout, const float* __restrict__ softmax_lse,
    __half* __restrict__ dq, int B, int H, int Sq, int Sk, float softmax_scale) {
    using Traits = DenseBackwardDqTraits<D>;
    static_assert(Traits::kThreads == 512, "the launch bounds above");
    constexpr int kThreads = Traits::kThreads;
    constexpr int kBlockM = Traits::kBlockM;
    constexpr int kKeys = Traits::kKeysPerStep;
    constexpr int kTileStride = Traits::kTileStride;
    constexpr int kScoreStride = Traits::kScoreStride;
    const int tid = static_cast<int>(threadIdx.x);

    const int64_t slice = blockIdx.z;
    const int q0 = static_cast<int>(blockIdx.x) * kBlockM;
    if (slice >= static_cast<int64_t>(B) * H || q0 >= Sq) return;
    const int rows = min(kBlockM, Sq - q0);

    unsigned char* const base = gpu::dynamic_shared<unsigned char>();
    __half* const kv_tile = reinterpret_cast<__half*>(base + Traits::kKvOffset);
    __half* const dout_tile = reinterpret_cast<__half*>(base + Traits::kDoutOffset);
    __half* const q_tile = reinterpret_cast<__half*>(base + Traits::kQOffset);
    float* const scores = reinterpret_cast<float*>(base + Traits::kScoreOffset);
    float* const dp = reinterpret_cast<float*>(base + Traits::kDpOffset);
    __half* const ds = reinterpret_cast<__half*>(base + Traits::kDpOffset);  // over dP, same elements per row
    float* const row_delta = reinterpret_cast<float*>(base + Traits::kDeltaOffset);
    float* const row_lse = reinterpret_cast<float*>(base + Traits::kLseOffset);
    float* const acc = reinterpret_cast<float*>(base + Traits::kAccOffset);

    const int64_t row_offset = dense_row_offset(slice, Sq, q0, D);
    const __half* const k_rows = k + dense_row_offset(slice, Sk, 0, D);
    const __half* const v_rows = v + dense_row_offset(slice, Sk, 0, D);

    // The clear starts the dq accumulator, the row terms and the padding at zero.
    zero_shared<kThreads>(base, Traits::kSharedBytes);
    __syncthreads();
    copy_rows_to_shared<D, kThreads>(q_tile, kTileStride, q + row_offset, rows, kBlockM);
    copy_rows_to_shared<D, kThreads>(dout_tile, kTileStride, dout + row_offset, rows, kBlockM);
    __syncthreads();
    backward_row_terms<D, kThreads, Traits::kRowGroup, kBlockM>(dout_tile, kTileStride, out + row_offset,
                                                                 softmax_lse + slice * Sq + q0, rows, row_delta,
                                                                 row_lse);
    __syncthreads();

    // Causal: no key beyond the block's last query row is visible.
    int num_steps = tile_count(Sk, kKeys);
    if (IS_CAUSAL) num_steps = min(num_steps, tile_count(static_cast<int64_t>(q0) + rows, kKeys));
    for (int step = 0; step < num_steps; ++step) {
        const int k0 = step * kKeys;
        const int keys = min(kKeys, Sk - k0);

        copy_rows_to_shared<D, kThreads>(kv_tile, kTileStride, v_rows + static_cast<int64_t>(k0) * D, keys, kKeys);
        __syncthreads();
        backward_row_products<D, Traits::kWarps, kBlockM, kKeys>(dout_tile, kTileStride, kv_tile, kTileStride, dp,
                                                                 kScoreStride, rows, keys, 1.0f);
        __syncthreads();
        copy_rows_to_shared<D, kThreads>(kv_tile, kTileStride, k_rows + static_cast<int64_t>(k0) * D, keys, kKeys);
        __syncthreads();
        backward_row_products<D, Traits::kWarps, kBlockM, kKeys>(q_tile, kTileStride, kv_tile, kTileStride, scores,
                                                                 kScoreStride, rows, keys, softmax_scale);
        __syncthreads();

        // dS = (dP - D_i) * (P * softmax_scale) for every column of the valid rows (zero beyond
        // the valid keys and in the rows beyond `rows`). The group of kRowGroup threads of a row
        // takes its columns in a stride; the values stay in registers until every FP32 value is
        // read, since dS is stored over dP.
        {
            constexpr int kGroup = Traits::kRowGroup;
            const int row = tid / kGroup;
            const int member = tid % kGroup;
            // Columns [0, keys_valid) hold valid keys, [0, keys_visible) the keys the row sees.
            const int keys_valid = row < rows ? keys : 0;
            const int keys_visible = IS_CAUSAL ? min(keys_valid, max(q0 + row - k0 + 1, 0)) : keys_valid;
            const float lse = row_lse[row];
            const float delta = row_delta[row];
            const float* const score_row = scores + row * kScoreStride;
            const float* const dp_row = dp + row * kScoreStride;
            __half ds_values[Traits::kElementsPerThread];
#pragma unroll
            for (int x = 0; x < Traits::kElementsPerThread; ++x) {
                const int c = member + x * kGroup;
                const float score = c < keys_visible ? score_row[c] : kMaskedLogit;
                const float dp_value = c < keys_valid ? dp_row[c] : 0.0f;
                const float p = backward_probability(score, lse);
                ds_values[x] = __float2half_rn(c < keys_valid ? (dp_value - delta) * (p * softmax_scale) : 0.0f);
            }
            __syncthreads();
            __half* const ds_row = ds + row * kScoreStride;
#pragma unroll
            for (int x = 0; x < Traits::kElementsPerThread; ++x) ds_row[member + x * kGroup] = ds_values[x];
        }
        __syncthreads();

        backward_accumulate<D, Traits::kWarps, kBlockM, false>(acc, kTileStride, ds, kScoreStride, kv_tile,
                                                               kTileStride, rows, keys);
        // dq += dS.K reads the key buffer, which the next step overwrites.
        __syncthreads();
    }

    write_accumulator_rows<D, kThreads>(dq + row_offset, acc, kTileStride, rows);
}

// ---- dk, dv -----------------------------------------------------------------------------------

template <int D>
struct DenseBackwardDkvTraits {
    static_assert(D == 16 || D == 32 || D == 64 || D == 128 || D == 256, "head dimensions 16 to 256");
    static constexpr int kHeadDim = D;
    static constexpr int kThreads = D == 16 ? 448 : D == 32 ? 384 : D == 64 ? 256 : D == 128 ? 384 : 512;
    static constexpr int kWarps = kThreads / 32;
    // 512-thread instances are held to 64 registers, as the other 512-thread kernels.
    static constexpr int kMinBlocksPerSm = kThreads == 512 ? 2 : 1;
    static constexpr int kBlockN = D <= 64 ? 32 : 16;  // keys per block
    static constexpr int kQueriesPerStep = D == 16 ? 224 : D == 32 ? 192 : D == 64 ? 128 : D == 128 ? 144 : 64;
    static constexpr int kTileStride = D + 8;           // FP16 tiles and FP32 dk, dv rows
    static constexpr int kScoreStride = kBlockN + 8;    // FP32 S and dP rows
    static constexpr int kProbStride = kBlockN;         // P and dS (FP16), stored densely
    static constexpr int kRowGroup = 8;                 // threads per row of the row term
    static constexpr int kElementsPerThread = kQueriesPerStep * kBlockN / kThreads;
    static constexpr int kSharedBytes = D == 16 ? 93440 : D == 32 ? 93696 : D == 64 ? 88064 : D == 128 ? 94080 : 97280;

    // Layout, byte offsets, in this order: k tile, v tile, query buffer (q, then dout, then q
    // again), S (then P over it), dP (then dS over it), D_i, lse_i, dk and dv accumulators.
    static constexpr int kKOffset = 0;
    static constexpr int kVOffset = kKOffset + kBlockN * kTileStride * 2;
    static constexpr int kQueryOffset = kVOffset + kBlockN * kTileStride * 2;
    static constexpr int kScoreOffset = kQueryOffset + kQueriesPerStep * kTileStride * 2;
    static constexpr int kDpOffset = kScoreOffset + kQueriesPerStep * kScoreStride * 4;
    static constexpr int kDeltaOffset = kDpOffset + kQueriesPerStep * kScoreStride * 4;
    static constexpr int kLseOffset = kDeltaOffset + kQueriesPerStep * 4;
    static constexpr int kDkOffset = kLseOffset + kQueriesPerStep * 4;
    static constexpr int kDvOffset = kDkOffset + kBlockN * kTileStride * 4;
    static constexpr int kLayoutBytes = kDvOffset + kBlockN * kTileStride * 4;

    static_assert(kLayoutBytes == kSharedBytes, "the regions fill the launch's shared memory exactly");
    static_assert(kVOffset % 16 == 0 && kQueryOffset % 16 == 0 && kScoreOffset % 16 == 0 && kDpOffset % 16 == 0 &&
                      kDkOffset % 16 == 0 && kDvOffset % 16 == 0,
                  "16-byte aligned regions");
    static_assert((kTileStride * 2) % 16 == 0 && (kProbStride * 2) % 16 == 0 && (kScoreStride * 4) % 16 == 0,
                  "tensor-core leading dimensions");
    static_assert(kQueriesPerStep % 16 == 0 && kBlockN % 16 == 0, "whole 16 x 16 tiles");
    static_assert(kElementsPerThread * kThreads == kQueriesPerStep * kBlockN && kThreads % kBlockN == 0,
                  "the elementwise pass gives every thread one key column and the same number of rows");
};

template <int D, bool IS_CAUSAL>
__global__ void __launch_bounds__(DenseBackwardDkvTraits<D>::kThreads, DenseBackwardDkvTraits<D>::kMinBlocksPerSm)
    flash_attention_backward_dkv_kernel(const __half* __restrict__ q, const __half* __restrict__ k,
                                        const __half* __restrict__ v, const __half* __restrict__ out,
                                        const __half* __restrict__ dout, const float* __restrict__ softmax_lse,
                                        __half* __restrict__ dk, __half* __restrict__ dv, int B, int H, int Sq,
                                        int Sk, float softmax_scale) {
    using Traits = DenseBackwardDkvTraits<D>;
    constexpr int kThreads = Traits::kThreads;
    constexpr int kBlockN = Traits::kBlockN;
    constexpr int kQueries = Traits::kQueriesPerStep;
    constexpr int kTileStride = Traits::kTileStride;
    constexpr int kScoreStride = Traits::kScoreStride;
    constexpr int kProbStride = Traits::kProbStride;
    const int tid = static_cast<int>(threadIdx.x);

    const int64_t slice = blockIdx.z;
    const int k0 = static_cast<int>(blockIdx.x) * kBlockN;
    if (slice >= static_cast<int64_t>(B) * H || k0 >= Sk) return;
    const int keys = min(kBlockN, Sk - k0);

    unsigned char* const base = gpu::dynamic_shared<unsigned char>();
    __half* const k_tile = reinterpret_cast<__half*>(base + Traits::kKOffset);
    __half* const v_tile = reinterpret_cast<__half*>(base + Traits::kVOffset);
    __half* const query_tile = reinterpret_cast<__half*>(base + Traits::kQueryOffset);
    float* const scores = reinterpret_cast<float*>(base + Traits::kScoreOffset);
    __half* const probs = reinterpret_cast<__half*>(base + Traits::kScoreOffset);  // over S
    float* const dp = reinterpret_cast<float*>(base + Traits::kDpOffset);
    __half* const ds = reinterpret_cast<__half*>(base + Traits::kDpOffset);  // over dP
    float* const row_delta = reinterpret_cast<float*>(base + Traits::kDeltaOffset);
    float* const row_lse = reinterpret_cast<float*>(base + Traits::kLseOffset);
    float* const dk_acc = reinterpret_cast<float*>(base + Traits::kDkOffset);
    float* const dv_acc = reinterpret_cast<float*>(base + Traits::kDvOffset);

    const int64_t key_offset = dense_row_offset(slice, Sk, k0, D);
    const int64_t query_slice_offset = dense_row_offset(slice, Sq, 0, D);

    zero_shared<kThreads>(base, Traits::kSharedBytes);
    __syncthreads();
    copy_rows_to_shared<D, kThreads>(k_tile, kTileStride, k + key_offset, keys, kBlockN);
    copy_rows_to_shared<D, kThreads>(v_tile, kTileStride, v + key_offset, keys, kBlockN);
    __syncthreads();

    const int num_steps = tile_count(Sq, kQueries);
    for (int step = 0; step < num_steps; ++step) {
        const int q0 = step * kQueries;
        const int rows = min(kQueries, Sq - q0);
        // Causal: every query of the step lies before every key of the block.
        if (IS_CAUSAL && q0 + rows <= k0) continue;
        const int64_t row_offset = query_slice_offset + static_cast<int64_t>(q0) * D;

        copy_rows_to_shared<D, kThreads>(query_tile, kTileStride, q + row_offset, rows, kQueries);
        __syncthreads();
        backward_row_products<D, Traits::kWarps, kQueries, kBlockN>(query_tile, kTileStride, k_tile, kTileStride,
                                                                    scores, kScoreStride, rows, keys, softmax_scale);
        __syncthreads();
        copy_rows_to_shared<D, kThreads>(query_tile, kTileStride, dout + row_offset, rows, kQueries);
        __syncthreads();
        backward_row_terms<D, kThreads, Traits::kRowGroup, kQueries>(
            query_tile, kTileStride, out + row_offset, softmax_lse + slice * Sq + q0, rows, row_delta, row_lse);
        __syncthreads();
        backward_row_products<D, Traits::kWarps, kQueries, kBlockN>(query_tile, kTileStride, v_tile, kTileStride, dp,
                                                                    kScoreStride, rows, keys, 1.0f);
        __syncthreads();

        // P and dS = ((dP - D_i) * softmax_scale) * P, zero outside the valid rows and keys. Each
        // thread owns one key column and takes the query rows in a stride; the FP16 values stay in
        // registers until every FP32 value is read, since both are stored over the FP32 areas.
        {
            constexpr int kRowStride = kThreads / kBlockN;
            const int c = tid % kBlockN;
            const int first_row = tid / kBlockN;
            // Rows [rows_from, rows) see key k0 + c; none when the key is beyond the valid ones.
            const int rows_to = c < keys ? rows : 0;
            const int rows_from = IS_CAUSAL ? max(k0 + c - q0, 0) : 0;
            __half p_values[Traits::kElementsPerThread];
            __half ds_values[Traits::kElementsPerThread];
#pragma unroll
            for (int x = 0; x < Traits::kElementsPerThread; ++x) {
                const int row = first_row + x * kRowStride;
                float p = 0.0f;
                float ds_value = 0.0f;
                if (row < rows_to) {
                    const float score = row >= rows_from ? scores[row * kScoreStride + c] : kMaskedLogit;
                    p = backward_probability(score, row_lse[row]);
                    ds_value = ((dp[row * kScoreStride + c] - row_delta[row]) * softmax_scale) * p;
                }
                p_values[x] = __float2half_rn(p);
                ds_values[x] = __float2half_rn(ds_value);
            }
            __syncthreads();
#pragma unroll
            for (int x = 0; x < Traits::kElementsPerThread; ++x) {
                const int row = first_row + x * kRowStride;
                probs[row * kProbStride + c] = p_values[x];
                ds[row * kProbStride + c] = ds_values[x];
            }
        }
        __syncthreads();

        // dv += P^T . dout: P^T is P read column-major.
        backward_accumulate<D, Traits::kWarps, kBlockN, true>(dv_acc, kTileStride, probs, kProbStride, query_tile,
                                                              kTileStride, keys, rows);
        __syncthreads();
        copy_rows_to_shared<D, kThreads>(query_tile, kTileStride, q + row_offset, rows, kQueries);
        __syncthreads();
        backward_accumulate<D, Traits::kWarps, kBlockN, true>(dk_acc, kTileStride, ds, kProbStride, query_tile,
                                                              kTileStride, keys, rows);
        // dk += dS^T.q reads the query buffer and dS, which the next step overwrites.
        __syncthreads();
    }

    write_accumulator_rows<D, kThreads>(dk + key_offset, dk_acc, kTileStride, keys);
    write_accumulator_rows<D, kThreads>(dv + key_offset, dv_acc, kTileStride, keys);
}

}  // namespace tavrin

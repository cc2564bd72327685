// Dense FlashAttention forward: one block of 512 threads attends BM query rows of one (batch,
// head) pair to every key of the matching key/value head, tile by tile, with an online softmax
// (running row maximum m and row sum l) and an FP32 output accumulator O in shared memory. It
// writes the normalised FP16 output rows and, per row, the natural-log log-sum-exp of the scaled
// scores that the backward kernels read back.
//
// Two families of instances share the code:
//   - base-2 instances (D = 16, 32, 64, 128): scores are scaled by softmax_scale * log2(e) once,
//     so m lives in base-2 units; one softmax step covers a whole key tile, and the FP16
//     probabilities P are written over the score area.
//   - natural instances (D = 256): scores, m and the clamp at -80 stay in natural units and each
//     exponent is multiplied by log2(e) just before the base-2 exponential; a 64-key tile (32
//     with LOW_SMEM) is processed in softmax steps of 32 keys, with P in an area of its own.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "dense_attention_common.cuh"

namespace tavrin {

template <int D, bool LOW_SMEM, bool WMMA_QK>
struct DenseForwardTraits {
    static_assert(D == 16 || D == 32 || D == 64 || D == 128 || D == 256, "head dimensions 16 to 256");
    static_assert(D == 256 || (!LOW_SMEM && !WMMA_QK), "LOW_SMEM and WMMA_QK select variants of D = 256 only");

    static constexpr int kHeadDim = D;
    static constexpr int kThreads = 512;
    static constexpr int kWarps = kThreads / 32;
    // Query rows per block and keys per key tile.
    static constexpr int kBlockM = D == 16 ? 16 : D == 32 ? 32 : D == 64 ? 64 : D == 128 ? 32 : (LOW_SMEM ? 16 : 32);
    static constexpr int kBlockN = D == 16 ? 512 : D == 32 ? 256 : D == 64 ? 128 : D == 128 ? 176 : (LOW_SMEM ? 32 : 64);
    static constexpr bool kNaturalExp = D == 256;
    // Keys covered by one online-softmax update and one P.V accumulation.
    static constexpr int kStepN = kNaturalExp ? 32 : kBlockN;
    static constexpr bool kTensorCoreScores = D != 256 || WMMA_QK;
    static constexpr bool kProbsOverScores = !kNaturalExp;
    // Row strides in elements: padded so that rows start in different banks.
    static constexpr int kRowPad = D == 16 ? 24 : 8;
    static constexpr int kTileStride = D + kRowPad;         // Q and K/V rows (FP16), O rows (FP32)
    static constexpr int kScoreStride = kBlockN + kRowPad;  // S rows (FP32)
    // P rows (FP16): over the scores they are packed at the FP16 stride, so P row r lies inside
    // the bytes of score row r / 2; in their own area they hold one 32-key step.
    static constexpr int kProbStride = kProbsOverScores ? kScoreStride : kStepN + 8;
    // Consecutive threads that run the softmax of one row, and the step columns each one owns.
    static constexpr int kRowGroup = kThreads / kBlockM;
    static constexpr int kColumnsPerThread = kStepN / kRowGroup;
    // Dynamic shared memory of the launch.
    static constexpr int kSharedBytes =
        D == 16 ? 79360 : D == 32 ? 62336 : D == 64 ? 81536 : D == 128 ? 97920 : (LOW_SMEM ? 46208 : 96512);

    // Shared memory layout, byte offsets, in this order: Q tile, K/V tile, S, P (own area only at
    // D = 256), O, m, l.
    static constexpr int kQOffset = 0;
    static constexpr int kKvOffset = kQOffset + kBlockM * kTileStride * 2;
    static constexpr int kScoreOffset = kKvOffset + kBlockN * kTileStride * 2;
    static constexpr int kScoreEnd = kScoreOffset + kBlockM * kScoreStride * 4;
    static constexpr int kProbOffset = kProbsOverScores ? kScoreOffset : kScoreEnd;
    static constexpr int kAccOffset = kProbsOverScores ? kScoreEnd : kProbOffset + kBlockM * kProbStride * 2;
    static constexpr int kRowMaxOffset = kAccOffset + kBlockM * kTileStride * 4;
    static constexpr int kRowSumOffset = kRowMaxOffset + kBlockM * 4;
    static constexpr int kLayoutBytes = kRowSumOffset + kBlockM * 4;

    static_assert(kLayoutBytes <= kSharedBytes, "the layout fits the launch's shared memory");
    static_assert(kSharedBytes % 16 == 0, "shared memory is cleared in 16-byte stores");
    static_assert(kKvOffset % 16 == 0 && kScoreOffset % 16 == 0 && kProbOffset % 16 == 0 &&
                      kAccOffset % 16 == 0 && kRowMaxOffset % 16 == 0,
                  "tensor-core tiles and vector stores need 16-byte aligned regions");
    static_assert((kTileStride * 2) % 16 == 0 && (kScoreStride * 4) % 16 == 0 && (kProbStride * 2) % 16 == 0,
                  "tensor-core leading dimensions are multiples of 16 bytes");
    static_assert(kBlockM % 16 == 0 && kBlockN % kStepN == 0 && kStepN % 16 == 0, "whole 16 x 16 tiles");
    static_assert(kRowGroup * kBlockM == kThreads && kRowGroup <= 32 && kStepN % kRowGroup == 0,
                  "a row's thread group lies inside one warp and owns whole step columns");
};

// The regions of one block's dynamic shared memory. Each region is found from the base when it is
// used, so no per-region pointer occupies registers across the kernel.
template <class Traits>
struct DenseForwardShared {
    unsigned char* base;

    __device__ __half* q_tile() const { return reinterpret_cast<__half*>(base + Traits::kQOffset); }
    // The key tile, then the value tile of the same keys.
    __device__ __half* kv_tile() const { return reinterpret_cast<__half*>(base + Traits::kKvOffset); }
    __device__ float* scores() const { return reinterpret_cast<float*>(base + Traits::kScoreOffset); }
    __device__ __half* probs() const { return reinterpret_cast<__half*>(base + Traits::kProbOffset); }
    __device__ float* acc() const { return reinterpret_cast<float*>(base + Traits::kAccOffset); }
    __device__ float* row_max() const { return reinterpret_cast<float*>(base + Traits::kRowMaxOffset); }
    __device__ float* row_sum() const { return reinterpret_cast<float*>(base + Traits::kRowSumOffset); }
};

// -80 in base-2 units (-80 * log2(e), rounded to FP32): the smallest exponent a base-2 instance
// takes, so a masked key weighs e^-80 in l and rounds to an FP16 P of zero.
constexpr float kMinExponentBase2 = -115.415604f;
constexpr float kMinExponentNatural = -80.0f;
constexpr float kMinRowSum = 1.0e-24f;

// max(x, floor) that lets a NaN x through (fmaxf would replace it), so a NaN score reaches l and O.
__device__ __forceinline__ float clamp_below(float x, float floor) { return x < floor ? floor : x; }

// Scores of the key tile on tensor cores: the BM x BN tile in 16 x 16 blocks handed to the warps
// in turn; blocks whose first row or first key lies beyond the valid ones are skipped. Masking is
// left to the softmax, which reads masked entries as -1e30.
template <class Traits>
__device__ __forceinline__ void forward_scores_tensor_core(const DenseForwardShared<Traits>& smem, int rows,
                                                           int num_keys, float factor) {
    constexpr int kColumnBlocks = Traits::kBlockN / 16;
    constexpr int kBlocks = Traits::kBlockM / 16 * kColumnBlocks;
    const int warp = static_cast<int>(threadIdx.x) / 32;
    for (int block = warp; block < kBlocks; block += Traits::kWarps) {
        const int row0 = block / kColumnBlocks * 16;
        const int col0 = block % kColumnBlocks * 16;
        if (row0 >= rows || col0 >= num_keys) continue;
        AccumulatorTile tile;
        warp_tile_dot_rows<Traits::kHeadDim>(tile, smem.q_tile() + row0 * Traits::kTileStride, Traits::kTileStride,
                                             smem.kv_tile() + col0 * Traits::kTileStride, Traits::kTileStride);
#pragma unroll
        for (int i = 0; i < tile.num_elements; ++i) tile.x[i] *= factor;
        wmma::store_matrix_sync(smem.scores() + row0 * Traits::kScoreStride + col0, tile, Traits::kScoreStride,
                                wmma::mem_row_major);
    }
}

// One online-softmax step: the thread group of each row updates the row's m and l over the
// `width` step columns that start at tile column c0 (keys first_key, first_key + 1, ...), scales
// the row of O by alpha and leaves the FP16 probabilities of the step in P, zero beyond `width` so
// that whole 16-key blocks can be multiplied. Every thread of the block calls it (it may hold a
// barrier); groups of rows beyond `rows` take part in the shuffles and write zeros into P.
template <class Traits>
__device__ __forceinline__ void forward_softmax_step(const DenseForwardShared<Traits>& smem, int rows, int c0,
                                                     int width, int first_key, const VisibleKeys& keys,
                                                     bool rescale_output) {
    constexpr int kGroup = Traits::kRowGroup;
    const int row = static_cast<int>(threadIdx.x) / kGroup;
    const int member = static_cast<int>(threadIdx.x) % kGroup;
    const bool row_valid = row < rows;

    // The row's visible step columns [visible_begin, visible_end), as ints for the loops below.
    int visible_begin = 0;
    int visible_end = 0;
    if (row_valid && !keys.empty()) {
        visible_begin = min(max(keys.first - first_key, 0), width);
        visible_end = min(max(keys.last - first_key + 1, 0), width);
    }

    float values[Traits::kColumnsPerThread];
    float step_max = kMaskedLogit;
#pragma unroll
    for (int x = 0; x < Traits::kColumnsPerThread; ++x) {
        const int c = member + x * kGroup;
        const bool visible = c >= visible_begin && c < visible_end;
        values[x] = visible ? smem.scores()[row * Traits::kScoreStride + c0 + c] : kMaskedLogit;
        if (c < width) step_max = fmaxf(step_max, values[x]);
    }
    step_max = group_max<kGroup>(step_max);
    // Every member reads m here, before the group's sum below; the first member writes m only after
    // that reduction, which all members of the warp reach.
    const float old_max = smem.row_max()[row];
    const float new_max = fmaxf(old_max, step_max);
    float alpha;
    if constexpr (Traits::kNaturalExp)
        alpha = gpu::ex2_approx(clamp_below(old_max - new_max, kMinExponentNatural) * kLog2e);
    else
        alpha = gpu::ex2_approx(old_max - new_max);

    // The exponentials are summed in FP32 and then kept only as the FP16 values P stores.
    __half probabilities[Traits::kColumnsPerThread];
    float sum = 0.0f;
#pragma unroll
    for (int x = 0; x < Traits::kColumnsPerThread; ++x) {
        const int c = member + x * kGroup;
        float p = 0.0f;
        if (c < width) {
            if constexpr (Traits::kNaturalExp)
                p = gpu::ex2_approx(clamp_below(values[x] - new_max, kMinExponentNatural) * kLog2e);
            else
                p = gpu::ex2_approx(clamp_below(values[x] - new_max, kMinExponentBase2));
        }
        probabilities[x] = __float2half_rn(row_valid ? p : 0.0f);
        sum += p;
    }
    sum = group_sum<kGroup>(sum);
    if (row_valid && member == 0) {
        smem.row_sum()[row] = fmaf(alpha, smem.row_sum()[row], sum);
        smem.row_max()[row] = new_max;
    }

    // P row r overlaps score row r / 2, which another group reads: every group finishes reading
    // its scores before any P is written.
    if constexpr (Traits::kProbsOverScores) __syncthreads();
#pragma unroll
    for (int x = 0; x < Traits::kColumnsPerThread; ++x)
        smem.probs()[row * Traits::kProbStride + member + x * kGroup] = probabilities[x];
    if (rescale_output && row_valid) {
        for (int d = member; d < Traits::kHeadDim; d += kGroup)
            smem.acc()[row * Traits::kTileStride + d] *= alpha;
    }
}

// O += P.V for the step on tensor cores: the rows x D block of O in 16 x 16 blocks, each loaded as
// the accumulator, multiplied in 16-key steps and stored back by one warp.
template <class Traits>
__device__ __forceinline__ void forward_pv_tensor_core(const DenseForwardShared<Traits>& smem, int rows, int c0,
                                                       int width) {
    constexpr int kHeadDim = Traits::kHeadDim;
    constexpr int kColumnBlocks = kHeadDim / 16;
    constexpr int kBlocks = Traits::kBlockM / 16 * kColumnBlocks;
    const int warp = static_cast<int>(threadIdx.x) / 32;
    const int steps = (width + 15) / 16;
    for (int block = warp; block < kBlocks; block += Traits::kWarps) {
        const int row0 = block / kColumnBlocks * 16;
        const int col0 = block % kColumnBlocks * 16;
        if (row0 >= rows) continue;
        float* const acc_tile = smem.acc() + row0 * Traits::kTileStride + col0;
        AccumulatorTile tile;
        wmma::load_matrix_sync(tile, acc_tile, Traits::kTileStride, wmma::mem_row_major);
        warp_tile_accumulate<false>(tile, smem.probs() + row0 * Traits::kProbStride, Traits::kProbStride,
                                    smem.kv_tile() + c0 * Traits::kTileStride + col0, Traits::kTileStride, steps);
        wmma::store_matrix_sync(acc_tile, tile, Traits::kTileStride, wmma::mem_row_major);
    }
}

// O += P.V for the step with scalar FP32 arithmetic: each element of O gets one fused
// multiply-add chain over the step's keys in increasing order, starting at 0.
template <class Traits>
__device__ __forceinline__ void forward_pv_scalar(const DenseForwardShared<Traits>& smem, int rows, int c0,
                                                  int width) {
    constexpr int kHeadDim = Traits::kHeadDim;
    for (int index = static_cast<int>(threadIdx.x); index < rows * kHeadDim; index += Traits::kThreads) {
        const int row = index / kHeadDim;
        const int d = index % kHeadDim;
        const __half* p_row = smem.probs() + row * Traits::kProbStride;
        const __half* v_column = smem.kv_tile() + c0 * Traits::kTileStride + d;
        float chain = 0.0f;
        for (int c = 0; c < width; ++c)
            chain = fmaf(__half2float(p_row[c]), __half2float(v_column[c * Traits::kTileStride]), chain);
        smem.acc()[row * Traits::kTileStride + d] += chain;
    }
}

// Parameters in the order the launcher passes them. A query row that sees no key at all (possible
// only with Sq > Sk and a left window, or Sk = 0) gets a zero output row and the log-sum-exp of an
// empty key sequence.
template <int D, bool LOW_SMEM, bool WMMA_QK, bool IS_CAUSAL>
__global__ void __launch_bounds__(512, 2) flash_attention_forward_kernel(
    const __half* __restrict__ q, const __half* __restrict__ k, const __half* __restrict__ v,
    __half* __restrict__ out, float* __restrict__ softmax_lse, int B, int H, int Hkv, int Sq, int Sk,
    float softmax_scale, bool use_scalar_pv, int window_size_left, int window_size_right) {
    using Traits = DenseForwardTraits<D, LOW_SMEM, WMMA_QK>;
    static_assert(Traits::kThreads == 512, "the launch bounds above");
    constexpr int kThreads = Traits::kThreads;
    constexpr int kBlockM = Traits::kBlockM;
    constexpr int kBlockN = Traits::kBlockN;
    constexpr int kTileStride = Traits::kTileStride;
    const int tid = static_cast<int>(threadIdx.x);

    const int64_t slice = blockIdx.z;  // b * H + h
    const int q0 = static_cast<int>(blockIdx.x) * kBlockM;
    if (slice >= static_cast<int64_t>(B) * H || q0 >= Sq) return;
    const int head = static_cast<int>(slice % H);
    const int batch = static_cast<int>(slice / H);
    const int kv_head = head / (H / Hkv);
    const int rows = min(kBlockM, Sq - q0);
    // Query row i sits on key position i + causal_offset: bottom-right alignment when Sk >= Sq,
    // top-left when Sq > Sk.
    const int64_t causal_offset = Sk > Sq ? static_cast<int64_t>(Sk) - Sq : 0;
    auto keys_of_row = [&](int row) {
        return visible_keys(q0 + row + causal_offset, Sk, IS_CAUSAL, window_size_left, window_size_right);
    };

    const __half* const q_rows = q + dense_row_offset(slice, Sq, q0, D);
    const int64_t kv_slice = static_cast<int64_t>(batch) * Hkv + kv_head;
    const __half* const k_rows = k + dense_row_offset(kv_slice, Sk, 0, D);
    const __half* const v_rows = v + dense_row_offset(kv_slice, Sk, 0, D);

    unsigned char* const shared_base = gpu::dynamic_shared<unsigned char>();
    const DenseForwardShared<Traits> smem{shared_base};

    // Key tiles: none beyond the last key the last row may see, none before the first key the
    // first row may see (rows further down see no earlier key).
    const int last_key = keys_of_row(rows - 1).last;
    const int key_tiles_total = tile_count(Sk, kBlockN);
    const int num_tiles =
        last_key < 0 ? 0 : min(key_tiles_total, last_key / kBlockN + 1);
    const int window_first_key = keys_of_row(0).first;

    // The zero fill starts O, l and the padding at zero; m is set only after it, since another
    // thread's zero store may cover m's bytes.
    zero_shared<kThreads>(shared_base, Traits::kSharedBytes);
    __syncthreads();
    for (int r = tid; r < kBlockM; r += kThreads) smem.row_max()[r] = kMaskedLogit;
    copy_rows_to_shared<D, kThreads>(smem.q_tile(), kTileStride, q_rows, rows, rows);
    __syncthreads();

    const float score_factor = Traits::kNaturalExp ? softmax_scale : softmax_scale * kLog2e;
    const int group_row = tid / Traits::kRowGroup;
    const VisibleKeys group_keys = group_row < rows ? keys_of_row(group_row) : VisibleKeys{0, -1};
    bool first_step = true;
    for (int tile = 0; tile < num_tiles; ++tile) {
        const int kv0 = tile * kBlockN;
        const int num_keys = min(kBlockN, Sk - kv0);
        if (kv0 + num_keys <= window_first_key) continue;

        copy_rows_to_shared<D, kThreads>(smem.kv_tile(), kTileStride, k_rows + static_cast<int64_t>(kv0) * D,
                                         num_keys, num_keys);
        __syncthreads();
        if constexpr (Traits::kTensorCoreScores) {
            forward_scores_tensor_core<Traits>(smem, rows, num_keys, score_factor);
        } else {
            // One FP32 fused multiply-add chain over d = 0 .. D-1 per visible element; masked
            // elements are not computed (the softmax reads them as -1e30).
            for (int index = tid; index < rows * num_keys; index += kThreads) {
                const int row = index / num_keys;
                const int c = index % num_keys;
                if (!keys_of_row(row).contains(kv0 + c)) continue;
                const __half* q_row = smem.q_tile() + row * kTileStride;
                const __half* k_row = smem.kv_tile() + c * kTileStride;
                float dot = 0.0f;
                for (int d = 0; d < D; ++d) dot = fmaf(__half2float(q_row[d]), __half2float(k_row[d]), dot);
                smem.scores()[row * Traits::kScoreStride + c] = dot * softmax_scale;
            }
        }
        __syncthreads();
        // Values replace the keys in the same area once every score is computed.
        copy_rows_to_shared<D, kThreads>(smem.kv_tile(), kTileStride, v_rows + static_cast<int64_t>(kv0) * D,
                                         num_keys, num_keys);
        __syncthreads();

        for (int c0 = 0; c0 < num_keys; c0 += Traits::kStepN) {
            const int width = min(Traits::kStepN, num_keys - c0);
            forward_softmax_step<Traits>(smem, rows, c0, width, kv0 + c0, group_keys,
                                         !first_step);
            __syncthreads();
            if (use_scalar_pv)
                forward_pv_scalar<Traits>(smem, rows, c0, width);
            else
                forward_pv_tensor_core<Traits>(smem, rows, c0, width);
            // P.V reads the value area and P: both are rewritten by the next step or tile.
            __syncthreads();
            first_step = false;
        }
    }

    // Epilogue: normalised FP16 output rows, four elements per store, and the log-sum-exp.
    __half* const out_rows = out + dense_row_offset(slice, Sq, q0, D);
    constexpr int kQuadsPerRow = D / 4;
    for (int index = tid; index < rows * kQuadsPerRow; index += kThreads) {
        const int row = index / kQuadsPerRow;
        const int d = index % kQuadsPerRow * 4;
        __half* const dst = out_rows + static_cast<int64_t>(row) * D + d;
        if (keys_of_row(row).empty()) {
            store_half_quad(dst, 0.0f, 0.0f, 0.0f, 0.0f);
        } else {
            const float inverse_sum = gpu::rcp_approx(fmaxf(smem.row_sum()[row], kMinRowSum));
            store_accumulator_quad(dst, smem.acc() + row * kTileStride + d, inverse_sum);
        }
    }
    float* const lse_rows = softmax_lse + slice * Sq + q0;
    for (int row = tid; row < rows; row += kThreads) {
        // A row without keys keeps m = -1e30; its sum counts as 0, as for an empty key sequence.
        const float sum = keys_of_row(row).empty() ? 0.0f : smem.row_sum()[row];
        const float log2_sum = gpu::lg2_approx(fmaxf(sum, kMinRowSum));
        // The natural form is a product then a sum, never contracted into one fused operation.
        lse_rows[row] = Traits::kNaturalExp ? __fadd_rn(__fmul_rn(log2_sum, kLn2), smem.row_max()[row])
                                            : (log2_sum + smem.row_max()[row]) * kLn2;
    }
}

}  // namespace tavrin

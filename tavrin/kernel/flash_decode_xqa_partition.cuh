// XQA tensor-core partition kernel: one CTA attends the query heads that share one KV head (4, 6
// or 8 of them, head dimension 256) of one sequence to one partition of the sequence's cached
// tokens, and leaves one partial softmax result per query head in the SplitKWorkspace.
//
// The grouped queries form the rows of an 8-row tile, so every key row that the CTA stages in
// shared memory serves all of them: Q . K^T runs on the tensor cores (warps 0-3, 32 tokens each,
// FP16 operands, FP32 accumulation), the online softmax and P . V run in FP32, one warp per query
// head. A partition is walked in chunks of 128 tokens; each chunk's keys and values pass through
// one shared tile a 128-dimension half at a time (or, with the QK pipeline, as 64-dimension slices
// in two buffers that loader warps fill while warps 0-3 multiply). The global loads of the next
// stage are always issued before the current stage is used, so they are in flight while the CTA
// computes.
//
// Sequences, block tables and block ids come from the caller: a length is clamped to the tokens
// one block-table row addresses, and a block id outside the cache masks its tokens (weight 0,
// rows read as zeros) instead of being followed.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>
#include <gpu/wmma.h>

#include "attention_numerics.cuh"
#include "fp8_decode.cuh"
#include "flash_decode_paged_reduce.cuh"
#include "kv_cache_dtype.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

constexpr int kXqaHeadDim = 256;
constexpr int kXqaChunkTokens = 128;
constexpr int kXqaQueryRows = 8;   // the tile's rows: heads Q_PER_KV..7 are zero rows
constexpr int kXqaScoreWarps = 4;  // warps that run the matrix steps, 32 tokens each
// Every exponent is clamped here relative to the running maximum: a token far below it weighs
// e^-80, never exactly 0, and later rescales treat it like every other token.
constexpr float kXqaExponentFloor = -80.0f;

// Dynamic shared memory of a wide instance, as its launcher requests it.
constexpr int xqa_wide_shared_bytes(bool padded, bool aligned, bool shared_lut, bool qk_pipeline) {
    return 43264 + (padded ? 2304 : 0) + (aligned ? 2048 : 0) + (shared_lut ? 512 : 0) +
           (qk_pipeline ? 4096 : 0);
}

// Token spans whose block ids a staging area must hold: (span - 2 + bs) / bs + 1 blocks.
constexpr int xqa_blocks_touched(int span, int block_size) { return (span - 2 + block_size) / block_size + 1; }

// Shared-memory layout and tile geometry of one instance family. Offsets in bytes from the
// dynamic shared base (16-byte aligned); every region starts on a 16-byte boundary.
template <int PARTITION_SIZE, bool PADDED_SMEM, int CTA_THREADS, int PAGE_SIZE, bool ALIGNED_SMEM,
          bool QK_PIPELINE, bool PAGE_IDS, bool SHARED_LUT>
struct XqaWideLayout {
    static constexpr int kThreads = CTA_THREADS;
    static constexpr int kWarps = CTA_THREADS / 32;
    // Row pitches in FP16 elements: padding moves consecutive rows to other banks.
    static constexpr int kQueryPitch = ALIGNED_SMEM ? 272 : (PADDED_SMEM ? 264 : 256);
    static constexpr int kTilePitch = QK_PIPELINE ? 72 : (ALIGNED_SMEM ? 144 : (PADDED_SMEM ? 136 : 128));
    // Head dimensions held per tile buffer: a 128-dimension half, or a 64-dimension slice with the
    // QK pipeline, whose two buffers together hold a value half.
    static constexpr int kBufferDims = QK_PIPELINE ? 64 : 128;
    static constexpr int kBuffers = QK_PIPELINE ? 2 : 1;
    static constexpr int kBufferHalves = kXqaChunkTokens * kTilePitch;
    // Loader warps of the QK pipeline: those that take no part in the matrix steps.
    static constexpr int kKeyLoaderThreads = QK_PIPELINE ? CTA_THREADS - 32 * kXqaScoreWarps : CTA_THREADS;
    static constexpr int kKeyStageDims = kBufferDims;

    static constexpr int kQueryOffset = 0;
    static constexpr int kTileOffset = kQueryOffset + kXqaQueryRows * kQueryPitch * 2;
    static constexpr int kScoreOffset = kTileOffset + kBuffers * kBufferHalves * 2;
    // Per chunk token: physical block (kInvalidPhysicalBlock when masked or past the end), slot.
    static constexpr int kTokenBlockOffset = kScoreOffset + kXqaQueryRows * kXqaChunkTokens * 4;
    static constexpr int kTokenSlotOffset = kTokenBlockOffset + kXqaChunkTokens * 4;
    static constexpr int kLutOffset = kTokenSlotOffset + kXqaChunkTokens * 4;
    static constexpr int kPageIdOffset = kLutOffset + (SHARED_LUT ? 256 * 2 : 0);
    static constexpr int kSharedBytes = xqa_wide_shared_bytes(PADDED_SMEM, ALIGNED_SMEM, SHARED_LUT, QK_PIPELINE);
    // Block ids of a partition staged once (PAGE_IDS): whatever the launch size leaves.
    static constexpr int kPageIdCapacity = (kSharedBytes - kPageIdOffset) / 4;

    // Tokens a partition can span: its size, or the largest size a per-sequence rule picks.
    static constexpr int kMaxPartitionTokens =
        PARTITION_SIZE > 0 ? PARTITION_SIZE : (PARTITION_SIZE == 0 ? 256 : 1664);

    // Smallest run-time block size whose partition block ids fit the staging area (PAGE_IDS);
    // the per-chunk token table has room for any block size.
    static constexpr int min_block_size() {
        if (!PAGE_IDS) return 1;
        int block_size = 1;
        while (xqa_blocks_touched(kMaxPartitionTokens, block_size) > kPageIdCapacity) ++block_size;
        return block_size;
    }
    static constexpr int kMinBlockSize = min_block_size();

    static_assert(CTA_THREADS % 32 == 0 && CTA_THREADS >= 32 * kXqaScoreWarps, "four score warps at least");
    static_assert(kTileOffset % 16 == 0 && kScoreOffset % 16 == 0 && kTokenBlockOffset % 16 == 0 &&
                      kLutOffset % 16 == 0 && kPageIdOffset % 16 == 0,
                  "regions start on 16-byte boundaries (vector and tensor-core accesses)");
    static_assert((kQueryPitch * 2) % 16 == 0 && (kTilePitch * 2) % 16 == 0, "row pitches of whole 16-byte vectors");
    static_assert(kPageIdOffset <= kSharedBytes, "the regions fit the launch's shared memory");
    static_assert(!PAGE_IDS || PAGE_SIZE == 0 || xqa_blocks_touched(kMaxPartitionTokens, PAGE_SIZE) <= kPageIdCapacity,
                  "a fixed page's partition block ids fit the staging area");
    static_assert(!QK_PIPELINE || kKeyLoaderThreads >= 64, "the QK pipeline needs loader warps");
};

// ---- cache rows into the shared tile ----------------------------------------------------------

// Four FP8 codes of one word (lowest byte first) as four FP16 values in two words: by the packed
// rule, or for E4M3 from the CTA's decode table (which holds the same bits).
template <int KV_DTYPE, bool SHARED_LUT>
__device__ __forceinline__ uint2 fp8_word_to_halves(uint32_t word, const unsigned short* lut) {
    if constexpr (KV_DTYPE == kKvCacheDtypeFp8E4m3 && SHARED_LUT) {
        return make_uint2(lut[word & 0xffu] | (static_cast<uint32_t>(lut[(word >> 8) & 0xffu]) << 16),
                          lut[(word >> 16) & 0xffu] | (static_cast<uint32_t>(lut[word >> 24]) << 16));
    } else {
        uint2 halves;
        fp8_word_to_half2x2<KV_DTYPE>(word, halves.x, halves.y);
        return halves;
    }
}

// One stage of a tile: the rows of the chunk's 128 tokens, `DIMS` head dimensions of each, fetched
// by THREADS threads as 16-byte (FP16, paired FP8) or 8-byte (FP8) vectors into registers, and
// later stored, converted to FP16, into shared memory. Between the two the thread holds every
// load of the stage in flight. A masked row (block outside the cache, or past the chunk's end)
// still loads a valid row (block 0, slot 0) and stores zeros, so no load waits behind a branch.
template <int THREADS, int DIMS, int KV_DTYPE, bool PAIR_LOAD>
struct XqaTileStage {
    static constexpr int kElementBytes = KV_DTYPE == kKvCacheDtypeFp16 ? 2 : 1;
    static constexpr int kVectorBytes = (KV_DTYPE != kKvCacheDtypeFp16 && !PAIR_LOAD) ? 8 : 16;
    static constexpr int kVectorElements = kVectorBytes / kElementBytes;
    static constexpr int kVectorsPerRow = DIMS / kVectorElements;
    static constexpr int kRowsPerPass = THREADS / kVectorsPerRow;
    static constexpr int kPasses = (kXqaChunkTokens + kRowsPerPass - 1) / kRowsPerPass;
    using Vector = std::conditional_t<kVectorBytes == 16, uint4, uint2>;
    static_assert(DIMS % kVectorElements == 0 && THREADS % kVectorsPerRow == 0, "whole vectors per row and pass");
    static_assert(kPasses <= 32, "one validity bit per pass");

    Vector vector[kPasses];
    uint32_t valid = 0;  // bit per pass: the row is a token of the cache

    // `rows`: the KV head's rows, offset to the stage's first dimension; `thread` in [0, THREADS).
    __device__ __forceinline__ void load(const PagedHeadRows& rows, const int* token_block, const int* token_slot,
                                         int thread) {
        const int column = thread % kVectorsPerRow;
        const int first_row = thread / kVectorsPerRow;
        valid = 0;
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) {
            const int row = first_row + pass * kRowsPerPass;
            const int token = row < kXqaChunkTokens ? row : kXqaChunkTokens - 1;
            const int block = token_block[token];
            const bool in_cache = block != kInvalidPhysicalBlock && row < kXqaChunkTokens;
            const unsigned char* p = rows.row(in_cache ? block : 0, in_cache ? token_slot[token] : 0) +
                                     column * kVectorBytes;
            vector[pass] = *reinterpret_cast<const Vector*>(p);
            valid |= in_cache ? 1u << pass : 0u;
        }
    }

    // Stores the rows as FP16 into `tile` (row pitch `pitch` elements); dimension e of the stage
    // goes to buffer e / buffer_dims, column e % buffer_dims (buffers `buffer_halves` apart).
    template <int BUFFER_DIMS, bool SHARED_LUT>
    __device__ __forceinline__ void store(__half* tile, int pitch, int buffer_halves, const unsigned short* lut,
                                          int thread) const {
        const int column = thread % kVectorsPerRow;
        const int first_row = thread / kVectorsPerRow;
        const int element = column * kVectorElements;
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) {
            const int row = first_row + pass * kRowsPerPass;
            if (row >= kXqaChunkTokens) continue;
            // Masked rows store zeros; a mask rather than a select of vectors keeps them in registers.
            const uint32_t keep = ((valid >> pass) & 1u) ? 0xffffffffu : 0u;
            __half* dst = tile + (element / BUFFER_DIMS) * buffer_halves + row * pitch + element % BUFFER_DIMS;
            if constexpr (KV_DTYPE == kKvCacheDtypeFp16) {
                const uint4 v = vector[pass];
                *reinterpret_cast<uint4*>(dst) = make_uint4(v.x & keep, v.y & keep, v.z & keep, v.w & keep);
            } else if constexpr (kVectorBytes == 8) {
                const uint2 lo = fp8_word_to_halves<KV_DTYPE, SHARED_LUT>(vector[pass].x, lut);
                const uint2 hi = fp8_word_to_halves<KV_DTYPE, SHARED_LUT>(vector[pass].y, lut);
                *reinterpret_cast<uint4*>(dst) = make_uint4(lo.x & keep, lo.y & keep, hi.x & keep, hi.y & keep);
            } else {
                const uint4 v = vector[pass];
                const uint2 a = fp8_word_to_halves<KV_DTYPE, SHARED_LUT>(v.x, lut);
                const uint2 b = fp8_word_to_halves<KV_DTYPE, SHARED_LUT>(v.y, lut);
                const uint2 c = fp8_word_to_halves<KV_DTYPE, SHARED_LUT>(v.z, lut);
                const uint2 d = fp8_word_to_halves<KV_DTYPE, SHARED_LUT>(v.w, lut);
                *reinterpret_cast<uint4*>(dst) = make_uint4(a.x & keep, a.y & keep, b.x & keep, b.y & keep);
                *reinterpret_cast<uint4*>(dst + 8) = make_uint4(c.x & keep, c.y & keep, d.x & keep, d.y & keep);
            }
        }
    }
};

// Stores a stage into the instance's tile buffers (see XqaTileStage::store).
template <class Layout, bool SHARED_LUT, class Stage>
__device__ __forceinline__ void xqa_store_stage(const Stage& stage, const unsigned short* lut, __half* buffer,
                                                int thread) {
    stage.template store<Layout::kBufferDims, SHARED_LUT>(buffer, Layout::kTilePitch, Layout::kBufferHalves, lut,
                                                          thread);
}

// ---- the warp of one query head ------------------------------------------------------------------

// Warp-wide maximum and sum by an xor butterfly: every lane ends with the same value.
__device__ __forceinline__ float xqa_warp_max(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) value = fmaxf(value, __shfl_xor_sync(kFullWarpMask, value, offset));
    return value;
}
__device__ __forceinline__ float xqa_warp_sum(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) value += __shfl_xor_sync(kFullWarpMask, value, offset);
    return value;
}

// Running softmax state and output of one query head; lane l owns dimensions l + 32k, k = 0..7.
struct XqaHeadState {
    float running_max = kMaskedLogit;
    float running_sum = 0.0f;
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

    // The chunk's scores (row `score_row`, tokens 0 .. chunk_tokens - 1) become weights in place.
    __device__ __forceinline__ void online_softmax(float* score_row, const int* token_block, int chunk_tokens,
                                                   bool first_chunk, int lane) {
        float score[4];
        bool visible[4];
        float chunk_max = kMaskedLogit;
#pragma unroll
        for (int t = 0; t < 4; ++t) {
            const int j = lane + 32 * t;
            visible[t] = j < chunk_tokens && token_block[j] != kInvalidPhysicalBlock;
            score[t] = score_row[j];
            chunk_max = visible[t] ? fmaxf(chunk_max, score[t]) : chunk_max;
        }
        chunk_max = xqa_warp_max(chunk_max);
        const float new_max = fmaxf(running_max, chunk_max);
        const float alpha = gpu::ex2_approx((running_max - new_max) * kLog2e);
        float chunk_sum = 0.0f;
#pragma unroll
        for (int t = 0; t < 4; ++t) {
            const float exponent = fmaxf(score[t] - new_max, kXqaExponentFloor);
            const float weight = visible[t] ? gpu::ex2_approx(exponent * kLog2e) : 0.0f;
            score_row[lane + 32 * t] = weight;
            chunk_sum += weight;
        }
        chunk_sum = xqa_warp_sum(chunk_sum);
        running_sum = alpha * running_sum + chunk_sum;
        if (!first_chunk) {
#pragma unroll
            for (int k = 0; k < 8; ++k) acc[k] *= alpha;
        }
        running_max = new_max;
    }

    // acc[4 * half + k] += weight_j * v_j[half * 128 + lane + 32k] over the chunk's tokens, in
    // increasing j; the value half sits in the tile (BUFFER_DIMS dimensions per buffer).
    template <int BUFFER_DIMS>
    __device__ __forceinline__ void accumulate_values(const float* weights, const __half* tile, int pitch,
                                                      int buffer_halves, int chunk_tokens, int half, int lane) {
        const unsigned short* base = reinterpret_cast<const unsigned short*>(tile);
        int offset[4];
#pragma unroll
        for (int k = 0; k < 4; ++k) {
            const int d = lane + 32 * k;
            offset[k] = (d / BUFFER_DIMS) * buffer_halves + d % BUFFER_DIMS;
        }
        float* out = acc + 4 * half;
        // Tokens in groups, the group's shared-memory loads ahead of its multiply-adds.
        constexpr int kGroup = 2;
        int j = 0;
        for (; j + kGroup <= chunk_tokens; j += kGroup) {
            float w[kGroup];
            unsigned short v[kGroup][4];
#pragma unroll
            for (int u = 0; u < kGroup; ++u) {
                w[u] = weights[j + u];
#pragma unroll
                for (int k = 0; k < 4; ++k) v[u][k] = base[(j + u) * pitch + offset[k]];
            }
#pragma unroll
            for (int u = 0; u < kGroup; ++u) {
#pragma unroll
                for (int k = 0; k < 4; ++k) out[k] = fmaf(w[u], half_bits_to_float(v[u][k]), out[k]);
            }
        }
        for (; j < chunk_tokens; ++j) {
            const float w = weights[j];
#pragma unroll
            for (int k = 0; k < 4; ++k) out[k] = fmaf(w, half_bits_to_float(base[j * pitch + offset[k]]), out[k]);
        }
    }
};

// Whether a launch with this SCHEDULE serves a sequence of (stored) length `len`; the same table
// as the reduce kernels', with t0, t1, t2 in the positions of their second to fourth thresholds.
template <int SCHEDULE>
__device__ __forceinline__ bool xqa_schedule_serves(int len, int t0, int t1, int t2) {
    return reduce_schedule_serves<SCHEDULE>(len, t0, t1, t2);
}

// Tokens per partition: fixed, or per sequence for PARTITION_SIZE 0 (64 below b = t1 if t1 > 0
// else t0, 256 from there) and -1 (512, 896 from t1, 1664 from t2).
template <int PARTITION_SIZE>
__device__ __forceinline__ int xqa_partition_size(int len, int t0, int t1, int t2) {
    if constexpr (PARTITION_SIZE == 0) return len < (t1 > 0 ? t1 : t0) ? 64 : 256;
    else if constexpr (PARTITION_SIZE == -1) return len < t1 ? 512 : (len < t2 ? 896 : 1664);
    else return PARTITION_SIZE;
}

// Kernel parameters after the 34 of the family's list: num_blocks, the smaller block count of the
// two caches, against which every block-table entry is checked before use.
//
// active_num_partitions is accepted and not read: the kernels combine it as
// min(max(value, ceil(L / ps)), launch_num_partitions), which never drops a partition that the
// sequence length keeps, so it cannot change what is written.
template <int PARTITION_SIZE, int Q_PER_KV, bool PADDED_SMEM, int CTA_THREADS, int MIN_CTAS_PER_SM, int PAGE_SIZE,
          bool FIXED_LAYOUT, bool ALIGNED_SMEM, int KV_DTYPE, int SCHEDULE, bool QK_PIPELINE, bool PAGE_IDS,
          bool PAIR_LOAD, bool SHARED_LUT, typename TmpT>
__global__ void __launch_bounds__(CTA_THREADS, MIN_CTAS_PER_SM) flash_attention_decode_xqa_tc_partition_kernel_256_wide(
    const __half* __restrict__ q, const void* __restrict__ k_cache, const void* __restrict__ v_cache,
    TmpT* __restrict__ tmp_out, float* __restrict__ max_logits, float* __restrict__ exp_sums,
    const int* __restrict__ block_table, const int* __restrict__ seq_lens,
    const int* __restrict__ active_num_partitions, int num_seqs, int max_num_blocks, int launch_num_partitions,
    int num_heads, int num_kv_heads, int block_size, int64_t q_stride_seq, int64_t q_stride_head,
    int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head, int64_t tmp_out_stride_partition,
    int64_t max_logits_stride_seq, int64_t max_logits_stride_head, int64_t k_stride_block, int64_t k_stride_slot,
    int64_t k_stride_head, int64_t v_stride_block, int64_t v_stride_slot, int64_t v_stride_head, float scale,
    float k_scale, float v_scale, int t0, int t1, int t2, int num_blocks) {
    using Layout = XqaWideLayout<PARTITION_SIZE, PADDED_SMEM, CTA_THREADS, PAGE_SIZE, ALIGNED_SMEM, QK_PIPELINE,
                                 PAGE_IDS, SHARED_LUT>;
    using ValueStage = XqaTileStage<CTA_THREADS, 128, KV_DTYPE, PAIR_LOAD>;
    // Keys and values share one stage, except for the QK pipeline's key slices (loader warps,
    // 64 dimensions).
    using KeyStage = std::conditional_t<QK_PIPELINE,
                                        XqaTileStage<Layout::kKeyLoaderThreads, Layout::kKeyStageDims, KV_DTYPE, PAIR_LOAD>,
                                        ValueStage>;
    static_assert(Q_PER_KV == 4 || Q_PER_KV == 6 || Q_PER_KV == 8, "4, 6 or 8 query heads per KV head");
    static_assert(CTA_THREADS >= 32 * Q_PER_KV, "one warp per query head");
    static_assert(KV_DTYPE >= kKvCacheDtypeFp16 && KV_DTYPE <= kKvCacheDtypeFp8E5m2, "unknown cache code");
    static_assert(!PAIR_LOAD || KV_DTYPE != kKvCacheDtypeFp16, "paired loads read FP8 codes");
    static_assert(!SHARED_LUT || KV_DTYPE == kKvCacheDtypeFp8E4m3, "the decode table is for E4M3 codes");
    static_assert(!(QK_PIPELINE && PAIR_LOAD), "the QK pipeline's key slices are read in 8-code vectors");
    static_assert((PARTITION_SIZE != 0 || SCHEDULE == -1) && (PARTITION_SIZE != -1 || SCHEDULE == 9),
                  "per-sequence partition sizes come with their schedules");
    static_assert(!FIXED_LAYOUT || (KV_DTYPE == kKvCacheDtypeFp8E4m3 && (PAGE_SIZE == 800 || PAGE_SIZE == 1568)) ||
                      (KV_DTYPE != kKvCacheDtypeFp8E4m3 && PAGE_SIZE == 16),
                  "fixed layouts exist for E4M3 pages of 800 / 1568 and FP16 / E5M2 pages of 16");
    static_assert(std::is_same<TmpT, __half>::value || std::is_same<TmpT, float>::value, "FP16 or FP32 partials");
    (void)active_num_partitions;
    using namespace nvcuda;

    const int seq = blockIdx.x;
    const int kv_head = blockIdx.y;
    const int partition = blockIdx.z;
    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;
    if (kv_head >= num_kv_heads || seq >= num_seqs || partition >= launch_num_partitions) return;

    // Membership and partition size follow the stored length, as in the reduce kernels; the token
    // range uses the length clamped to the block table's capacity.
    const int stored_len = seq_lens[seq];
    if (!xqa_schedule_serves<SCHEDULE>(stored_len, t0, t1, t2)) return;
    const int partition_tokens = xqa_partition_size<PARTITION_SIZE>(stored_len, t0, t1, t2);
    const int page = PAGE_SIZE > 0 ? PAGE_SIZE : block_size;
    const int len = clamped_seq_len(stored_len, paged_kv_capacity(page, max_num_blocks));
    const int64_t start_wide = static_cast<int64_t>(partition) * partition_tokens;
    if (len < 1 || start_wide >= len) return;
    if ((kv_head + 1) * Q_PER_KV > num_heads) return;
    const int start = static_cast<int>(start_wide);
    const int tokens = len - start < partition_tokens ? len - start : partition_tokens;
    const int head0 = kv_head * Q_PER_KV;

    auto partial_row = [&](int i) {
        return tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
               static_cast<int64_t>(head0 + i) * tmp_out_stride_head +
               static_cast<int64_t>(partition) * tmp_out_stride_partition;
    };
    auto stat_index = [&](int i) {
        return static_cast<int64_t>(seq) * max_logits_stride_seq +
               static_cast<int64_t>(head0 + i) * max_logits_stride_head + partition;
    };

    if (num_blocks < 1) {
        // No block to read: every token is masked, an empty partition of weight 0.
        if (warp < Q_PER_KV) {
            for (int d = lane; d < kXqaHeadDim; d += 32) store_element(partial_row(warp) + d, 0.0f);
            if (lane == 0) {
                max_logits[stat_index(warp)] = kMaskedLogit;
                exp_sums[stat_index(warp)] = 0.0f;
            }
        }
        return;
    }

    unsigned char* const smem = gpu::dynamic_shared<unsigned char>();
    __half* const query_tile = reinterpret_cast<__half*>(smem + Layout::kQueryOffset);
    __half* const tile = reinterpret_cast<__half*>(smem + Layout::kTileOffset);
    float* const scores = reinterpret_cast<float*>(smem + Layout::kScoreOffset);
    int* const token_block = reinterpret_cast<int*>(smem + Layout::kTokenBlockOffset);
    int* const token_slot = reinterpret_cast<int*>(smem + Layout::kTokenSlotOffset);
    unsigned short* const lut = reinterpret_cast<unsigned short*>(smem + Layout::kLutOffset);
    int* const page_ids = reinterpret_cast<int*>(smem + Layout::kPageIdOffset);

    // ---- staging that serves the whole partition ----
    {
        const int vectors = kXqaQueryRows * (kXqaHeadDim / 8);
        for (int v = tid; v < vectors; v += CTA_THREADS) {
            const int row = v / (kXqaHeadDim / 8);
            const int column = (v % (kXqaHeadDim / 8)) * 8;
            uint4 value = make_uint4(0, 0, 0, 0);
            if (row < Q_PER_KV) {
                const __half* q_row = q + static_cast<int64_t>(seq) * q_stride_seq +
                                      static_cast<int64_t>(head0 + row) * q_stride_head;
                value = *reinterpret_cast<const uint4*>(q_row + column);
            }
            *reinterpret_cast<uint4*>(query_tile + row * Layout::kQueryPitch + column) = value;
        }
    }
    if constexpr (SHARED_LUT) {
        for (int code = tid; code < 256; code += CTA_THREADS)
            lut[code] = static_cast<unsigned short>(fp8_pair_to_half2<kKvCacheDtypeFp8E4m3>(code));
    }
    const int first_logical_block = start / page;
    if constexpr (PAGE_IDS) {
        const int count = (start + tokens - 1) / page - first_logical_block + 1;
        for (int i = tid; i < count; i += CTA_THREADS)
            page_ids[i] = physical_block_of(block_table, seq, max_num_blocks, first_logical_block + i, num_blocks);
        __syncthreads();  // the token table below reads the staged ids
    }

    // Block and slot of every token of the chunk at c0 (masked past its end), for the loaders.
    auto build_token_table = [&](int c0, int chunk_tokens) {
        for (int i = tid; i < kXqaChunkTokens; i += CTA_THREADS) {
            int block = kInvalidPhysicalBlock;
            int slot = 0;
            if (i < chunk_tokens) {
                const int token = start + c0 + i;
                const int logical = token / page;
                slot = token - logical * page;
                if constexpr (PAGE_IDS) block = page_ids[logical - first_logical_block];
                else block = physical_block_of(block_table, seq, max_num_blocks, logical, num_blocks);
            }
            token_block[i] = block;
            token_slot[i] = slot;
        }
    };

    // Rows of this KV head in each cache, as byte addresses; fixed layouts use constant strides
    // with no head term (one KV head per cache row).
    constexpr size_t kElementBytes = KV_DTYPE == kKvCacheDtypeFp16 ? 2 : 1;
    auto head_rows = [&](const void* cache, int64_t stride_block, int64_t stride_slot, int64_t stride_head,
                         int first_dim) {
        if constexpr (FIXED_LAYOUT) {
            constexpr uint64_t kBlockStride = KV_DTYPE == kKvCacheDtypeFp8E4m3 ? PAGE_SIZE * 512 : PAGE_SIZE * 256;
            return PagedHeadRows{static_cast<const unsigned char*>(cache) + first_dim * kElementBytes,
                                 kBlockStride * kElementBytes, 256 * kElementBytes};
        } else {
            return paged_head_rows(cache, PagedCacheStrides{stride_block, stride_slot, stride_head}, kv_head,
                                   kElementBytes, first_dim * kElementBytes);
        }
    };
    auto key_rows = [&](int first_dim) { return head_rows(k_cache, k_stride_block, k_stride_slot, k_stride_head, first_dim); };
    auto value_rows = [&](int first_dim) {
        return head_rows(v_cache, v_stride_block, v_stride_slot, v_stride_head, first_dim);
    };

    const float logit_scale = KV_DTYPE == kKvCacheDtypeFp16 ? scale : scale * k_scale;
    const bool key_loader = tid >= CTA_THREADS - Layout::kKeyLoaderThreads;
    const int key_thread = tid - (CTA_THREADS - Layout::kKeyLoaderThreads);

    // Q . K^T of the 8 query rows with 32 of the chunk's tokens (warps 0-3), over `dims` head
    // dimensions from `first_dim`, the keys' slice being in `buffer`.
    wmma::fragment<wmma::accumulator, 8, 32, 16, float> score_acc;
    auto multiply_slice = [&](const __half* buffer, int first_dim, int dims) {
#pragma unroll 1
        for (int k = 0; k < dims; k += 16) {
            wmma::fragment<wmma::matrix_a, 8, 32, 16, __half, wmma::row_major> a;
            wmma::fragment<wmma::matrix_b, 8, 32, 16, __half, wmma::col_major> b;
            wmma::load_matrix_sync(a, query_tile + first_dim + k, Layout::kQueryPitch);
            wmma::load_matrix_sync(b, buffer + 32 * warp * Layout::kTilePitch + k, Layout::kTilePitch);
            wmma::mma_sync(score_acc, a, b, score_acc);
        }
    };
    auto store_scores = [&]() {
#pragma unroll
        for (int i = 0; i < score_acc.num_elements; ++i) score_acc.x[i] *= logit_scale;
        wmma::store_matrix_sync(scores + 32 * warp, score_acc, kXqaChunkTokens, wmma::mem_row_major);
    };

    // With one CTA per SM the registers allow a stage's loads to stay in flight across the compute of
    // the previous stage; instances built for two CTAs per SM load and store each stage back to back
    // and leave the overlap to the other CTA (and, with the QK pipeline, to the loader warps).
    constexpr bool kHoldStages = MIN_CTAS_PER_SM == 1 && !QK_PIPELINE;
    XqaHeadState head;
    ValueStage value_stage;
    [[maybe_unused]] KeyStage pipeline_key_stage;
    // One object where the types agree, so the registers of the stage are never addressed through
    // a pointer that could name either.
    KeyStage& key_stage = [&]() -> KeyStage& {
        if constexpr (QK_PIPELINE) return pipeline_key_stage;
        else return value_stage;
    }();

    build_token_table(0, tokens < kXqaChunkTokens ? tokens : kXqaChunkTokens);
    __syncthreads();
    if constexpr (kHoldStages) key_stage.load(key_rows(0), token_block, token_slot, tid);

    for (int c0 = 0; c0 < tokens; c0 += kXqaChunkTokens) {
        const int chunk_tokens = tokens - c0 < kXqaChunkTokens ? tokens - c0 : kXqaChunkTokens;
        const bool first_chunk = c0 == 0;
        const bool has_next = c0 + kXqaChunkTokens < tokens;

        if (warp < kXqaScoreWarps) wmma::fill_fragment(score_acc, 0.0f);
        if constexpr (QK_PIPELINE) {
            // The loader warps stage slice s + 1 into one buffer while warps 0-3 multiply slice s in
            // the other; the barrier of each step hands both buffers over.
            if (key_loader) {
                key_stage.load(key_rows(0), token_block, token_slot, key_thread);
                xqa_store_stage<Layout, SHARED_LUT>(key_stage, lut, tile, key_thread);
            }
            __syncthreads();
#pragma unroll 1
            for (int s = 0; s < 4; ++s) {
                if (key_loader) {
                    if (s < 3) {
                        key_stage.load(key_rows(64 * (s + 1)), token_block, token_slot, key_thread);
                        xqa_store_stage<Layout, SHARED_LUT>(key_stage, lut, tile + ((s + 1) % 2) * Layout::kBufferHalves, key_thread);
                    }
                } else if (warp < kXqaScoreWarps) {
                    multiply_slice(tile + (s % 2) * Layout::kBufferHalves, 64 * s, 64);
                    if (s == 3) store_scores();
                }
                __syncthreads();
            }
        } else {
            if constexpr (!kHoldStages) key_stage.load(key_rows(0), token_block, token_slot, tid);
            xqa_store_stage<Layout, SHARED_LUT>(key_stage, lut, tile, tid);
            __syncthreads();
            if constexpr (kHoldStages) key_stage.load(key_rows(128), token_block, token_slot, tid);
            if (warp < kXqaScoreWarps) multiply_slice(tile, 0, 128);
            __syncthreads();  // the tile takes the second key half
            if constexpr (!kHoldStages) key_stage.load(key_rows(128), token_block, token_slot, tid);
            xqa_store_stage<Layout, SHARED_LUT>(key_stage, lut, tile, tid);
            __syncthreads();
            if constexpr (kHoldStages) value_stage.load(value_rows(0), token_block, token_slot, tid);
            if (warp < kXqaScoreWarps) {
                multiply_slice(tile, 128, 128);
                store_scores();
            }
            __syncthreads();  // scores complete; the tile is free for the values
        }

        if constexpr (!kHoldStages) {
            value_stage.load(value_rows(0), token_block, token_slot, tid);
            xqa_store_stage<Layout, SHARED_LUT>(value_stage, lut, tile, tid);
        }
        if (warp < Q_PER_KV)
            head.online_softmax(scores + warp * kXqaChunkTokens, token_block, chunk_tokens, first_chunk, lane);
        if constexpr (kHoldStages) xqa_store_stage<Layout, SHARED_LUT>(value_stage, lut, tile, tid);
        __syncthreads();  // weights and the first value half are in place

        if constexpr (kHoldStages) value_stage.load(value_rows(128), token_block, token_slot, tid);
        if (warp < Q_PER_KV)
            head.accumulate_values<Layout::kBufferDims>(scores + warp * kXqaChunkTokens, tile, Layout::kTilePitch,
                                                        Layout::kBufferHalves, chunk_tokens, 0, lane);
        __syncthreads();  // the tile takes the second value half

        // The next chunk's token table is written once every load of this chunk has read the table:
        // right away when the loads were issued before the barrier (the stage keeps its rows' validity
        // itself), else after the next barrier.
        const int next_tokens = tokens - c0 - kXqaChunkTokens;
        auto build_next_table = [&] {
            if (has_next)
                build_token_table(c0 + kXqaChunkTokens, next_tokens < kXqaChunkTokens ? next_tokens : kXqaChunkTokens);
        };
        if constexpr (!kHoldStages) value_stage.load(value_rows(128), token_block, token_slot, tid);
        xqa_store_stage<Layout, SHARED_LUT>(value_stage, lut, tile, tid);
        if constexpr (kHoldStages) build_next_table();
        __syncthreads();

        if constexpr (kHoldStages) {
            if (has_next) key_stage.load(key_rows(0), token_block, token_slot, tid);
        } else {
            build_next_table();
        }
        if (warp < Q_PER_KV)
            head.accumulate_values<Layout::kBufferDims>(scores + warp * kXqaChunkTokens, tile, Layout::kTilePitch,
                                                        Layout::kBufferHalves, chunk_tokens, 1, lane);
        __syncthreads();  // scores and tile are rewritten by the next chunk
    }

    // ---- epilogue: the partition's output normalised by its own sum ----
    if (warp < Q_PER_KV) {
        const float inv_sum = head.running_sum > 0.0f ? 1.0f / head.running_sum : 0.0f;
        TmpT* const out_row = partial_row(warp);
#pragma unroll
        for (int k = 0; k < 8; ++k) {
            const int d = 128 * (k / 4) + lane + 32 * (k % 4);
            float value = head.acc[k] * inv_sum;
            if constexpr (KV_DTYPE != kKvCacheDtypeFp16) value = value * v_scale;
            store_element(out_row + d, value);
        }
        if (lane == 0) {
            max_logits[stat_index(warp)] = head.running_max;
            exp_sums[stat_index(warp)] = head.running_sum;
        }
    }
}

}  // namespace tavrin

// Paged prefill kernel: one CTA of 512 threads attends BM consecutive query rows of one
// (sequence, query head) to the keys and values of that sequence in a paged KV cache, walking
// the keys in tiles of BN with an online softmax, and writes the FP16 output rows and their
// log-sum-exp (or, in split-partial mode, the unnormalised partial results of a range of tiles).
//
// Every instance computes the same result; the variants differ in tile shapes and in how the key
// and value tiles reach the tensor cores:
//   * staged (generic instances, and the low-shared-memory scalar-QK ones): the tile's keys, then
//     its values, are copied into shared memory as FP16 (FP8 codes decoded and scaled on the way),
//     rows past the sequence zero;
//   * direct (low-shared-memory tensor-core instances): key and value fragments are loaded straight
//     from the cache, one 16-key chunk (always inside one page) at a time; the last partial chunk
//     of a sequence is multiplied on the scalar units so that slots past the end are never read.
// Scores, probabilities, the per-row statistics and the output accumulator live in shared memory;
// tensor-core fragments only ever move between memory and the products (their element layout is
// never relied on).
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "fused_mha_forward_paged_common.cuh"
#include "fused_mha_forward_paged_launch.h"
#include "kv_cache_dtype.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

// Dynamic shared memory of each launcher instance (bytes), as the launch contract states it.
constexpr int prefill_paged_shared_bytes(int D, bool low_smem, bool scalar_qk, bool bm32,
                                         bool output_stride_268, bool sw_pipeline_qk,
                                         bool sw_pipeline_pv) {
    if (!low_smem) {
        return D == 16 ? 79360 : D == 32 ? 62336 : D == 64 ? 81536 : D == 128 ? 97920 : 96640;
    }
    if (scalar_qk) return bm32 ? 75648 : 46336;
    if (bm32) return 71552;
    if (output_stride_268) return sw_pipeline_qk && sw_pipeline_pv ? 44928 : 36352;
    return 36096;
}

template <int D, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK, bool BM32,
          bool OUTPUT_STRIDE_268, bool SW_PIPELINE_QK, bool SW_PIPELINE_PV>
struct PrefillPagedTraits {
    static_assert(D == 16 || D == 32 || D == 64 || D == 128 || D == 256,
                  "paged prefill head dimensions");
    static_assert(!LOW_SMEM || D == 256, "the low-shared-memory family is D = 256 only");
    static_assert(LOW_SMEM || !(CONTIG_FAST || SCALAR_QK || BM32 || OUTPUT_STRIDE_268 ||
                                SW_PIPELINE_QK || SW_PIPELINE_PV),
                  "variant switches belong to the low-shared-memory family");

    static constexpr int kThreads = prefill::kThreads;
    static constexpr int kWarps = prefill::kWarps;
    static constexpr int kHeadDim = D;
    // Query rows per CTA and keys per KV tile.
    static constexpr int kBlockM = prefill_paged_block_m(D, LOW_SMEM, BM32);
    static constexpr int kBlockN = prefill_paged_block_n(D, LOW_SMEM, SCALAR_QK);

    // Keys and values copied into shared memory, or read from the cache into fragments.
    static constexpr bool kStagedKv = !LOW_SMEM || SCALAR_QK;
    // Pages resolved once per 16-key chunk (page sizes are multiples of 16 in this family) or
    // once per key (any page size).
    static constexpr bool kChunkPages = LOW_SMEM;
    static constexpr int kChunkKeys = 16;
    static constexpr int kChunks = kBlockN / kChunkKeys;

    // Tensor-core tiles are 16 x 16 x 16.
    static constexpr int kRowBlocks = kBlockM / 16;
    static constexpr int kKeyBlocks = kBlockN / 16;
    static constexpr int kDimBlocks = D / 16;
    // Score columns each lane of a row's warp handles.
    static constexpr int kColumnsPerLane = (kBlockN + 31) / 32;
    // 16-byte pieces (8 elements) of one key or value row.
    static constexpr int kPiecesPerRow = D / 8;

    // Row strides of the shared tiles, in elements. FP16 rows are padded by 16 bytes so that
    // consecutive rows of a tensor-core load start in different banks; the accumulator of the
    // low-shared-memory family has its own fixed stride.
    static constexpr int kQStride = D + 8;
    static constexpr int kKvStride = D + 8;
    static constexpr int kScoreStride = kBlockN;          // floats
    static constexpr int kProbStride = 2 * kBlockN;       // halves: row r's probabilities overwrite
                                                          // the first half of row r's scores
    static constexpr int kAccStride = LOW_SMEM ? (OUTPUT_STRIDE_268 ? 268 : 264) : D + 4;

    // Shared memory layout (byte offsets; every region 16-byte aligned).
    static constexpr int kQOffset = 0;
    static constexpr int kQBytes = kBlockM * kQStride * 2;
    static constexpr int kKvOffset = kQOffset + kQBytes;
    static constexpr int kKvBytes = kStagedKv ? kBlockN * kKvStride * 2 : 0;
    static constexpr int kScoreOffset = kKvOffset + kKvBytes;
    static constexpr int kScoreBytes = kBlockM * kScoreStride * 4;
    static constexpr int kAccOffset = kScoreOffset + kScoreBytes;
    static constexpr int kAccBytes = kBlockM * kAccStride * 4;
    static constexpr int kRowMaxOffset = kAccOffset + kAccBytes;
    static constexpr int kRowSumOffset = kRowMaxOffset + kBlockM * 4;
    static constexpr int kPageOffset = kRowSumOffset + kBlockM * 4;
    // Per chunk: physical block and first slot; per key: physical block.
    static constexpr int kPageBytes = kChunkPages ? kChunks * 8 : kBlockN * 4;
    static constexpr int kLayoutBytes = kPageOffset + kPageBytes;

    static constexpr int kSharedBytes =
        prefill_paged_shared_bytes(D, LOW_SMEM, SCALAR_QK, BM32, OUTPUT_STRIDE_268,
                                   SW_PIPELINE_QK, SW_PIPELINE_PV);

    static_assert(kLayoutBytes <= kSharedBytes, "shared layout exceeds the launch's size");
    static_assert(kQOffset % 16 == 0 && kKvOffset % 16 == 0 && kScoreOffset % 16 == 0 &&
                      kAccOffset % 16 == 0 && kRowMaxOffset % 16 == 0 && kPageOffset % 16 == 0,
                  "shared regions start 16-byte aligned");
    static_assert(kBlockM % 16 == 0 && kBlockN % 16 == 0, "whole tensor-core tiles");
    static_assert(kBlockM >= kWarps || kBlockM == 16, "rows are spread over the warps");
    static_assert(!LOW_SMEM || !SCALAR_QK || kBlockM * kBlockN % kThreads == 0,
                  "scalar scores: whole rounds of the block");
};

namespace prefill {

namespace wmma = nvcuda::wmma;

// The CTA's view of one (sequence, query head, query tile) and its visibility rule.
template <bool CAUSAL, bool ANCHORED>
struct RowWindow {
    int seq_len;          // keys of the sequence (clamped to the block table's capacity)
    int first_position;   // absolute position of the CTA's first query row
    int window_left;
    int window_right;
    int anchor_len;
    int anchored_window;

    __device__ __forceinline__ int position(int row) const { return first_position + row; }

    // Whether the query at `pos` may attend key `key` (< seq_len). 64-bit arithmetic: windows
    // up to INT32_MAX must not wrap.
    __device__ __forceinline__ bool visible(int key, int pos) const {
        const int64_t k = key, p = pos;
        if (window_left >= 0 && k < p - window_left) return false;
        if (CAUSAL && k > p) return false;
        if (window_right >= 0 && k > p + window_right) return false;
        if (ANCHORED && !(key < anchor_len || p - k < anchored_window)) return false;
        return true;
    }
};

// Physical block of logical block `logical` from a sequence's block-table row, or
// kInvalidPhysicalBlock when the table names a block the cache does not have.
__device__ __forceinline__ int checked_block(const int* table_row, int logical, int num_blocks) {
    const int block = table_row[logical];
    return (block >= 0 && block < num_blocks) ? block : kInvalidPhysicalBlock;
}

// Element offset of key `j` of the current tile from the start of its KV head's rows, in a cache
// with the given block and slot strides. The chunked form takes the chunk's own page, or with
// `linear` the first chunk's page and slot plus j (pages stored back to back: checked before
// `linear` is set).
template <class Traits>
struct TilePages {
    const int* key_block;    // per key (generic)
    const int* chunk_block;  // per chunk (low-shared-memory)
    const int* chunk_slot;
    int tile_first_key;
    int block_size;
    bool linear;

    __device__ __forceinline__ bool valid(int j) const {
        const int block = Traits::kChunkPages ? chunk_block[j / Traits::kChunkKeys] : key_block[j];
        return block != kInvalidPhysicalBlock;
    }

    // Only asked for keys of valid blocks, so no factor is negative: the products are taken
    // unsigned, 32 by 64 bits, which costs half the instructions of signed 64-bit ones.
    __device__ __forceinline__ int64_t offset(int j, int64_t block_stride, int64_t slot_stride) const {
        uint32_t block, slot;
        if constexpr (Traits::kChunkPages) {
            const int chunk = linear ? 0 : j / Traits::kChunkKeys;
            block = static_cast<uint32_t>(chunk_block[chunk]);
            slot = static_cast<uint32_t>(chunk_slot[chunk] + (j - chunk * Traits::kChunkKeys));
        } else {
            block = static_cast<uint32_t>(key_block[j]);
            slot = static_cast<uint32_t>((tile_first_key + j) % block_size);
        }
        return static_cast<int64_t>(static_cast<uint64_t>(block) * static_cast<uint64_t>(block_stride) +
                                    static_cast<uint64_t>(slot) * static_cast<uint64_t>(slot_stride));
    }
};

}  // namespace prefill

template <int D, bool LOW_SMEM, bool CONTIG_FAST, bool SCALAR_QK, bool BM32, bool SPLIT_PARTIAL,
          bool CAUSAL, int KV, bool OUTPUT_STRIDE_268, bool SW_PIPELINE_QK, bool SW_PIPELINE_PV,
          bool ANCHORED>
__global__ void __launch_bounds__(prefill::kThreads, prefill::kMinBlocksPerSm)
    flash_attention_forward_kernel_paged(const PrefillPagedParams p) {
    using Traits = PrefillPagedTraits<D, LOW_SMEM, CONTIG_FAST, SCALAR_QK, BM32, OUTPUT_STRIDE_268,
                                      SW_PIPELINE_QK, SW_PIPELINE_PV>;
    namespace wmma = prefill::wmma;
    using prefill::kMaskedScore;
    constexpr int BM = Traits::kBlockM;
    constexpr int BN = Traits::kBlockN;
    static_assert(KV >= kKvCacheDtypeFp16 && KV <= kKvCacheDtypeFp8E5m2, "cache codes 0, 1, 2");
    static_assert(!ANCHORED || (CAUSAL && KV == kKvCacheDtypeFp16),
                  "the anchored window is causal and FP16-only");
    static_assert(!LOW_SMEM || KV == kKvCacheDtypeFp16, "the low-shared-memory family reads FP16");
    static_assert(!SPLIT_PARTIAL || D == 256, "split partials are rows of 256");

    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;

    // ---- CTA setup: every exit below is taken by the whole CTA, before any barrier ----
    const int64_t bh = blockIdx.z;
    if (bh >= static_cast<int64_t>(p.B) * p.H) return;
    const int b = static_cast<int>(bh / p.H);
    const int h = static_cast<int>(bh % p.H);
    const int kv_head = h / (p.H / p.Hkv);
    const int q_row0 = static_cast<int>(blockIdx.x) * BM;
    if (q_row0 >= p.M) return;
    const int rows = p.M - q_row0 < BM ? p.M - q_row0 : BM;
    const int seq_len = clamped_seq_len(p.seq_lens[b], p.kv_capacity);
    const int q_offset = seq_len > p.M ? seq_len - p.M : 0;

    prefill::RowWindow<CAUSAL, ANCHORED> window{seq_len, q_offset + q_row0, p.window_left,
                                                 p.window_right, 0, 0};
    if constexpr (ANCHORED) {
        window.anchor_len = p.anchor_lens[b];
        window.anchored_window = p.anchored_window;
    }

    // KV tiles the CTA's rows may see.
    const int64_t first_pos = window.position(0);
    const int64_t last_pos = window.position(rows - 1);
    // First key any row of the CTA may see (never beyond the sequence, so it fits an int).
    int first_key = 0;
    if (p.window_left >= 0 && first_pos - p.window_left > 0)
        first_key = static_cast<int>(
            first_pos - p.window_left < seq_len ? first_pos - p.window_left : seq_len);
    int64_t last_key = seq_len - 1;
    if (CAUSAL && last_pos < last_key) last_key = last_pos;
    if (p.window_right >= 0 && last_pos + p.window_right < last_key) last_key = last_pos + p.window_right;
    int tile_end = 0;
    if (last_key >= 0) {
        const int64_t tiles_in_sequence = (static_cast<int64_t>(seq_len) + BN - 1) / BN;
        const int64_t tiles_to_last = last_key / BN + 1;
        tile_end = static_cast<int>(tiles_in_sequence < tiles_to_last ? tiles_in_sequence : tiles_to_last);
    }
    int tile_begin = first_key / BN;
    if constexpr (SPLIT_PARTIAL) {
        const int64_t per_split = p.tiles_per_split > 1 ? p.tiles_per_split : 1;
        const int64_t split_begin = static_cast<int64_t>(blockIdx.y) * per_split;
        const int64_t split_end = split_begin + per_split;
        if (split_begin > tile_begin)
            tile_begin = static_cast<int>(split_begin < tile_end ? split_begin : tile_end);
        // The last split takes every remaining tile: keys past the splits' planned range (a
        // sequence longer than the call's max_kv_len) are attended, not dropped.
        const bool last_split = blockIdx.y + 1 == gridDim.y;
        if (!last_split && split_end < tile_end) tile_end = static_cast<int>(split_end);
    }

    // ---- shared memory ----
    unsigned char* smem = gpu::dynamic_shared<unsigned char>();
    __half* q_tile = reinterpret_cast<__half*>(smem + Traits::kQOffset);
    __half* kv_tile = reinterpret_cast<__half*>(smem + Traits::kKvOffset);
    float* scores = reinterpret_cast<float*>(smem + Traits::kScoreOffset);
    __half* probs = reinterpret_cast<__half*>(smem + Traits::kScoreOffset);
    float* acc = reinterpret_cast<float*>(smem + Traits::kAccOffset);
    float* row_max = reinterpret_cast<float*>(smem + Traits::kRowMaxOffset);
    float* row_sum = reinterpret_cast<float*>(smem + Traits::kRowSumOffset);
    int* key_block = reinterpret_cast<int*>(smem + Traits::kPageOffset);
    int* chunk_block = key_block;
    int* chunk_slot = key_block + Traits::kChunks;

    // Query rows past M are zero; the accumulator and the row statistics start empty.
    const __half* q = static_cast<const __half*>(p.q);
    const int64_t q_base = (bh * p.M + q_row0) * D;
    {
        // All of a thread's query elements are loaded before the first is stored; an element of a
        // row past `rows` reads the CTA's last element instead and is stored as zero.
        constexpr int kPerThread = (BM * D + Traits::kThreads - 1) / Traits::kThreads;
        const int last = rows * D - 1;
        __half value[kPerThread];
#pragma unroll
        for (int i = 0; i < kPerThread; ++i) value[i] = q[q_base + min(tid + i * Traits::kThreads, last)];
#pragma unroll
        for (int i = 0; i < kPerThread; ++i) {
            const int e = tid + i * Traits::kThreads;
            if (BM * D % Traits::kThreads != 0 && e >= BM * D) break;
            const int r = e / D, d = e % D;
            q_tile[r * Traits::kQStride + d] = r < rows ? value[i] : __float2half_rn(0.0f);
            acc[r * Traits::kAccStride + d] = 0.0f;
        }
    }
    for (int r = tid; r < BM; r += Traits::kThreads) {
        row_max[r] = kMaskedScore;
        row_sum[r] = 0.0f;
    }
    __syncthreads();

    // What the tile loop reads, resolved once for the CTA: the rows of its KV head in both caches,
    // its sequence's block-table row and its row of the block-sparse mask. (Fewer values live
    // across the loop than the parameters they come from.)
    using CacheElement = std::conditional_t<KV == kKvCacheDtypeFp16, __half, uint8_t>;
    const int64_t k_block_stride = p.k_stride[0], k_slot_stride = p.k_stride[1];
    const int64_t v_block_stride = p.v_stride[0], v_slot_stride = p.v_stride[1];
    const CacheElement* k_head = static_cast<const CacheElement*>(p.k_cache) + kv_head * p.k_stride[2];
    const CacheElement* v_head = static_cast<const CacheElement*>(p.v_cache) + kv_head * p.v_stride[2];
    const int* table_row = p.block_table + static_cast<int64_t>(b) * p.max_num_blocks;
    const bool pages_back_to_back = k_block_stride == static_cast<int64_t>(p.block_size) * k_slot_stride &&
                                    v_block_stride == static_cast<int64_t>(p.block_size) * v_slot_stride;
    // The mask's row of the CTA's first query row; its entries are read only inside the mask's
    // extents, a pair outside them counting as 0 (skipped).
    const int mask_block_n = p.bfla_block_mask != nullptr ? p.bfla_mask_block_n : 0;
    const bool masked = mask_block_n >= 1;
    const int* mask_row = p.bfla_block_mask;
    int mask_key_tiles = 0;
    if (masked && q_row0 / mask_block_n < p.mask_query_tiles) {
        mask_row += static_cast<int64_t>(b) * p.mask_stride[0] +
                    static_cast<int64_t>(kv_head) * p.mask_stride[1] +
                    static_cast<int64_t>(q_row0 / mask_block_n) * p.mask_stride[2];
        mask_key_tiles = p.mask_key_tiles;
    }

    for (int tile = tile_begin; tile < tile_end; ++tile) {
        const int k0 = tile * BN;
        const int n_valid = seq_len - k0 < BN ? seq_len - k0 : BN;
        // A tile that ends before the first key any row may see (rows past a short sequence).
        if (k0 + n_valid <= first_key) continue;
        // One mask entry, at the CTA's first row and the tile's first key, decides for the whole
        // CTA and tile.
        if (masked) {
            const int mask_column = k0 / mask_block_n;
            if (mask_column >= mask_key_tiles ||
                mask_row[static_cast<int64_t>(mask_column) * p.mask_stride[3]] == 0)
                continue;
        }

        // ---- pages of the tile's keys ----
        if constexpr (Traits::kChunkPages) {
            for (int c = tid; c < Traits::kChunks; c += Traits::kThreads) {
                const int first = k0 + c * Traits::kChunkKeys;
                int block = kInvalidPhysicalBlock, slot = 0;
                if (c * Traits::kChunkKeys < n_valid) {
                    const int logical = first / p.block_size;
                    block = prefill::checked_block(table_row, logical, p.num_blocks);
                    slot = first - logical * p.block_size;
                }
                chunk_block[c] = block;
                chunk_slot[c] = slot;
            }
        } else {
            for (int j = tid; j < BN; j += Traits::kThreads) {
                key_block[j] = j < n_valid ? prefill::checked_block(table_row, (k0 + j) / p.block_size,
                                                                     p.num_blocks)
                                           : kInvalidPhysicalBlock;
            }
        }
        __syncthreads();

        prefill::TilePages<Traits> pages{key_block, chunk_block, chunk_slot, k0, p.block_size, false};
        if constexpr (CONTIG_FAST) {
            // Linear addressing from the first chunk when the tile's chunks sit in consecutive
            // physical blocks and the cache stores its pages back to back (otherwise the linear
            // form would not reach the chunks' own slots).
            bool contiguous = pages_back_to_back && chunk_block[0] != kInvalidPhysicalBlock;
            for (int c = 1; contiguous && c * Traits::kChunkKeys < n_valid; ++c) {
                const int run = chunk_slot[0] + c * Traits::kChunkKeys;
                contiguous = chunk_block[c] == chunk_block[0] + run / p.block_size &&
                             chunk_slot[c] == run % p.block_size;
            }
            pages.linear = contiguous;
        }

        // ---- keys: copy into shared memory (staged) ----
        auto stage_rows = [&](const CacheElement* rows, int64_t block_stride, int64_t slot_stride,
                              float scale) {
            // Each thread copies one fixed 16-byte piece of every kKeysPerPass-th key.
            constexpr int kKeysPerPass = Traits::kThreads / Traits::kPiecesPerRow;
            static_assert(Traits::kThreads % Traits::kPiecesPerRow == 0, "whole keys per pass");
            const int piece = tid % Traits::kPiecesPerRow;
            if constexpr (KV == kKvCacheDtypeFp16) {
                // The pieces of kStageLoadsInFlight keys are loaded before any is stored. A key
                // past the sequence or in a block outside the cache reads block 0, slot 0 of the
                // head instead and is stored as zeros, so no load waits behind a branch; a cache
                // without blocks has nothing to read, and every piece is zero.
                constexpr int kInFlight = prefill::kStageLoadsInFlight;
                const bool cache_has_blocks = p.num_blocks > 0;
#pragma unroll 1
                for (int first = tid / Traits::kPiecesPerRow; first < BN; first += kInFlight * kKeysPerPass) {
                    uint4 value[kInFlight];
                    bool keep[kInFlight];
#pragma unroll
                    for (int u = 0; u < kInFlight; ++u) {
                        const int j = first + u * kKeysPerPass;
                        const int key = j < BN ? j : BN - 1;
                        keep[u] = j < n_valid && pages.valid(key);
                        const int64_t offset = keep[u] ? pages.offset(key, block_stride, slot_stride) : 0;
                        value[u] = cache_has_blocks ? prefill::load_cache_piece<KV>(rows + offset + 8 * piece, scale)
                                                    : prefill::zero_piece();
                    }
#pragma unroll
                    for (int u = 0; u < kInFlight; ++u) {
                        const int j = first + u * kKeysPerPass;
                        if (j < BN)
                            *reinterpret_cast<uint4*>(kv_tile + j * Traits::kKvStride + 8 * piece) =
                                keep[u] ? value[u] : prefill::zero_piece();
                    }
                }
            } else {
                // FP8 codes are read and decoded one byte at a time.
#pragma unroll 1
                for (int j = tid / Traits::kPiecesPerRow; j < BN; j += kKeysPerPass) {
                    uint4 value = prefill::zero_piece();
                    if (j < n_valid && pages.valid(j))
                        value = prefill::load_cache_piece<KV>(
                            rows + pages.offset(j, block_stride, slot_stride) + 8 * piece, scale);
                    *reinterpret_cast<uint4*>(kv_tile + j * Traits::kKvStride + 8 * piece) = value;
                }
            }
        };
        if constexpr (Traits::kStagedKv) {
            stage_rows(k_head, k_block_stride, k_slot_stride, p.k_scale);
            __syncthreads();
        }

        // ---- scores: S = Q K^T for the keys of the tile (columns past n_valid are not used) ----
        if constexpr (SCALAR_QK) {
            for (int e = tid; e < BM * BN; e += Traits::kThreads) {
                const int r = e / BN, j = e % BN;
                if (j >= n_valid) continue;
                const __half* q_row = q_tile + r * Traits::kQStride;
                const __half* k_row = kv_tile + j * Traits::kKvStride;
                float dot = 0.0f;
                for (int d = 0; d < D; ++d)
                    dot = fmaf(prefill::half_value(q_row[d]), prefill::half_value(k_row[d]), dot);
                scores[r * Traits::kScoreStride + j] = dot;
            }
        } else {
            for (int blk = warp; blk < Traits::kRowBlocks * Traits::kKeyBlocks; blk += Traits::kWarps) {
                const int rb = blk / Traits::kKeyBlocks;
                const int kb = blk % Traits::kKeyBlocks;
                if (kb * 16 >= n_valid) continue;
                wmma::fragment<wmma::accumulator, 16, 16, 16, float> s_frag;
                wmma::fill_fragment(s_frag, 0.0f);
                const __half* q_rows = q_tile + rb * 16 * Traits::kQStride;
                if constexpr (Traits::kStagedKv) {
                    const __half* k_rows = kv_tile + kb * 16 * Traits::kKvStride;
#pragma unroll 1
                    for (int kd = 0; kd < Traits::kDimBlocks; ++kd) {
                        wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a;
                        wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> bk;
                        wmma::load_matrix_sync(a, q_rows + kd * 16, Traits::kQStride);
                        wmma::load_matrix_sync(bk, k_rows + kd * 16, Traits::kKvStride);
                        wmma::mma_sync(s_frag, a, bk, s_frag);
                    }
                } else if (pages.valid(kb * 16)) {
                    // Key rows of the chunk straight from the cache: 16 consecutive slots of one
                    // page, k_stride[1] apart. Slots past the sequence may be read here; their
                    // scores are never used.
                    const __half* k_rows = k_head + pages.offset(kb * 16, k_block_stride, k_slot_stride);
                    const unsigned ldk = static_cast<unsigned>(k_slot_stride);
                    using KeyFragment = wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major>;
                    using QueryFragment = wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major>;
                    if constexpr (SW_PIPELINE_QK) {
                        // The next key fragment is requested before the product on the current one
                        // (two steps per round, so no fragment is indexed at run time).
                        static_assert(Traits::kDimBlocks % 2 == 0, "whole rounds of two steps");
                        KeyFragment even, odd;
                        wmma::load_matrix_sync(even, k_rows, ldk);
#pragma unroll 1
                        for (int kd = 0; kd < Traits::kDimBlocks; kd += 2) {
                            QueryFragment a;
                            wmma::load_matrix_sync(odd, k_rows + (kd + 1) * 16, ldk);
                            wmma::load_matrix_sync(a, q_rows + kd * 16, Traits::kQStride);
                            wmma::mma_sync(s_frag, a, even, s_frag);
                            if (kd + 2 < Traits::kDimBlocks)
                                wmma::load_matrix_sync(even, k_rows + (kd + 2) * 16, ldk);
                            wmma::load_matrix_sync(a, q_rows + (kd + 1) * 16, Traits::kQStride);
                            wmma::mma_sync(s_frag, a, odd, s_frag);
                        }
                    } else {
#pragma unroll 1
                        for (int kd = 0; kd < Traits::kDimBlocks; ++kd) {
                            QueryFragment a;
                            KeyFragment bk;
                            wmma::load_matrix_sync(a, q_rows + kd * 16, Traits::kQStride);
                            wmma::load_matrix_sync(bk, k_rows + kd * 16, ldk);
                            wmma::mma_sync(s_frag, a, bk, s_frag);
                        }
                    }
                }
                wmma::store_matrix_sync(scores + rb * 16 * Traits::kScoreStride + kb * 16, s_frag,
                                        Traits::kScoreStride, wmma::mem_row_major);
            }
        }
        __syncthreads();

        // ---- values (staged) and the online softmax; the two touch different memory ----
        if constexpr (Traits::kStagedKv) stage_rows(v_head, v_block_stride, v_slot_stride, p.v_scale);

        for (int r = warp; r < BM; r += Traits::kWarps) {
            const int pos = window.position(r);
            float* score_row = scores + r * Traits::kScoreStride;
            float s[Traits::kColumnsPerLane];
            float tile_max = kMaskedScore;
#pragma unroll
            for (int i = 0; i < Traits::kColumnsPerLane; ++i) {
                const int c = lane + 32 * i;
                s[i] = kMaskedScore;
                if (c < n_valid) {
                    if (pages.valid(c) && window.visible(k0 + c, pos))
                        s[i] = p.softmax_scale * score_row[c];
                    tile_max = fmaxf(tile_max, s[i]);
                }
            }
            tile_max = prefill::warp_allreduce_max(tile_max);
            const float old_max = row_max[r];
            const float new_max = fmaxf(old_max, tile_max);
            const float alpha = prefill::rescale_factor(old_max, new_max);
            float lane_sum = 0.0f;
#pragma unroll
            for (int i = 0; i < Traits::kColumnsPerLane; ++i) {
                const int c = lane + 32 * i;
                s[i] = c < n_valid ? prefill::clamped_exp(s[i] - new_max) : 0.0f;
                lane_sum += s[i];
            }
            const float tile_sum = prefill::warp_allreduce_sum(lane_sum);
            // Every lane has read its scores before the probabilities overwrite the row.
            __syncwarp();
            __half* prob_row = probs + r * Traits::kProbStride;
#pragma unroll
            for (int i = 0; i < Traits::kColumnsPerLane; ++i) {
                const int c = lane + 32 * i;
                if (c < BN) prob_row[c] = __float2half_rn(s[i]);
            }
            float* acc_row = acc + r * Traits::kAccStride;
            for (int d = lane; d < D; d += 32) acc_row[d] *= alpha;
            if (lane == 0) {
                row_max[r] = new_max;
                row_sum[r] = alpha * row_sum[r] + tile_sum;
            }
        }
        __syncthreads();

        // ---- acc += P V ----
        const int full_chunks = n_valid / 16;
        const int used_chunks = (n_valid + 15) / 16;
        for (int blk = warp; blk < Traits::kRowBlocks * Traits::kDimBlocks; blk += Traits::kWarps) {
            const int rb = blk / Traits::kDimBlocks;
            const int db = blk % Traits::kDimBlocks;
            float* acc_block = acc + rb * 16 * Traits::kAccStride + db * 16;
            const __half* prob_rows = probs + rb * 16 * Traits::kProbStride;
            wmma::fragment<wmma::accumulator, 16, 16, 16, float> o_frag;
            wmma::load_matrix_sync(o_frag, acc_block, Traits::kAccStride, wmma::mem_row_major);
            if constexpr (Traits::kStagedKv) {
                // Value rows past the sequence are zero in the staged tile, and so are their
                // probabilities.
#pragma unroll 1
                for (int kc = 0; kc < used_chunks; ++kc) {
                    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a;
                    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major> bv;
                    wmma::load_matrix_sync(a, prob_rows + kc * 16, Traits::kProbStride);
                    wmma::load_matrix_sync(bv, kv_tile + kc * 16 * Traits::kKvStride + db * 16,
                                           Traits::kKvStride);
                    wmma::mma_sync(o_frag, a, bv, o_frag);
                }
                wmma::store_matrix_sync(acc_block, o_frag, Traits::kAccStride, wmma::mem_row_major);
            } else {
                // Whole chunks from the cache; a chunk of a block outside the cache contributes
                // nothing (its values read as zeros).
                const unsigned ldv = static_cast<unsigned>(v_slot_stride);
                auto value_rows = [&](int kc) {
                    return v_head + pages.offset(kc * 16, v_block_stride, v_slot_stride) + db * 16;
                };
                auto next_valid_chunk = [&](int kc) {
                    while (kc < full_chunks && !pages.valid(kc * 16)) ++kc;
                    return kc;
                };
                if constexpr (SW_PIPELINE_PV) {
                    // The next value fragment is requested before the product on the current one.
                    using ValueFragment = wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major>;
                    ValueFragment current, next;
                    int kc = next_valid_chunk(0);
                    if (kc < full_chunks) wmma::load_matrix_sync(current, value_rows(kc), ldv);
                    while (kc < full_chunks) {
                        const int following = next_valid_chunk(kc + 1);
                        if (following < full_chunks) wmma::load_matrix_sync(next, value_rows(following), ldv);
                        wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a;
                        wmma::load_matrix_sync(a, prob_rows + kc * 16, Traits::kProbStride);
                        wmma::mma_sync(o_frag, a, current, o_frag);
                        current = next;
                        kc = following;
                    }
                } else {
#pragma unroll 1
                    for (int kc = 0; kc < full_chunks; ++kc) {
                        if (!pages.valid(kc * 16)) continue;
                        wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a;
                        wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major> bv;
                        wmma::load_matrix_sync(a, prob_rows + kc * 16, Traits::kProbStride);
                        wmma::load_matrix_sync(bv, value_rows(kc), ldv);
                        wmma::mma_sync(o_frag, a, bv, o_frag);
                    }
                }
                wmma::store_matrix_sync(acc_block, o_frag, Traits::kAccStride, wmma::mem_row_major);
                // The last, partial chunk of the sequence on the scalar units: only the slots
                // that hold the sequence's keys are read.
                const int tail = n_valid - full_chunks * 16;
                if (tail > 0 && pages.valid(full_chunks * 16)) {
                    __syncwarp();
                    const __half* tail_rows =
                        v_head + pages.offset(full_chunks * 16, v_block_stride, v_slot_stride) + db * 16;
                    const __half* tail_probs = prob_rows + full_chunks * 16;
                    for (int e = lane; e < 16 * 16; e += 32) {
                        const int r = e / 16, d = e % 16;
                        float sum = acc_block[r * Traits::kAccStride + d];
                        for (int j = 0; j < tail; ++j) {
                            const float prob = prefill::half_value(tail_probs[r * Traits::kProbStride + j]);
                            const float value = prefill::half_value(tail_rows[j * v_slot_stride + d]);
                            sum = fmaf(prob, value, sum);
                        }
                        acc_block[r * Traits::kAccStride + d] = sum;
                    }
                }
            }
        }
        __syncthreads();
    }

    // ---- epilogue: rows of this CTA below M ----
    if constexpr (SPLIT_PARTIAL) {
        const int64_t split_row0 = ((bh * gridDim.y) + blockIdx.y) * p.M + q_row0;
#pragma unroll 1
        for (int e = tid; e < rows * D; e += Traits::kThreads) {
            const int r = e / D, d = e % D;
            p.split_tmp_out[(split_row0 + r) * 256 + d] = acc[r * Traits::kAccStride + d];
        }
        for (int r = tid; r < rows; r += Traits::kThreads) {
            p.split_tmp_row_max[split_row0 + r] = row_max[r];
            p.split_tmp_row_sum[split_row0 + r] = row_sum[r];
        }
    } else {
        __half* out = static_cast<__half*>(p.out);
        const int64_t row0 = bh * p.M + q_row0;
#pragma unroll 1
        for (int e = tid; e < rows * D; e += Traits::kThreads) {
            const int r = e / D, d = e % D;
            const float scale = prefill::inverse_row_sum(row_sum[r]);
            out[row0 * D + e] = __float2half_rn(acc[r * Traits::kAccStride + d] * scale);
        }
        for (int r = tid; r < rows; r += Traits::kThreads)
            p.softmax_lse[row0 + r] = prefill::row_log_sum_exp(row_max[r], row_sum[r]);
    }
}

}  // namespace tavrin

// Grouped partial-attention kernel: one CTA of 512 threads attends 48 (query row, head) pairs of
// one request (QTILE rows of 48 / QTILE heads, all sharing the single KV head) to one split of the
// request's keys in a paged cache, and leaves per split a partial output and its log-sum-exp (or,
// with the FP32 workspace, the unnormalised numerator and the max/sum pair); in page4 form it
// covers the whole group and writes the final output.
//
// Keys are walked in tiles of 32. Per tile:
//   * staging: the key rows go to shared memory as FP16 (FP8 decoded on the way) in their natural
//     layout, the value rows transposed (dimension-major), because both products run on Volta's
//     m8n8k4 tensor-core instruction, whose operands hold four consecutive elements of the
//     contracted dimension per lane: head dimensions for Q.K^T, keys for P.V;
//   * scores (warps 0-11): each warp computes two 8x8 blocks (8 query vectors x 8 keys); its four
//     quad pairs take interleaved quarters of the head dimension and their partial dot products
//     are summed across the quad pairs with shuffles. The query fragments stay in registers for the
//     whole CTA;
//   * softmax (all warps): warp w takes vectors w, w + 16, w + 32, one lane per key;
//   * P.V (all warps): each quad pair owns 8 output dimensions of 24 vectors in registers, with the
//     documented m8n8k4 accumulator layout, so the online rescale knows each element's row.
// The next tile's rows are fetched into registers while the current one is computed; a table of
// row offsets and per-row visibility, built one tile ahead by the last warp, tells the loaders where
// to read and the softmax which keys each row sees.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>
#include <gpu/wmma.h>

#include "flash_decode_grouped_common.cuh"
#include "flash_decode_grouped_launch.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

namespace grouped {

// Where the rows of one tile's 32 keys are, and who sees them. Built by the last warp one tile
// ahead of its use; a key nobody sees (outside the split, outside the cache, masked for every row)
// has row_bits 0 and offset 0, is read from the cache's first row and zeroed after the load.
struct TileKeyTable {
    int64_t key_row[kTileKeys];    // byte offset of the key row from the cache base
    int64_t value_row[kTileKeys];
    uint32_t row_bits[kTileKeys];  // bit r: query row r sees the key
    uint32_t rows_seen;            // the union of row_bits: rows that see any key of the tile
};

}  // namespace grouped

template <int QTILE, bool TWO_PASS, int PAGE, bool SINGLE_QUERY, bool FIXED_INTERLEAVED,
          bool STAGE_PAGE_IDS, int KV, bool SPARSE4, typename PartT, bool FP32_WS, bool ROW_LENS>
struct GroupedPartialTraits {
    static_assert(QTILE == 8 || QTILE == 16, "query tiles of 8 or 16 rows");
    static_assert(PAGE == 0 || PAGE == 4 || PAGE == 1648 || PAGE == 3296, "page variants");
    static_assert((PAGE == 4) == SPARSE4, "the page4 layout is the sparse form's");
    static_assert(!FIXED_INTERLEAVED || PAGE == 1648 || PAGE == 3296,
                  "the interleaved layout has a fixed page size");
    static_assert(!STAGE_PAGE_IDS || FIXED_INTERLEAVED, "page ids are staged in the interleaved layout");
    static_assert(KV >= kKvCacheDtypeFp16 && KV <= kKvCacheDtypeFp8E5m2, "cache codes 0, 1, 2");
    static_assert(std::is_same<PartT, float>::value == FP32_WS, "FP32 partials go with the FP32 workspace");
    static_assert(!FP32_WS || KV == kKvCacheDtypeFp8E4m3, "the FP32 workspace path reads E4M3");
    static_assert(!SPARSE4 || (QTILE == 8 && !TWO_PASS && !ROW_LENS), "page4 groups are 8 rows, one pass");

    static constexpr int kThreads = grouped::kThreads;
    static constexpr int kWarps = grouped::kWarps;
    static constexpr int kHeadsPerCta = grouped::kVectors / QTILE;  // 6 or 3
    static constexpr int kHeadGroups = QTILE / 8;
    static constexpr int kSplitCap = SPARSE4 ? 1 : 640 / QTILE;

    // Products: 8-vector row blocks, 8-key blocks, 8-dimension blocks.
    static constexpr int kRowBlocks = grouped::kVectors / 8;       // 6
    static constexpr int kKeyBlocks = grouped::kTileKeys / 8;      // 4
    static constexpr int kScoreWarps = kRowBlocks * 2;             // 12: two key blocks each
    static constexpr int kRowBlocksPerOwner = kRowBlocks / 2;      // 3 per output quad pair
    static constexpr int kRowChunks = grouped::kHeadDim / 8;       // 16-byte pieces of an FP16 row
    static constexpr int kChunksPerQuadPair = kRowChunks / 4;      // 8

    // Global loads of one tile: bytes per load, loads per row, loads per thread.
    static constexpr int kElementBytes = KV == kKvCacheDtypeFp16 ? 2 : 1;
    static constexpr int kRowBytes = grouped::kHeadDim * kElementBytes;
    static constexpr int kLoadBytes = FP32_WS ? 8 : 16;
    static constexpr int kLoadsPerRow = kRowBytes / kLoadBytes;
    static constexpr int kKeyLoadsPerThread = grouped::kTileKeys * kLoadsPerRow / kThreads;
    // Value rows are read lane = key, warp = slice of dimensions.
    static constexpr int kValueLoadsPerThread = kLoadsPerRow / kWarps;
    static constexpr int kValueDimsPerWarp = grouped::kHeadDim / kWarps;  // 16

    // Shared memory (byte offsets; every region 16-byte aligned). The key tile and the transposed
    // value tile share one region (keys are done with before the values are staged); each vector's
    // probabilities (and, with the FP32 workspace, their low parts) overwrite its row of scores.
    static constexpr int kRowStride = grouped::kHeadDim + 8;  // halves: rows 16 bytes apart in banks
    static constexpr int kQueryOffset = 0;
    static constexpr int kQueryBytes = grouped::kVectors * kRowStride * 2;
    static constexpr int kTileOffset = kQueryOffset + kQueryBytes;
    static constexpr int kTileBytes = grouped::kTileKeys * kRowStride * 2;
    static constexpr int kValueTileBytes = grouped::kHeadDim * grouped::kTileKeys * 2;
    static constexpr int kScoreStride = 40;  // floats: a quad pair's 8x8 block stores without conflicts
    static constexpr int kScoresOffset = kTileOffset + kTileBytes;
    static constexpr int kScoresBytes = grouped::kVectors * kScoreStride * 4;
    static constexpr int kProbStride = 2 * kScoreStride;  // halves
    static constexpr int kProbsLowColumn = 32;             // halves into the row
    static constexpr int kRescaleOffset = kScoresOffset + kScoresBytes;
    static constexpr int kRescaleBytes = grouped::kVectors * 4;
    static constexpr int kRowStatsOffset = kRescaleOffset + kRescaleBytes;  // running max, then sum
    static constexpr int kRowStatsBytes = 2 * grouped::kVectors * 4;
    static constexpr int kTableOffset = kRowStatsOffset + kRowStatsBytes;
    static constexpr int kTableBuffers = 3;
    static constexpr int kStagedPages = 16;
    static constexpr int kStagedPagesOffset = kTableOffset + kTableBuffers * static_cast<int>(sizeof(grouped::TileKeyTable));
    static constexpr int kRowLensOffset = kStagedPagesOffset + kStagedPages * 4;
    static constexpr int kLayoutBytes = kRowLensOffset + QTILE * 4;

    static constexpr int kSharedBytes =
        FP32_WS ? kGroupedPartialSharedBytesFp32Workspace : kGroupedPartialSharedBytes;

    static_assert(kLayoutBytes <= kSharedBytes, "shared layout exceeds the launch's size");
    static_assert(kTileOffset % 16 == 0 && kScoresOffset % 16 == 0 && kRescaleOffset % 16 == 0 &&
                      kTableOffset % 16 == 0,
                  "shared regions start 16-byte aligned");
    static_assert(kValueTileBytes <= kTileBytes, "the transposed value tile fits the key tile's region");
    static_assert(kProbsLowColumn >= grouped::kTileKeys && kProbsLowColumn + grouped::kTileKeys <= kProbStride,
                  "high and low probabilities fit their score row side by side");
    static_assert(kKeyLoadsPerThread >= 1 && kValueLoadsPerThread >= 1, "whole loads per thread");
    static_assert(kRowStride * 2 % 16 == 0, "query and key rows stay 16-byte aligned");
};

namespace grouped {

// Byte offset of vector element (dim, key) of the transposed value tile: 32 keys per dimension in
// four 16-byte units, the unit index XOR-ed with two bits of the dimension so that the eight
// dimensions a quarter warp reads fall in different banks.
__device__ __forceinline__ int value_tile_unit_bytes(int dim, int unit) {
    const int swizzle = ((dim >> 1) & 1) | (((dim >> 3) & 1) << 1);
    return dim * 64 + 16 * (unit ^ swizzle);
}

__device__ __forceinline__ int value_tile_half_index(int dim, int key) {
    return value_tile_unit_bytes(dim, key >> 3) / 2 + (key & 7);
}

// One m8n8k4 product on packed operands.
__device__ __forceinline__ void mma(float (&acc)[8], uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    const __half2 a[2] = {bits_as_half2(a0), bits_as_half2(a1)};
    const __half2 b[2] = {bits_as_half2(b0), bits_as_half2(b1)};
    gpu::mma_m8n8k4(acc, a, b, acc);
}

// Head-dimension chunk (8 dimensions) `i` (0..7) of quad pair p's quarter: interleaved so that the
// two quad pairs of a quarter warp read 16-byte pieces of a padded row 64 bytes apart.
__device__ __forceinline__ int quarter_chunk(int quad_pair, int i) {
    return 8 * (i >> 1) + 4 * (quad_pair & 1) + 2 * (quad_pair >> 1) + (i & 1);
}

enum class Pass { kOnline, kStatistics, kFinal };

}  // namespace grouped

namespace grouped {

// The kernel's arguments, as the CTA's code reads them.
template <typename PartT>
struct PartialArguments {
    const __half* q;
    const unsigned char* k_cache;
    const unsigned char* v_cache;
    const int* block_table;
    const int* seq_lens;
    PartT* partial_out;
    float* partial_lse;
    int query_rows;
    int max_blocks_per_seq;
    int page_size;
    int64_t k_stride_page;
    int64_t k_stride_slot;
    int64_t v_stride_page;
    int64_t v_stride_slot;
    float qk_scale;
    float v_scale;
    const uint32_t* masks;
    int num_requests;
    const int* row_lens;
    int num_cache_blocks;
};

// One CTA of the partial kernel: its split, its shared memory, its registers (query fragments,
// softmax state, output accumulators, the next tile's rows in flight) and the steps of a tile.
// Every member function is inlined into the kernel, so the state stays in registers.
template <class Traits, int QTILE, bool TWO_PASS, int PAGE, bool SINGLE_QUERY, bool FIXED_INTERLEAVED,
          bool STAGE_PAGE_IDS, int KV, bool SPARSE4, typename PartT, bool FP32_WS, bool ROW_LENS>
struct PartialCta {
    using LoadWord = std::conditional_t<Traits::kLoadBytes == 16, uint4, uint2>;
    static constexpr int kWordsPerPiece = Traits::kLoadBytes / Traits::kElementBytes / 2;

    struct PageEntry {
        int id;
        uint32_t mask;
    };

    const PartialArguments<PartT> args;  // by value: a reference would put the arguments in local memory
    int group, split, request;
    int tid, lane, warp, quad_pair, high_quad, in_quad;

    __half* query_tile;
    __half* key_tile;    // the tile region as keys [32][264]
    __half* value_tile;  // the tile region as transposed values [256][32]
    float* scores;
    float* rescale;
    float* row_max;  // per vector, written by lane 0 of the vector's softmax warp
    float* row_sum;
    TileKeyTable* tables;
    int* staged_pages;
    int* clamped_row_lens;

    int page = 0;          // tokens per page
    int length = 0;        // keys of the request (the longest row's with per-row lengths)
    int causal_base = 0;   // row r is the draft token at position causal_base + r
    int first_tile = 0, last_tile = 0, key_end = 0;
    int64_t table_row_base = 0;
    bool pages_staged = false;
    int staged_first_page = 0, staged_last_slot = 0;

    float acc[Traits::kRowBlocksPerOwner][8];
    LoadWord key_raw[Traits::kKeyLoadsPerThread];
    LoadWord value_raw[Traits::kValueLoadsPerThread];
    bool value_seen = false;
    int out_dim_block = 0, out_row_block0 = 0, out_dim = 0;

    __device__ __forceinline__ PartialCta(const PartialArguments<PartT>& arguments) : args(arguments) {
        group = blockIdx.x;
        split = blockIdx.y;
        request = blockIdx.z;
        tid = threadIdx.x;
        lane = tid & 31;
        warp = tid >> 5;
        quad_pair = (lane >> 2) & 3;
        high_quad = (lane >> 4) & 1;
        in_quad = lane & 3;
        unsigned char* const smem = gpu::dynamic_shared<unsigned char>();
        query_tile = reinterpret_cast<__half*>(smem + Traits::kQueryOffset);
        key_tile = reinterpret_cast<__half*>(smem + Traits::kTileOffset);
        value_tile = key_tile;
        scores = reinterpret_cast<float*>(smem + Traits::kScoresOffset);
        rescale = reinterpret_cast<float*>(smem + Traits::kRescaleOffset);
        row_max = reinterpret_cast<float*>(smem + Traits::kRowStatsOffset);
        row_sum = row_max + kVectors;
        tables = reinterpret_cast<TileKeyTable*>(smem + Traits::kTableOffset);
        staged_pages = reinterpret_cast<int*>(smem + Traits::kStagedPagesOffset);
        clamped_row_lens = reinterpret_cast<int*>(smem + Traits::kRowLensOffset);
    }

    __device__ __forceinline__ static int vector_row(int vector) { return vector / Traits::kHeadsPerCta; }
    __device__ __forceinline__ int vector_head(int vector) const {
        return group * Traits::kHeadsPerCta + vector % Traits::kHeadsPerCta;
    }
    // Output slot of (row, head): the split's workspace entry, or the final row for page4 groups.
    __device__ __forceinline__ int64_t out_index(int row, int head) const {
        if constexpr (SPARSE4) {
            return (static_cast<int64_t>(request) * QTILE + row) * kHeads + head;
        } else {
            return ((static_cast<int64_t>(request) * Traits::kSplitCap + split) * QTILE + row) * kHeads + head;
        }
    }

    // A split in which no row sees a key: zeros and the empty log-sum-exp (max -1e30, sum 0).
    __device__ __forceinline__ void write_empty_split() const {
        for (int i = tid; i < kVectors * kHeadDim; i += Traits::kThreads) {
            const int vector = i / kHeadDim;
            const int row = vector_row(vector);
            if (row >= args.query_rows) continue;
            args.partial_out[out_index(row, vector_head(vector)) * kHeadDim + i % kHeadDim] = PartT(0.0f);
        }
        if (tid < kVectors && vector_row(tid) < args.query_rows) {
            const int64_t index = out_index(vector_row(tid), vector_head(tid));
            if constexpr (FP32_WS) {
                args.partial_lse[2 * index] = kMaskedLogit;
                args.partial_lse[2 * index + 1] = 0.0f;
            } else {
                args.partial_lse[index] = kMaskedLogit;
            }
        }
    }

    // ---- the table builder (last warp, lane = key) ---------------------------------------------------

    // The page id (and page4 mask) of this lane's key in tile `tile`, fetched a tile ahead of its use.
    __device__ __forceinline__ PageEntry fetch_page(int tile) const {
        const int key = tile * kTileKeys + lane;
        const int last_page = (length - 1) / page;
        int page_index = key / page;
        page_index = page_index < last_page ? page_index : last_page;
        PageEntry entry{0, 0u};
        if constexpr (STAGE_PAGE_IDS) {
            if (pages_staged) {
                const int slot_index = page_index - staged_first_page;
                entry.id = staged_pages[slot_index < staged_last_slot ? slot_index : staged_last_slot];
                return entry;
            }
        }
        entry.id = args.block_table[table_row_base + page_index];
        if constexpr (SPARSE4) entry.mask = args.masks[table_row_base + page_index];
        return entry;
    }

    __device__ __forceinline__ void build_table(TileKeyTable& table, int tile, PageEntry entry) const {
        const int key = tile * kTileKeys + lane;
        const bool in_split = key < key_end;
        const bool in_cache = entry.id >= 0 && entry.id < args.num_cache_blocks;
        const int page_index = key / page;
        const int slot = key - page_index * page;
        uint32_t bits = 0;
        if (in_split && in_cache) {
            if constexpr (SPARSE4) {
#pragma unroll
                for (int r = 0; r < QTILE; ++r) bits |= ((entry.mask >> (4 * r + slot)) & 1u) << r;
            } else if constexpr (ROW_LENS) {
#pragma unroll
                for (int r = 0; r < QTILE; ++r) bits |= (key < clamped_row_lens[r] ? 1u : 0u) << r;
            } else {
                const int first_row = key > causal_base ? key - causal_base : 0;
                if (first_row < args.query_rows)
                    bits = ((1u << args.query_rows) - 1u) & ~((1u << first_row) - 1u);
            }
        }
        int64_t key_row = 0, value_row = 0;
        if (bits != 0) {
            const uint64_t block = static_cast<uint32_t>(entry.id);
            const uint64_t slot_index = static_cast<uint32_t>(slot);
            if constexpr (FIXED_INTERLEAVED) {
                key_row = static_cast<int64_t>(block * (static_cast<uint64_t>(PAGE) * 512u) + slot_index * 256u);
                value_row = key_row;
            } else {
                key_row = static_cast<int64_t>((block * static_cast<uint64_t>(args.k_stride_page) +
                                                slot_index * static_cast<uint64_t>(args.k_stride_slot)) *
                                               Traits::kElementBytes);
                value_row = static_cast<int64_t>((block * static_cast<uint64_t>(args.v_stride_page) +
                                                  slot_index * static_cast<uint64_t>(args.v_stride_slot)) *
                                                 Traits::kElementBytes);
            }
        }
        table.key_row[lane] = key_row;
        table.value_row[lane] = value_row;
        table.row_bits[lane] = bits;
        uint32_t rows_seen = bits;
#pragma unroll
        for (int offset = 16; offset > 0; offset >>= 1) rows_seen |= __shfl_xor_sync(kFullWarpMask, rows_seen, offset);
        if (lane == 0) table.rows_seen = rows_seen;
    }

    // Whether any of the query rows of 8-vector block `row_block` sees a key of the tile. A block
    // whose rows see nothing needs no products: its scores are never read (every key is masked for
    // it) and its probabilities are all zero. The planner of page4 groups orders entries by the
    // rows that see them to make such tiles common.
    __device__ __forceinline__ static bool row_block_active(const TileKeyTable& table, int row_block) {
        const int first_row = vector_row(8 * row_block);
        const int last_row = vector_row(8 * row_block + 7);
        const uint32_t rows = ((2u << last_row) - 1u) & ~((1u << first_row) - 1u);
        return (table.rows_seen & rows) != 0;
    }

    // ---- the CTA's 48 query vectors, once, into shared memory (rows past query_rows are zeros) ----------
    __device__ __forceinline__ void stage_queries() const {
        constexpr int kPieces = kVectors * Traits::kRowChunks;
#pragma unroll
        for (int i = tid; i < kPieces; i += Traits::kThreads) {
            const int vector = i / Traits::kRowChunks;
            const int chunk = i % Traits::kRowChunks;
            const int row = vector_row(vector);
            const bool live = row < args.query_rows;
            const int64_t q_row = static_cast<int64_t>(request) * QTILE + (live ? row : 0);
            uint4 piece = reinterpret_cast<const uint4*>(args.q + (q_row * kHeads + vector_head(vector)) * kHeadDim)[chunk];
            if (!live) piece = make_uint4(0u, 0u, 0u, 0u);
            *reinterpret_cast<uint4*>(query_tile + vector * Traits::kRowStride + 8 * chunk) = piece;
        }
    }

    // ---- global loads of one tile into registers --------------------------------------------------------
    // Keys: consecutive threads read consecutive pieces of one row (load i of thread t covers piece
    // (t + 512 i) of the tile). Pieces of 16 FP8 codes become 32 bytes in shared memory: there each
    // warp takes two rows, a quarter warp four pieces of both, so that the quarter's 16-byte stores
    // (rows 528 bytes apart, pieces 32) fall in distinct banks; a half warp still reads 128
    // contiguous bytes of each row. Values: lane = key, warp = a slice of 16 dimensions.
    static constexpr bool kWidePieces = kWordsPerPiece == 8;
    static_assert(!kWidePieces || Traits::kKeyLoadsPerThread == 1, "one 16-code piece per thread and tile");
    __device__ __forceinline__ int key_of_load(int i) const {
        if constexpr (kWidePieces) return 2 * warp + ((lane >> 2) & 1);
        else return (tid + Traits::kThreads * i) / Traits::kLoadsPerRow;
    }
    __device__ __forceinline__ int piece_of_load(int i) const {
        if constexpr (kWidePieces) return (lane & 3) | ((lane >> 3) << 2);
        else return (tid + Traits::kThreads * i) % Traits::kLoadsPerRow;
    }

    __device__ __forceinline__ void issue_key_loads(const TileKeyTable& table) {
#pragma unroll
        for (int i = 0; i < Traits::kKeyLoadsPerThread; ++i)
            key_raw[i] = *reinterpret_cast<const LoadWord*>(args.k_cache + table.key_row[key_of_load(i)] +
                                                            Traits::kLoadBytes * piece_of_load(i));
    }

    __device__ __forceinline__ void issue_value_loads(const TileKeyTable& table) {
        const unsigned char* row =
            args.v_cache + table.value_row[lane] + Traits::kValueDimsPerWarp * Traits::kElementBytes * warp;
#pragma unroll
        for (int i = 0; i < Traits::kValueLoadsPerThread; ++i)
            value_raw[i] = *reinterpret_cast<const LoadWord*>(row + Traits::kLoadBytes * i);
        value_seen = table.row_bits[lane] != 0;
    }

    // Packed FP16 words of a loaded piece.
    __device__ __forceinline__ static void piece_words(const LoadWord& raw, uint32_t (&words)[kWordsPerPiece]) {
        if constexpr (KV == kKvCacheDtypeFp16) {
            words[0] = raw.x; words[1] = raw.y; words[2] = raw.z; words[3] = raw.w;
        } else if constexpr (Traits::kLoadBytes == 16) {
            fp8_word_to_half2x2<KV>(raw.x, words[0], words[1]);
            fp8_word_to_half2x2<KV>(raw.y, words[2], words[3]);
            fp8_word_to_half2x2<KV>(raw.z, words[4], words[5]);
            fp8_word_to_half2x2<KV>(raw.w, words[6], words[7]);
        } else {
            fp8_word_to_half2x2<KV>(raw.x, words[0], words[1]);
            fp8_word_to_half2x2<KV>(raw.y, words[2], words[3]);
        }
    }

    __device__ __forceinline__ void store_keys() const {
#pragma unroll
        for (int i = 0; i < Traits::kKeyLoadsPerThread; ++i) {
            uint32_t words[kWordsPerPiece];
            piece_words(key_raw[i], words);
            __half* row = key_tile + key_of_load(i) * Traits::kRowStride + (kWordsPerPiece * 2) * piece_of_load(i);
            if constexpr (kWidePieces) {
                *reinterpret_cast<uint4*>(row) = make_uint4(words[0], words[1], words[2], words[3]);
                *reinterpret_cast<uint4*>(row + 8) = make_uint4(words[4], words[5], words[6], words[7]);
            } else {
                *reinterpret_cast<uint4*>(row) = make_uint4(words[0], words[1], words[2], words[3]);
            }
        }
    }

    __device__ __forceinline__ void store_values() const {
        unsigned short* const tile_bits = reinterpret_cast<unsigned short*>(value_tile);
#pragma unroll
        for (int i = 0; i < Traits::kValueLoadsPerThread; ++i) {
            uint32_t words[kWordsPerPiece];
            piece_words(value_raw[i], words);
            const int dim0 = Traits::kValueDimsPerWarp * warp + 2 * kWordsPerPiece * i;
#pragma unroll
            for (int w = 0; w < kWordsPerPiece; ++w) {
                // A value nobody sees is zero, so that its probability's zero never meets a NaN.
                const uint32_t word = value_seen ? words[w] : 0u;
                tile_bits[value_tile_half_index(dim0 + 2 * w, lane)] = static_cast<unsigned short>(word);
                tile_bits[value_tile_half_index(dim0 + 2 * w + 1, lane)] = static_cast<unsigned short>(word >> 16);
            }
        }
    }

    // The sum over the four quad pairs of elements 2p and 2p + 1 of an 8x8 block, left in quad pair p.
    // Step 1 swaps with the partner across bit 0 of the quad pair and keeps elements {0, 1, 4, 5}
    // (bit 0 clear) or {2, 3, 6, 7}; step 2 swaps across bit 1 and keeps the first or second pair of
    // those. The elements are named one by one: selects between array elements would be turned into a
    // load from a selected address, which puts the array in local memory.
    __device__ __forceinline__ static void reduce_quarters(const float (&dots)[8], bool bit0, bool bit1,
                                                           float& first, float& second) {
        const float d0 = dots[0], d1 = dots[1], d2 = dots[2], d3 = dots[3];
        const float d4 = dots[4], d5 = dots[5], d6 = dots[6], d7 = dots[7];
        // Step 1: kept k0..k3 (elements b, b + 1, b + 4, b + 5 with b = 2 bit0) and the partner's copies.
        const float k0 = bit0 ? d2 : d0, k1 = bit0 ? d3 : d1, k2 = bit0 ? d6 : d4, k3 = bit0 ? d7 : d5;
        const float s0 = bit0 ? d0 : d2, s1 = bit0 ? d1 : d3, s2 = bit0 ? d4 : d6, s3 = bit0 ? d5 : d7;
        const float o0 = __shfl_xor_sync(kFullWarpMask, s0, 4);
        const float o1 = __shfl_xor_sync(kFullWarpMask, s1, 4);
        const float o2 = __shfl_xor_sync(kFullWarpMask, s2, 4);
        const float o3 = __shfl_xor_sync(kFullWarpMask, s3, 4);
        if constexpr (FP32_WS) {
            // Carry the four quarters apart and add them in quad-pair order with compensation. After
            // step 1, "mine" is quad pair p's quarter and "other" p ^ 1's; after step 2 the far copies
            // are p ^ 2's and p ^ 3's.
            const float mine_first = bit1 ? k2 : k0, mine_second = bit1 ? k3 : k1;
            const float other_first = bit1 ? o2 : o0, other_second = bit1 ? o3 : o1;
            const float far_mine_first = __shfl_xor_sync(kFullWarpMask, bit1 ? k0 : k2, 8);
            const float far_mine_second = __shfl_xor_sync(kFullWarpMask, bit1 ? k1 : k3, 8);
            const float far_other_first = __shfl_xor_sync(kFullWarpMask, bit1 ? o0 : o2, 8);
            const float far_other_second = __shfl_xor_sync(kFullWarpMask, bit1 ? o1 : o3, 8);
            first = compensated_quarter_sum(mine_first, other_first, far_mine_first, far_other_first, bit0, bit1);
            second = compensated_quarter_sum(mine_second, other_second, far_mine_second, far_other_second, bit0, bit1);
        } else {
            const float h0 = k0 + o0, h1 = k1 + o1, h2 = k2 + o2, h3 = k3 + o3;
            const float keep_first = bit1 ? h2 : h0, keep_second = bit1 ? h3 : h1;
            const float send_first = bit1 ? h0 : h2, send_second = bit1 ? h1 : h3;
            first = keep_first + __shfl_xor_sync(kFullWarpMask, send_first, 8);
            second = keep_second + __shfl_xor_sync(kFullWarpMask, send_second, 8);
        }
    }

    // Quarters held by quad pair p as (its own, p ^ 1's, p ^ 2's, p ^ 3's), summed in the order of
    // quarters 0, 1, 2, 3 with Kahan compensation.
    __device__ __forceinline__ static float compensated_quarter_sum(float mine, float other, float far_mine,
                                                                    float far_other, bool bit0, bool bit1) {
        // Quarter q is held as the copy of p ^ q: q = p gives mine, q = p ^ 1 other, and so on.
        const float q0 = bit1 ? (bit0 ? far_other : far_mine) : (bit0 ? other : mine);
        const float q1 = bit1 ? (bit0 ? far_mine : far_other) : (bit0 ? mine : other);
        const float q2 = bit1 ? (bit0 ? other : mine) : (bit0 ? far_other : far_mine);
        const float q3 = bit1 ? (bit0 ? mine : other) : (bit0 ? far_mine : far_other);
        float sum = q0, compensation = 0.0f;
        const float quarters[3] = {q1, q2, q3};
#pragma unroll
        for (int k = 0; k < 3; ++k) {
            const float y = quarters[k] - compensation;
            const float t = sum + y;
            compensation = (t - sum) - y;
            sum = t;
        }
        return sum;
    }

    // ---- scores of one tile (warps 0-11) ------------------------------------------------------------------
    // Each quad pair computes the dot products of its 8x8 block over its quarter of the head
    // dimension. The quarters are summed by a transposing exchange: after the partner swap across
    // bit 0 of the quad pair each keeps four of the eight elements, after the swap across bit 1 two,
    // so that quad pair p ends with elements 2p and 2p + 1, each summed in one fixed order.
    __device__ __forceinline__ void compute_scores(const TileKeyTable& table) const {
        if (warp >= Traits::kScoreWarps) return;
        const int row_block = warp >> 1;
        if (!row_block_active(table, row_block)) return;
        const bool bit0 = quad_pair & 1;
        const bool bit1 = quad_pair & 2;
        const __half* query_row = query_tile + (8 * row_block + 4 * high_quad + in_quad) * Traits::kRowStride;
        const __half* key_rows[2];
        float dot_blocks[2][8];
#pragma unroll
        for (int j = 0; j < 2; ++j) {
            key_rows[j] = key_tile + (8 * (2 * (warp & 1) + j) + 4 * high_quad + in_quad) * Traits::kRowStride;
#pragma unroll
            for (int e = 0; e < 8; ++e) dot_blocks[j][e] = 0.0f;
        }
#pragma unroll
        for (int i = 0; i < Traits::kChunksPerQuadPair; ++i) {
            const int chunk = quarter_chunk(quad_pair, i);
            const uint4 a = *reinterpret_cast<const uint4*>(query_row + 8 * chunk);
#pragma unroll
            for (int j = 0; j < 2; ++j) {
                const uint4 k = *reinterpret_cast<const uint4*>(key_rows[j] + 8 * chunk);
                mma(dot_blocks[j], a.x, a.y, k.x, k.y);
                mma(dot_blocks[j], a.z, a.w, k.z, k.w);
            }
        }
#pragma unroll
        for (int j = 0; j < 2; ++j) {
            const int key_block = 2 * (warp & 1) + j;
            const float (&dots)[8] = dot_blocks[j];
            float first, second;
            reduce_quarters(dots, bit0, bit1, first, second);
            // Elements 2p and 2p + 1: row (lane & 1) + (p & 1) 2 + 4h, columns 4 (p >> 1) + (lane & 2) + 0, 1.
            const int vector = 8 * row_block + (lane & 1) + (bit0 ? 2 : 0) + 4 * high_quad;
            const int key = 8 * key_block + (bit1 ? 4 : 0) + (lane & 2);
            *reinterpret_cast<float2*>(scores + vector * Traits::kScoreStride + key) =
                make_float2(first * args.qk_scale, second * args.qk_scale);
        }
    }

    // ---- softmax of one tile (warp w: vectors w, w + 16, w + 32; lane = key) -----------------------------
    template <Pass PASS>
    __device__ __forceinline__ void softmax(const TileKeyTable& table) {
        const uint32_t seen_by = table.row_bits[lane];
#pragma unroll
        for (int i = 0; i < 3; ++i) {
            const int vector = warp + 16 * i;
            const bool visible = (seen_by >> vector_row(vector)) & 1u;
            const float score = visible ? scores[vector * Traits::kScoreStride + lane] : kMaskedLogit;
            const float tile_max = warp_all_max(score);
            // Every lane reads the running statistics before lane 0 updates them (the reductions meet
            // all lanes in between).
            const float old_max = row_max[vector];
            const float old_sum = row_sum[vector];
            float p;
            if constexpr (PASS == Pass::kStatistics) {
                p = visible ? clamped_exp(score - tile_max) : 0.0f;
                const float tile_sum = warp_all_sum(p);
                if (tile_sum > 0.0f && lane == 0) {
                    const float new_max = fmaxf(old_max, tile_max);
                    row_sum[vector] = clamped_exp(old_max - new_max) * old_sum + clamped_exp(tile_max - new_max) * tile_sum;
                    row_max[vector] = new_max;
                }
                continue;
            } else if constexpr (PASS == Pass::kOnline) {
                const float new_max = fmaxf(old_max, tile_max);
                p = visible ? clamped_exp(score - new_max) : 0.0f;
                const float tile_sum = warp_all_sum(p);
                if (lane == 0) {
                    float alpha = 1.0f;
                    if (tile_sum > 0.0f) {
                        alpha = clamped_exp(old_max - new_max);
                        row_sum[vector] = old_sum * alpha + tile_sum;
                        row_max[vector] = new_max;
                    }
                    rescale[vector] = alpha;
                }
            } else {
                (void)old_sum;
                p = visible ? clamped_exp(score - old_max) : 0.0f;
            }
            // Every lane has read its score (the reductions above meet all lanes) before the
            // probabilities overwrite the row.
            __half* const prob_row = reinterpret_cast<__half*>(scores + vector * Traits::kScoreStride);
            const __half p_high = __float2half_rn(p);
            prob_row[lane] = p_high;
            if constexpr (FP32_WS) {
                prob_row[Traits::kProbsLowColumn + lane] = __float2half_rn((p - __half2float(p_high)) * 2048.0f);
            }
        }
    }

    // ---- P.V of one tile ----------------------------------------------------------------------------------
    // Quad pair p of warp w owns dimensions 8 db .. + 7, db = 4 (w % 8) + p, of row blocks 3 (w / 8) .. + 2.
    // Element e of block i: vector 8 rb + (lane & 1) + (e & 2) + 4h, dimension 8 db + (e & 4) + (lane & 2)
    // + (e & 1).
    template <Pass PASS>
    __device__ __forceinline__ void accumulate_values(const TileKeyTable& table) {
        bool active[Traits::kRowBlocksPerOwner];
#pragma unroll
        for (int i = 0; i < Traits::kRowBlocksPerOwner; ++i) active[i] = row_block_active(table, out_row_block0 + i);
        if constexpr (PASS == Pass::kOnline) {
#pragma unroll
            for (int i = 0; i < Traits::kRowBlocksPerOwner; ++i) {
                // A block whose rows see nothing keeps its rescale of 1.
                if (!active[i]) continue;
                const int vector0 = 8 * (out_row_block0 + i) + (lane & 1) + 4 * high_quad;
                const float alpha0 = rescale[vector0];
                const float alpha2 = rescale[vector0 + 2];
#pragma unroll
                for (int e = 0; e < 8; ++e) acc[i][e] *= (e & 2) ? alpha2 : alpha0;
            }
        }
#pragma unroll
        for (int unit = 0; unit < kTileKeys / 8; ++unit) {
            const uint4 v = *reinterpret_cast<const uint4*>(reinterpret_cast<const unsigned char*>(value_tile) +
                                                            value_tile_unit_bytes(out_dim, unit));
            uint4 v_low = v;
            if constexpr (FP32_WS) {
                // V 2^-11, exact: the low halves of the probabilities carry 2^11.
                const __half2 factor = bits_as_half2(0x10001000u);
                v_low.x = half2_as_bits(__hmul2_rn(bits_as_half2(v.x), factor));
                v_low.y = half2_as_bits(__hmul2_rn(bits_as_half2(v.y), factor));
                v_low.z = half2_as_bits(__hmul2_rn(bits_as_half2(v.z), factor));
                v_low.w = half2_as_bits(__hmul2_rn(bits_as_half2(v.w), factor));
            }
#pragma unroll
            for (int i = 0; i < Traits::kRowBlocksPerOwner; ++i) {
                if (!active[i]) continue;
                const int vector = 8 * (out_row_block0 + i) + 4 * high_quad + in_quad;
                const __half* prob_row = reinterpret_cast<const __half*>(scores + vector * Traits::kScoreStride);
                const uint4 p = *reinterpret_cast<const uint4*>(prob_row + 8 * unit);
                mma(acc[i], p.x, p.y, v.x, v.y);
                mma(acc[i], p.z, p.w, v.z, v.w);
                if constexpr (FP32_WS) {
                    const uint4 pl = *reinterpret_cast<const uint4*>(prob_row + Traits::kProbsLowColumn + 8 * unit);
                    mma(acc[i], pl.x, pl.y, v_low.x, v_low.y);
                    mma(acc[i], pl.z, pl.w, v_low.z, v_low.w);
                }
            }
        }
    }

    // ---- one walk over the split's tiles ------------------------------------------------------------------
    // Barriers per tile: (1) staged keys and the next table complete before the scores read them;
    // (2) scores complete before the values overwrite the keys and the softmax reads the scores;
    // (3) values, probabilities and rescales complete before P.V; (4) P.V done with the tile before
    // the next keys overwrite it. Key loads for the next tile leave after (1), value loads after the
    // current values are staged, so each has a whole tile to arrive. The statistics pass needs only
    // (1) and (2): its next writes (keys, scores) follow barrier (1) of the next tile, which every
    // warp reaches only after its softmax. Tables rotate through three buffers, so a table is rebuilt
    // only after every reader of its previous tile has passed a barrier.
    template <Pass PASS>
    __device__ __forceinline__ void walk_split() {
        constexpr bool kWithValues = PASS != Pass::kStatistics;
        const bool is_builder = warp == Traits::kWarps - 1;
        int current = 0;
        PageEntry pending{0, 0u};
        if (is_builder) {
            build_table(tables[0], first_tile, fetch_page(first_tile));
            if (first_tile < last_tile) pending = fetch_page(first_tile + 1);
        }
        __syncthreads();
        issue_key_loads(tables[0]);
        if constexpr (kWithValues) issue_value_loads(tables[0]);
        for (int tile = first_tile; tile <= last_tile; ++tile) {
            const int next = current == Traits::kTableBuffers - 1 ? 0 : current + 1;
            store_keys();
            if (is_builder && tile < last_tile) {
                build_table(tables[next], tile + 1, pending);
                if (tile + 1 < last_tile) pending = fetch_page(tile + 2);
            }
            __syncthreads();
            if (tile < last_tile) issue_key_loads(tables[next]);
            compute_scores(tables[current]);
            __syncthreads();
            if constexpr (kWithValues) {
                store_values();
                if (tile < last_tile) issue_value_loads(tables[next]);
            }
            softmax<PASS>(tables[current]);
            if constexpr (kWithValues) {
                __syncthreads();
                accumulate_values<PASS>(tables[current]);
                __syncthreads();
            }
            current = next;
        }
    }

    // ---- results --------------------------------------------------------------------------------------------
    // One thread per vector writes its log-sum-exp (or max/sum pair) and publishes its output
    // factor (the rescale slots are free after the walk's last barrier); then the owners of the
    // accumulators scale and store them.
    __device__ __forceinline__ void write_results() {
        if (tid < kVectors) {
            const int vector = tid;
            const float max = row_max[vector];
            const float sum = row_sum[vector];
            const bool has_keys = sum > 0.0f;
            const int row = vector_row(vector);
            if (row < args.query_rows) {
                const int64_t index = out_index(row, vector_head(vector));
                if constexpr (FP32_WS) {
                    args.partial_lse[2 * index] = has_keys ? max : kMaskedLogit;
                    args.partial_lse[2 * index + 1] = sum;
                } else {
                    args.partial_lse[index] = has_keys ? max + gpu::lg2_approx(sum) * kLn2 : kMaskedLogit;
                }
            }
            if constexpr (FP32_WS) rescale[vector] = has_keys ? args.v_scale : 0.0f;
            else rescale[vector] = has_keys ? gpu::rcp_approx(sum) * args.v_scale : 0.0f;
        }
        __syncthreads();
#pragma unroll
        for (int i = 0; i < Traits::kRowBlocksPerOwner; ++i) {
#pragma unroll
            for (int e = 0; e < 8; ++e) {
                const int vector = 8 * (out_row_block0 + i) + (lane & 1) + (e & 2) + 4 * high_quad;
                const int row = vector_row(vector);
                if (row >= args.query_rows) continue;
                const int dim = 8 * out_dim_block + (e & 4) + (lane & 2) + (e & 1);
                const float value = acc[i][e] * rescale[vector];
                PartT* dst = args.partial_out + out_index(row, vector_head(vector)) * kHeadDim + dim;
                if constexpr (FP32_WS) *dst = value;
                else *dst = __float2half_rn(value);
            }
        }
    }

    __device__ __forceinline__ void run() {
        if (group >= Traits::kHeadGroups || split >= Traits::kSplitCap || request >= args.num_requests ||
            args.query_rows < 1 || args.query_rows > QTILE)
            return;

        // ---- the request's keys and this CTA's split ----
        page = PAGE != 0 ? PAGE : args.page_size;
        const int capacity = paged_kv_capacity(page, args.max_blocks_per_seq);
        if constexpr (ROW_LENS) {
            length = 0;
            for (int r = 0; r < args.query_rows; ++r) {
                const int row_len = clamped_seq_len(args.row_lens[static_cast<int64_t>(request) * QTILE + r], capacity);
                length = row_len > length ? row_len : length;
            }
        } else {
            length = clamped_seq_len(args.seq_lens[request], capacity);
        }
        if (length < 1) {
            if constexpr (SPARSE4) write_empty_split();
            return;
        }
        const int splits = split_count<SINGLE_QUERY, SPARSE4>(length, Traits::kSplitCap);
        if (split >= splits) return;
        if (args.num_cache_blocks < 1) {  // every page id lies outside the cache
            write_empty_split();
            return;
        }
        const SplitRange range = split_range(length, splits, split);
        first_tile = range.first_tile;
        last_tile = range.first_tile + range.tiles - 1;
        key_end = range.key_end;
        causal_base = length > args.query_rows ? length - args.query_rows : 0;
        table_row_base = static_cast<int64_t>(request) * args.max_blocks_per_seq;

        if constexpr (ROW_LENS) {
            if (tid < QTILE) {
                clamped_row_lens[tid] =
                    tid < args.query_rows
                        ? clamped_seq_len(args.row_lens[static_cast<int64_t>(request) * QTILE + tid], capacity)
                        : 0;
            }
        }
        if constexpr (STAGE_PAGE_IDS) {
            // The split's block-table entries, when they are at most 16.
            staged_first_page = (first_tile * kTileKeys) / page;
            staged_last_slot = (key_end - 1) / page - staged_first_page;
            pages_staged = staged_last_slot < Traits::kStagedPages;
            if (pages_staged && tid <= staged_last_slot)
                staged_pages[tid] = args.block_table[table_row_base + staged_first_page + tid];
        }
        __syncthreads();  // row lengths and staged page ids before the first table is built

        stage_queries();
        if (tid < kVectors) {
            row_max[tid] = kMaskedLogit;
            row_sum[tid] = 0.0f;
        }
        out_dim_block = 4 * (warp & 7) + quad_pair;
        out_row_block0 = Traits::kRowBlocksPerOwner * (warp >> 3);
        out_dim = 8 * out_dim_block + 4 * high_quad + in_quad;
#pragma unroll
        for (int i = 0; i < Traits::kRowBlocksPerOwner; ++i)
#pragma unroll
            for (int e = 0; e < 8; ++e) acc[i][e] = 0.0f;

        if constexpr (TWO_PASS) {
            walk_split<Pass::kStatistics>();
            __syncthreads();  // the second walk rebuilds table 0 and restages the first tile
            walk_split<Pass::kFinal>();
        } else {
            walk_split<Pass::kOnline>();
        }
        write_results();
    }
};

}  // namespace grouped

// Partial-attention kernel of the grouped operators (despite its name, for E5M2, E4M3 and FP16
// caches). Grid (QTILE / 8, splits, requests), 512 threads, Traits::kSharedBytes of dynamic
// shared memory. num_cache_blocks, appended to the family's parameters, bounds every page id; the
// head strides are passed and not used (the kernel reads KV head 0 of the pointers it is given).
template <int QTILE, bool TWO_PASS, int PAGE, bool SINGLE_QUERY, bool FIXED_INTERLEAVED,
          bool STAGE_PAGE_IDS, int KV, bool SPARSE4, typename PartT, bool FP32_WS, bool ROW_LENS>
__global__ void __launch_bounds__(grouped::kThreads, 1) flash_attention_grouped_verify_e5m2_partial_kernel(
    const __half* __restrict__ q, const void* __restrict__ k_cache, const void* __restrict__ v_cache,
    const int* __restrict__ block_table, const int* __restrict__ seq_lens, PartT* __restrict__ partial_out,
    float* __restrict__ partial_lse, int query_rows, int max_blocks_per_seq, int page_size,
    int64_t k_stride_page, int64_t k_stride_slot, int64_t k_stride_head, int64_t v_stride_page,
    int64_t v_stride_slot, int64_t v_stride_head, float qk_scale, float v_scale,
    const uint32_t* __restrict__ masks, int num_requests, const int* __restrict__ row_lens,
    int num_cache_blocks) {
    using Traits = GroupedPartialTraits<QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FIXED_INTERLEAVED,
                                        STAGE_PAGE_IDS, KV, SPARSE4, PartT, FP32_WS, ROW_LENS>;
    (void)k_stride_head;
    (void)v_stride_head;
    const grouped::PartialArguments<PartT> args{
        q, static_cast<const unsigned char*>(k_cache), static_cast<const unsigned char*>(v_cache), block_table,
        seq_lens, partial_out, partial_lse, query_rows, max_blocks_per_seq, page_size, k_stride_page,
        k_stride_slot, v_stride_page, v_stride_slot, qk_scale, v_scale, masks, num_requests, row_lens,
        num_cache_blocks};
    grouped::PartialCta<Traits, QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FIXED_INTERLEAVED, STAGE_PAGE_IDS, KV,
                        SPARSE4, PartT, FP32_WS, ROW_LENS>
        cta(args);
    cta.run();
}

}  // namespace tavrin

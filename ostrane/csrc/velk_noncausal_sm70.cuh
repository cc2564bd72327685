// The WMMA kernel of ostrane's non-causal attention, out = softmax(scale Q K^T) V over FP16
// [B, S, H, 128] tensors, every query against every key of its (batch, head).
//
// One block takes 192 query rows of one (batch, head), 12 warps of 16 rows each, and walks the
// keys in tiles of 64 with an online softmax. Per tile a warp makes its 16 x 64 scores on the
// tensor cores (A from the swizzled Q tile, B from the K tile), keeps the row statistics in
// registers, turns the probabilities into A fragments by shuffles (they never pass through shared
// memory) and accumulates P V into its 16 x 128 output, which stays in registers for the whole key
// loop. The next tile's K and V are fetched into registers while the value product runs, so one K
// tile and one transposed V tile suffice.
//
// The per-row work relies on sm_70's fragment layout of m16n16k16 (FragmentLayout below): the
// four lanes that hold a row of an accumulator differ in lane bits 1 and 3, so row reductions are
// butterflies over masks 2 and 8, and a lane of an A fragment holds one whole row.
//
// FP32 subnormals are kept (the module does not flush): the exponentials are ex2.approx without .ftz.
#pragma once

#include <gpu/cuda.h>

#include <cmath>
#include <cstdint>

namespace ostrane {

struct VelkNoncausalTraits {
    static constexpr int kVoltaMmaM = 16;
    static constexpr int kVoltaMmaN = 16;
    static constexpr int kVoltaMmaK = 16;

    static constexpr int D = 128;                // head dimension
    static constexpr int BQ = 192;               // query rows per block
    static constexpr int BK = 64;                // keys per key tile
    static constexpr int KEY_WARPS = 1;          // every warp covers all keys of a tile
    static constexpr int KEY_FRAGMENTS = 4;      // 16-key fragments per key tile
    static constexpr int OUTPUT_FRAGMENTS = 8;   // 16-column fragments of the output row
    static constexpr int VLD = 72;               // leading dimension of the transposed V tile
    static constexpr int THREADS = 384;
    static constexpr int PREFETCH_VECTORS = 3;   // 16-byte vectors of K and of V per thread and tile

    static constexpr int kWarps = THREADS / 32;
    static constexpr int KLD = D + 8;            // leading dimension of the K tile
    static constexpr int kDepthSteps = D / kVoltaMmaK;
    static constexpr int kGranule = 8;           // halves in one 16-byte vector

    // Shared memory, byte offsets: Q tile (swizzled), K tile (key-major), V tile transposed.
    static constexpr int kQTileOffset = 0;
    static constexpr int kKTileOffset = kQTileOffset + BQ * D * 2;
    static constexpr int kVTileOffset = kKTileOffset + BK * KLD * 2;
    static constexpr int kSharedBytes = kVTileOffset + D * VLD * 2;

    // Prefetch of a key tile: thread t takes rows R, R + 24 and R + 48 (below 64) of the tile, with
    // R = 8 (t / 128) + (t mod 32) / 4, in the 8 columns from 32 ((t / 32) mod 4) + 8 (t mod 4).
    static constexpr int kPrefetchRowStride = 24;

    static_assert(KEY_WARPS == 1 && KEY_FRAGMENTS * kVoltaMmaN == BK, "a warp covers the whole key tile");
    static_assert(OUTPUT_FRAGMENTS * kVoltaMmaN == D, "the output row is whole fragments");
    static_assert(kWarps * kVoltaMmaM == BQ, "one warp per 16 query rows");
    static_assert(kQTileOffset == 0 && kKTileOffset == 49152 && kVTileOffset == 66560 && kSharedBytes == 84992,
                  "the shared-memory layout the launch is sized for");
    static_assert(kKTileOffset % 32 == 0 && kVTileOffset % 32 == 0, "wmma tiles start on 32-byte boundaries");
    static_assert((KLD * 2) % 16 == 0 && (VLD * 2) % 16 == 0 && VLD >= BK, "wmma leading dimensions");
    static_assert(PREFETCH_VECTORS * THREADS >= BK * (D / kGranule) &&
                      (PREFETCH_VECTORS - 1) * kPrefetchRowStride + (THREADS / 128 - 1) * 8 + 7 >= BK - 1,
                  "the prefetch covers every 16-byte vector of a key tile");
    static_assert(THREADS % 128 == 0 && kPrefetchRowStride % 4 == 0,
                  "a prefetch row's group of four consecutive keys lies in one warp");
};

// Which elements of a 16 x 16 fragment a lane holds on sm_70, lane bits b0..b4:
//  accumulator (FP32): element e at row first_row + 2 ((e >> 1) & 1), column first_column +
//    (e & 4) + (e & 1), with first_row = 8 b2 + 4 b4 + b0 and first_column = 8 b3 + 2 b1; a lane
//    holds two rows, and the lanes of one row differ in b1 and b3;
//  matrix_a (row-major): all 16 columns of row a_row = 8 b2 + 4 b4 + 2 b1 + b0, element i at
//    column i; a row is held by the two lanes that differ in b3.
struct FragmentLayout {
    static __device__ __forceinline__ int first_row(int lane) {
        return 8 * ((lane >> 2) & 1) + 4 * ((lane >> 4) & 1) + (lane & 1);
    }
    static __device__ __forceinline__ int first_column(int lane) { return 8 * ((lane >> 3) & 1) + (lane & 2); }
    // 0: the lane's first row, 1: the row two below it.
    static __device__ __forceinline__ int row_of(int e) { return (e >> 1) & 1; }
    static __device__ __forceinline__ int column_of(int e) { return (e & 4) + (e & 1); }
    static __device__ __forceinline__ int a_row(int lane) { return first_row(lane) + (lane & 2); }
};

namespace velk_detail {

using Traits = VelkNoncausalTraits;
namespace wmma = nvcuda::wmma;
using ScoreFragment = wmma::fragment<wmma::accumulator, 16, 16, 16, float>;
using AFragment = wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major>;
using BFragment = wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major>;

constexpr float kLog2e = 1.44269502162933349609375f;
constexpr unsigned kFullMask = 0xffffffffu;

// Position of element (r, c) in the Q tile: the 16-byte granules of a row are permuted by XOR with
// (r mod 4) + 4 (bit 3 of r), so that the lanes reading one step's granules hit different banks.
__device__ __forceinline__ int q_tile_index(int r, int c) {
    return r * Traits::D + (c ^ ((r % 4) * 8 + (r & 8) * 4));
}

__device__ __forceinline__ unsigned pack_halves(__half low, __half high) {
    return static_cast<unsigned>(__half_as_ushort(low)) | (static_cast<unsigned>(__half_as_ushort(high)) << 16);
}
__device__ __forceinline__ __half low_half(unsigned word) { return __ushort_as_half(static_cast<unsigned short>(word & 0xffffu)); }
__device__ __forceinline__ __half high_half(unsigned word) { return __ushort_as_half(static_cast<unsigned short>(word >> 16)); }

// The row maximum and row sum over the four lanes that hold a row (lane bits 1 and 3).
__device__ __forceinline__ float row_lanes_max(float x) {
    x = fmaxf(x, __shfl_xor_sync(kFullMask, x, 2));
    return fmaxf(x, __shfl_xor_sync(kFullMask, x, 8));
}
__device__ __forceinline__ float row_lanes_sum(float x) {
    x = x + __shfl_xor_sync(kFullMask, x, 2);
    return x + __shfl_xor_sync(kFullMask, x, 8);
}

// The A fragment of one 16-key step of the scores: the lane's row, 16 consecutive halves read as
// two 16-byte vectors of the swizzled Q tile.
__device__ __forceinline__ void load_query_fragment(AFragment& a, const __half* q_tile, int row, int step) {
#pragma unroll
    for (int part = 0; part < 2; ++part) {
        const int column = step * Traits::kVoltaMmaK + part * Traits::kGranule;
        const uint4 granule = *reinterpret_cast<const uint4*>(q_tile + q_tile_index(row, column));
        const unsigned words[4] = {granule.x, granule.y, granule.z, granule.w};
#pragma unroll
        for (int w = 0; w < 4; ++w) {
            a.x[part * 8 + 2 * w] = low_half(words[w]);
            a.x[part * 8 + 2 * w + 1] = high_half(words[w]);
        }
    }
}

// The probabilities of one key fragment (accumulator layout, FP32) as the A fragment of the value
// product (row layout, FP16). Element pairs (e, e + 1) are adjacent columns; the lane of A row
// first_row + 2 b1 takes that row's pairs from the lanes that differ in b1 (first butterfly, mask
// 2: each lane keeps the pairs of its A row and sends the others), then all four pairs of the lane
// that differs in b3 (second butterfly, mask 8). Pair register j of A holds columns 2j, 2j + 1 =
// 8 b3' + 4 c + 2 b1' of source lane bits b1', b3' and pair column group c.
__device__ __forceinline__ void probabilities_to_a(AFragment& a, const ScoreFragment& p, int lane) {
    const bool b1 = (lane >> 1) & 1;
    const bool b3 = (lane >> 3) & 1;
    unsigned own_columns[4];  // index 2c + b1': the lane's A row at columns 4c + 2b1' (+ 8 b3)
#pragma unroll
    for (int c = 0; c < 2; ++c) {
        const unsigned first_row_pair = pack_halves(__float2half_rn(p.x[4 * c]), __float2half_rn(p.x[4 * c + 1]));
        const unsigned second_row_pair =
            pack_halves(__float2half_rn(p.x[4 * c + 2]), __float2half_rn(p.x[4 * c + 3]));
        const unsigned keep = b1 ? second_row_pair : first_row_pair;
        const unsigned give = b1 ? first_row_pair : second_row_pair;
        const unsigned received = __shfl_xor_sync(kFullMask, give, 2);
        own_columns[2 * c] = b1 ? received : keep;
        own_columns[2 * c + 1] = b1 ? keep : received;
    }
#pragma unroll
    for (int i = 0; i < 4; ++i) {
        const unsigned other = __shfl_xor_sync(kFullMask, own_columns[i], 8);
        const unsigned low_block = b3 ? other : own_columns[i];   // columns 0-7
        const unsigned high_block = b3 ? own_columns[i] : other;  // columns 8-15
        a.x[2 * i] = low_half(low_block);
        a.x[2 * i + 1] = high_half(low_block);
        a.x[8 + 2 * i] = low_half(high_block);
        a.x[8 + 2 * i + 1] = high_half(high_block);
    }
}

// One key tile's K and V as this thread fetches them: up to three rows of 8 columns each.
struct TilePrefetch {
    uint4 k[Traits::PREFETCH_VECTORS];
    uint4 v[Traits::PREFETCH_VECTORS];
};

__device__ __forceinline__ int prefetch_first_row(int t) { return 8 * (t / 128) + (t % 32) / 4; }
__device__ __forceinline__ int prefetch_column(int t) { return 32 * ((t / 32) % 4) + 8 * (t % 4); }
// The third row exists for the threads whose first row is below 16 (warp-uniform: t / 128 < 2).
__device__ __forceinline__ bool prefetch_row_exists(int t, int i) {
    return prefetch_first_row(t) + i * Traits::kPrefetchRowStride < Traits::BK;
}

__device__ __forceinline__ uint4 load_vector(const __half* src, bool aligned) {
    if (aligned) return *reinterpret_cast<const uint4*>(src);
    unsigned words[4];
#pragma unroll
    for (int w = 0; w < 4; ++w) words[w] = pack_halves(src[2 * w], src[2 * w + 1]);
    return make_uint4(words[0], words[1], words[2], words[3]);
}

// Rows of the tile that starts at key `first_key` (keys at or beyond S read as zero).
__device__ __forceinline__ void prefetch_tile(TilePrefetch& next, const __half* k, const __half* v, int64_t head_base,
                                              int64_t row_stride, int first_key, int seq_len, bool aligned) {
    const int t = static_cast<int>(threadIdx.x);
    const int column = prefetch_column(t);
#pragma unroll
    for (int i = 0; i < Traits::PREFETCH_VECTORS; ++i) {
        next.k[i] = make_uint4(0u, 0u, 0u, 0u);
        next.v[i] = make_uint4(0u, 0u, 0u, 0u);
        const int row = prefetch_first_row(t) + i * Traits::kPrefetchRowStride;
        if (prefetch_row_exists(t, i) && row < seq_len - first_key) {
            const int64_t offset = head_base + static_cast<int64_t>(first_key + row) * row_stride + column;
            next.k[i] = load_vector(k + offset, aligned);
            next.v[i] = load_vector(v + offset, aligned);
        }
    }
}

// Writes the prefetched tile: K rows as four 4-byte stores each; V transposed among the four lanes
// that hold four consecutive keys g = 0..3 of the same 8 columns (lane bits 2 and 3). Word w of
// key g holds columns 2w, 2w + 1; after two butterflies (mask 8 exchanges the half of the words
// that the lanes with the other bit 1 of g keep, mask 4 then the other key pair's word) lane g
// holds word g of all four keys, i.e. columns 2g and 2g + 1 for the four keys, stored as runs of 4
// consecutive keys.
__device__ __forceinline__ void store_tile(const TilePrefetch& next, __half* k_tile, __half* v_tile) {
    const int t = static_cast<int>(threadIdx.x);
    const int column = prefetch_column(t);
    const int g = (t >> 2) & 3;
    const bool g_high = (g >> 1) & 1;
    const bool g_odd = g & 1;
#pragma unroll
    for (int i = 0; i < Traits::PREFETCH_VECTORS; ++i) {
        if (!prefetch_row_exists(t, i)) continue;  // warp-uniform
        const int row = prefetch_first_row(t) + i * Traits::kPrefetchRowStride;
        unsigned* k_words = reinterpret_cast<unsigned*>(k_tile + row * Traits::KLD + column);
        k_words[0] = next.k[i].x;
        k_words[1] = next.k[i].y;
        k_words[2] = next.k[i].z;
        k_words[3] = next.k[i].w;

        // Selects of named words (an array indexed by a lane-dependent choice would go to local memory).
        const uint4 w = next.v[i];
        // Words 2 g_high + {0, 1} of keys g (kept) and g ^ 2 (received).
        const unsigned own0 = g_high ? w.z : w.x;
        const unsigned own1 = g_high ? w.w : w.y;
        const unsigned across0 = __shfl_xor_sync(kFullMask, g_high ? w.x : w.z, 8);
        const unsigned across1 = __shfl_xor_sync(kFullMask, g_high ? w.y : w.w, 8);
        // Word g of keys g, g ^ 2 (kept) and of keys g ^ 1, g ^ 3 (received).
        const unsigned key_g = g_odd ? own1 : own0;
        const unsigned key_g2 = g_odd ? across1 : across0;
        const unsigned key_g1 = __shfl_xor_sync(kFullMask, g_odd ? own0 : own1, 4);
        const unsigned key_g3 = __shfl_xor_sync(kFullMask, g_odd ? across0 : across1, 4);
        // Key order 0..3: key s is key g ^ (s ^ g).
        const unsigned key0 = g == 0 ? key_g : g == 1 ? key_g1 : g == 2 ? key_g2 : key_g3;
        const unsigned key1 = g == 1 ? key_g : g == 0 ? key_g1 : g == 3 ? key_g2 : key_g3;
        const unsigned key2 = g == 2 ? key_g : g == 3 ? key_g1 : g == 0 ? key_g2 : key_g3;
        const unsigned key3 = g == 3 ? key_g : g == 2 ? key_g1 : g == 1 ? key_g2 : key_g3;
        const int first_key = row - g;
        const int d = column + 2 * g;
        *reinterpret_cast<uint2*>(v_tile + d * Traits::VLD + first_key) =
            make_uint2(pack_halves(low_half(key0), low_half(key1)), pack_halves(low_half(key2), low_half(key3)));
        *reinterpret_cast<uint2*>(v_tile + (d + 1) * Traits::VLD + first_key) =
            make_uint2(pack_halves(high_half(key0), high_half(key1)), pack_halves(high_half(key2), high_half(key3)));
    }
}

}  // namespace velk_detail

}  // namespace ostrane

namespace {

__global__ void __launch_bounds__(ostrane::VelkNoncausalTraits::THREADS, 1)
    velk_noncausal(const __half* __restrict__ q, const __half* __restrict__ k, const __half* __restrict__ v,
                   __half* __restrict__ out, int seq_len, int heads, float scale) {
    using namespace ostrane::velk_detail;
    using ostrane::FragmentLayout;
    namespace wmma = nvcuda::wmma;
    using T = ostrane::VelkNoncausalTraits;
    unsigned char* raw = gpu::dynamic_shared<unsigned char>();
    __half* q_tile = reinterpret_cast<__half*>(raw + T::kQTileOffset);
    __half* k_tile = reinterpret_cast<__half*>(raw + T::kKTileOffset);
    __half* v_tile = reinterpret_cast<__half*>(raw + T::kVTileOffset);

    const int t = static_cast<int>(threadIdx.x);
    const int warp = t / 32;
    const int lane = t % 32;
    const int batch = static_cast<int>(blockIdx.y) / heads;
    const int head = static_cast<int>(blockIdx.y) % heads;
    const int64_t row_stride = static_cast<int64_t>(heads) * T::D;
    const int64_t head_base = static_cast<int64_t>(batch) * seq_len * row_stride + static_cast<int64_t>(head) * T::D;
    const int64_t first_query = static_cast<int64_t>(blockIdx.x) * T::BQ;

    // Q tile and the first key tile, element by element; rows at or beyond S are zero.
    for (int i = t; i < T::BQ * T::D; i += T::THREADS) {
        const int r = i / T::D, c = i % T::D;
        const int64_t s = first_query + r;
        q_tile[q_tile_index(r, c)] = s < seq_len ? q[head_base + s * row_stride + c] : __float2half_rn(0.0f);
    }
    for (int i = t; i < T::BK * T::D; i += T::THREADS) {
        const int j = i / T::D, d = i % T::D;
        const bool valid = j < seq_len;
        const int64_t offset = head_base + static_cast<int64_t>(j) * row_stride + d;
        k_tile[j * T::KLD + d] = valid ? k[offset] : __float2half_rn(0.0f);
        v_tile[d * T::VLD + j] = valid ? v[offset] : __float2half_rn(0.0f);
    }
    __syncthreads();

    // The 16-byte prefetch path needs both key and value bases on 16-byte boundaries (every
    // vector then is: rows are 256 bytes apart and the columns go in steps of 8 halves).
    const bool aligned = ((reinterpret_cast<uintptr_t>(k) | reinterpret_cast<uintptr_t>(v)) & 15u) == 0;
    const int warp_row = warp * T::kVoltaMmaM;
    const int first_column = FragmentLayout::first_column(lane);

    float row_max[2] = {-INFINITY, -INFINITY};
    float row_sum[2] = {0.0f, 0.0f};
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc[T::OUTPUT_FRAGMENTS];
#pragma unroll
    for (int o = 0; o < T::OUTPUT_FRAGMENTS; ++o) wmma::fill_fragment(acc[o], 0.0f);

    for (int first_key = 0;; first_key += T::BK) {
        const int valid_keys = min(T::BK, seq_len - first_key);

        // Scores of the warp's 16 rows against the tile's 64 keys.
        ScoreFragment score[T::KEY_FRAGMENTS];
#pragma unroll
        for (int f = 0; f < T::KEY_FRAGMENTS; ++f) wmma::fill_fragment(score[f], 0.0f);
#pragma unroll 1
        for (int step = 0; step < T::kDepthSteps; ++step) {
            AFragment a;
            load_query_fragment(a, q_tile, warp_row + FragmentLayout::a_row(lane), step);
#pragma unroll
            for (int f = 0; f < T::KEY_FRAGMENTS; ++f) {
                BFragment b;
                wmma::load_matrix_sync(b, k_tile + f * T::kVoltaMmaN * T::KLD + step * T::kVoltaMmaK, T::KLD);
                wmma::mma_sync(score[f], a, b, score[f]);
            }
        }
#pragma unroll
        for (int f = 0; f < T::KEY_FRAGMENTS; ++f)
#pragma unroll
            for (int e = 0; e < score[f].num_elements; ++e) {
                const int key = f * T::kVoltaMmaN + first_column + FragmentLayout::column_of(e);
                const float scaled = score[f].x[e] * scale;
                score[f].x[e] = key < valid_keys ? scaled : -INFINITY;
            }

        // Online softmax per row, the tile maximum and sum each in two halves of 32 keys.
        float alpha[2], new_max[2];
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            float half_max[2] = {-INFINITY, -INFINITY};
#pragma unroll
            for (int f = 0; f < T::KEY_FRAGMENTS; ++f)
#pragma unroll
                for (int e = 0; e < score[f].num_elements; ++e)
                    if (FragmentLayout::row_of(e) == r) half_max[f / 2] = fmaxf(half_max[f / 2], score[f].x[e]);
            new_max[r] = fmaxf(fmaxf(row_max[r], row_lanes_max(half_max[0])), row_lanes_max(half_max[1]));
            alpha[r] = gpu::ex2_approx_nonftz((row_max[r] - new_max[r]) * kLog2e);
        }
#pragma unroll
        for (int f = 0; f < T::KEY_FRAGMENTS; ++f)
#pragma unroll
            for (int e = 0; e < score[f].num_elements; ++e) {
                const int key = f * T::kVoltaMmaN + first_column + FragmentLayout::column_of(e);
                const float m = new_max[FragmentLayout::row_of(e)];
                score[f].x[e] = key < valid_keys ? gpu::ex2_approx_nonftz((score[f].x[e] - m) * kLog2e) : 0.0f;
            }
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            float half_sum[2] = {0.0f, 0.0f};
            // In key order: the fragment's elements of a row run over columns +0, +1, +4, +5.
#pragma unroll
            for (int f = 0; f < T::KEY_FRAGMENTS; ++f)
#pragma unroll
                for (int e = 0; e < score[f].num_elements; ++e)
                    if (FragmentLayout::row_of(e) == r) half_sum[f / 2] = half_sum[f / 2] + score[f].x[e];
            const float tile_sum = (0.0f + row_lanes_sum(half_sum[0])) + row_lanes_sum(half_sum[1]);
            row_sum[r] = fmaf(row_sum[r], alpha[r], tile_sum);
            row_max[r] = new_max[r];
        }

        // The next tile's K and V into registers, to overlap the value product.
        const bool more_keys = seq_len - first_key > T::BK;
        TilePrefetch next;
        if (more_keys) prefetch_tile(next, k, v, head_base, row_stride, first_key + T::BK, seq_len, aligned);

        // O = alpha O + P V.
        AFragment p[T::KEY_FRAGMENTS];
#pragma unroll
        for (int f = 0; f < T::KEY_FRAGMENTS; ++f) probabilities_to_a(p[f], score[f], lane);
#pragma unroll
        for (int o = 0; o < T::OUTPUT_FRAGMENTS; ++o) {
#pragma unroll
            for (int e = 0; e < acc[o].num_elements; ++e) acc[o].x[e] = acc[o].x[e] * alpha[FragmentLayout::row_of(e)];
#pragma unroll
            for (int f = 0; f < T::KEY_FRAGMENTS; ++f) {
                BFragment b;
                wmma::load_matrix_sync(b, v_tile + o * T::kVoltaMmaN * T::VLD + f * T::kVoltaMmaK, T::VLD);
                wmma::mma_sync(acc[o], p[f], b, acc[o]);
            }
        }

        // Every warp is done with this tile before it is overwritten.
        __syncthreads();
        if (!more_keys) break;
        store_tile(next, k_tile, v_tile);
        __syncthreads();
    }

    // out = O / l, correctly rounded, for the rows below S.
#pragma unroll
    for (int o = 0; o < T::OUTPUT_FRAGMENTS; ++o)
#pragma unroll
        for (int e = 0; e < acc[o].num_elements; ++e) {
            const int r = FragmentLayout::row_of(e);
            const int64_t s = first_query + warp_row + FragmentLayout::first_row(lane) + 2 * r;
            if (s < seq_len) {
                const int column = o * T::kVoltaMmaN + first_column + FragmentLayout::column_of(e);
                out[head_base + s * row_stride + column] = __float2half_rn(acc[o].x[e] / row_sum[r]);
            }
        }
}

}  // namespace

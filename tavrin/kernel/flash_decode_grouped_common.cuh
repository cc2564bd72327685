// Device code shared by the grouped partial and combine kernels: the split rule both must agree
// on, the clamped exponential of the softmax, warp reductions that leave every lane with the same
// bits, and the FP8 decodes to packed FP16 that feed the tensor cores.
#pragma once

#include <cstdint>
#include <cstring>

#include <gpu/cuda.h>

#include "attention_numerics.cuh"
#include "kv_cache_dtype.h"

namespace tavrin {
namespace grouped {

constexpr int kThreads = 512;
constexpr int kWarps = kThreads / 32;
constexpr int kHeads = 6;       // query heads sharing the one KV head
constexpr int kHeadDim = 256;
constexpr int kVectors = 48;    // (query row, head) pairs of one CTA
constexpr int kTileKeys = 32;

// Below this a split's or a merge's maximum marks an empty result.
constexpr float kEmptyBelow = -1e20f;
// Exponent arguments are clamped here, so exp never underflows to a value that FTZ would lose
// differently on the two builds.
constexpr float kExponentFloor = -80.0f;

// exp(x) as 2^(x log2 e) with the hardware base-2 exponential, the argument clamped at -80.
__device__ __forceinline__ float clamped_exp(float x) {
    return gpu::ex2_approx(fmaxf(x, kExponentFloor) * kLog2e);
}

// Butterfly reductions: at every stage each lane combines its value with its partner's in the
// same two operands, so every lane ends with identical bits.
__device__ __forceinline__ float warp_all_max(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value = fmaxf(value, __shfl_xor_sync(kFullWarpMask, value, offset));
    return value;
}

__device__ __forceinline__ float warp_all_sum(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value += __shfl_xor_sync(kFullWarpMask, value, offset);
    return value;
}

// Splits of a request of `length` keys (>= 1): one split below 129 keys, then one per 64 keys (one
// per 128 for a single query row) up to the cap; one for page4 groups.
template <bool SINGLE_QUERY, bool SPARSE4>
__device__ __forceinline__ int split_count(int length, int cap) {
    if (SPARSE4) return 1;
    int n;
    if (SINGLE_QUERY) {
        n = (length + 127) / 128;
    } else {
        if (length < 129) return 1;
        n = (length + 63) / 64;
    }
    n = n < 1 ? 1 : n;
    return n < cap ? n : cap;
}

// The key range of split `split` of `splits`: whole 32-key tiles, the first (tiles mod splits)
// splits taking one tile more.
struct SplitRange {
    int first_tile;
    int tiles;
    int key_end;  // exclusive
};

__device__ __forceinline__ SplitRange split_range(int length, int splits, int split) {
    const int total_tiles = (length + kTileKeys - 1) / kTileKeys;
    const int base = total_tiles / splits;
    const int extra = total_tiles % splits;
    SplitRange range;
    range.first_tile = split * base + (split < extra ? split : extra);
    range.tiles = base + (split < extra ? 1 : 0);
    const int64_t end = static_cast<int64_t>(range.first_tile + range.tiles) * kTileKeys;
    range.key_end = end < length ? static_cast<int>(end) : length;
    return range;
}

// ---- packed FP16 from FP8 codes ---------------------------------------------------------------

__device__ __forceinline__ __half2 bits_as_half2(uint32_t bits) {
    __half2 h;
    std::memcpy(&h, &bits, sizeof(h));
    return h;
}

__device__ __forceinline__ uint32_t half2_as_bits(__half2 h) {
    uint32_t bits;
    std::memcpy(&bits, &h, sizeof(bits));
    return bits;
}

// Two codes, the first in the low byte of `pair` (bits 0-7) and the second in bits 16-23, as one
// packed FP16 pair (first in the low half).
//   E5M2: the code is the high byte of the binary16 value.
//   E4M3: the seven magnitude bits moved up by 7 give a binary16 of the value times 2^-8 (the
//         E4M3 subnormals land on binary16 subnormals), and one exact multiplication by 256
//         restores it; magnitude 0x7f (no infinities in E4M3) is NaN, kept with its sign.
template <int KV>
__device__ __forceinline__ uint32_t fp8_pair_to_half2(uint32_t pair) {
    static_assert(KV == kKvCacheDtypeFp8E4m3 || KV == kKvCacheDtypeFp8E5m2, "FP8 codes only");
    if constexpr (KV == kKvCacheDtypeFp8E5m2) {
        return (pair & 0x00ff00ffu) << 8;
    } else {
        const uint32_t magnitude = pair & 0x007f007fu;
        const uint32_t sign = (pair & 0x00800080u) << 8;
        const uint32_t scaled = half2_as_bits(
            __hmul2_rn(bits_as_half2((magnitude << 7) | sign), bits_as_half2(0x5c005c00u)));
        // 0x80 in a lane's byte exactly when its magnitude is 0x7f.
        const uint32_t nan_lanes = ((magnitude + 0x00010001u) & 0x00800080u) >> 7;
        const uint32_t nan_mask = nan_lanes * 0xffffu;
        return (scaled & ~nan_mask) | ((sign | 0x7e007e00u) & nan_mask);
    }
}

// Four codes of one 32-bit word (increasing address = increasing byte) as two packed FP16 pairs:
// codes 0, 1 in `low`, codes 2, 3 in `high`.
template <int KV>
__device__ __forceinline__ void fp8_word_to_half2x2(uint32_t word, uint32_t& low, uint32_t& high) {
    low = fp8_pair_to_half2<KV>(__byte_perm(word, 0u, 0x4140u));
    high = fp8_pair_to_half2<KV>(__byte_perm(word, 0u, 0x4342u));
}

}  // namespace grouped
}  // namespace tavrin

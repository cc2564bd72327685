// Device code shared by the grouped partial and combine kernels: the split rule both must agree
// on, the clamped exponential of the softmax and warp reductions that leave every lane with the
// same bits. The FP8 decodes to packed FP16 that feed the tensor cores are fp8_decode.cuh's.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "attention_numerics.cuh"
#include "fp8_decode.cuh"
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
// per 128 for a single query row) up to the cap; one for page4 groups. Counts are rounded up as
// (length - 1) / n + 1: a length within a rounding step of INT32_MAX (a block table may address
// that many keys) would overflow length + n - 1.
template <bool SINGLE_QUERY, bool SPARSE4>
__device__ __forceinline__ int split_count(int length, int cap) {
    if (SPARSE4) return 1;
    int n;
    if (SINGLE_QUERY) {
        n = (length - 1) / 128 + 1;
    } else {
        if (length < 129) return 1;
        n = (length - 1) / 64 + 1;
    }
    n = n < 1 ? 1 : n;
    return n < cap ? n : cap;
}

// The key range of split `split` of `splits` over `length` keys (>= 1): whole 32-key tiles, the
// first (tiles mod splits) splits taking one tile more. Tiles rounded up as split_count's.
struct SplitRange {
    int first_tile;
    int tiles;
    int key_end;  // exclusive
};

__device__ __forceinline__ SplitRange split_range(int length, int splits, int split) {
    const int total_tiles = (length - 1) / kTileKeys + 1;
    const int base = total_tiles / splits;
    const int extra = total_tiles % splits;
    SplitRange range;
    range.first_tile = split * base + (split < extra ? split : extra);
    range.tiles = base + (split < extra ? 1 : 0);
    const int64_t end = static_cast<int64_t>(range.first_tile + range.tiles) * kTileKeys;
    range.key_end = end < length ? static_cast<int>(end) : length;
    return range;
}

}  // namespace grouped
}  // namespace tavrin

// Device code shared by the split-K decode partition kernel, its reduce kernel and the decode
// QK-score dump: numeric constants, warp and block reductions, element loads of the three cache
// encodings and the per-token key dot product. The dot product is one routine on purpose: the
// QK-score dump must reproduce the partition kernel's logits bit for bit.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "attention_numerics.cuh"
#include "fp8_decode.cuh"
#include "kv_cache_dtype.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

// Starting value of every running maximum: a fully masked partition still ends finite.
constexpr float kInitialMaxLogit = -1e20f;

constexpr int kDecodeThreads = 256;
constexpr int kDecodeWarps = kDecodeThreads / 32;

// ---- reductions -------------------------------------------------------------------------------

// Shift-down reductions (offsets 16, 8, 4, 2, 1): lane 0 ends with the warp's result; the order of
// the additions is fixed, so every kernel that reduces this way sums in the same order.
__device__ __forceinline__ float warp_sum_to_lane0(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value += __shfl_down_sync(kFullWarpMask, value, offset);
    return value;
}

__device__ __forceinline__ float warp_max_to_lane0(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value = fmaxf(value, __shfl_down_sync(kFullWarpMask, value, offset));
    return value;
}

// Per-warp and per-block slots of the two block reductions: 80 bytes of static shared memory
// (72 used, padded to 16-byte alignment). The figure is part of the reduce launch's contract:
// its 8 bytes per partition of dynamic shared memory plus these 80 must fit the 48 KB default.
struct alignas(16) BlockReduceSlots {
    float warp_max[kDecodeWarps];
    float block_max;
    float warp_sum[kDecodeWarps];
    float block_sum;
};
static_assert(sizeof(BlockReduceSlots) == 80, "reduction slots occupy 80 bytes of shared memory");

// Block-wide maximum over every thread's value, returned to all threads. fmaxf keeps the number
// when one operand is NaN. Two barriers: the warp slots must be complete before warp 0 reads them,
// and the result must be stored before anyone reads it.
__device__ __forceinline__ float block_reduce_max(float value, BlockReduceSlots& slots) {
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
    value = warp_max_to_lane0(value);
    if (lane == 0) slots.warp_max[warp] = value;
    __syncthreads();
    if (warp == 0) {
        float block_value = lane < kDecodeWarps ? slots.warp_max[lane] : kInitialMaxLogit;
        block_value = warp_max_to_lane0(block_value);
        if (lane == 0) slots.block_max = block_value;
    }
    __syncthreads();
    return slots.block_max;
}

__device__ __forceinline__ float block_reduce_sum(float value, BlockReduceSlots& slots) {
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
    value = warp_sum_to_lane0(value);
    if (lane == 0) slots.warp_sum[warp] = value;
    __syncthreads();
    if (warp == 0) {
        float block_value = lane < kDecodeWarps ? slots.warp_sum[lane] : 0.0f;
        block_value = warp_sum_to_lane0(block_value);
        if (lane == 0) slots.block_sum = block_value;
    }
    __syncthreads();
    return slots.block_sum;
}

// ---- cache elements ---------------------------------------------------------------------------

// Loads and decodes elements of one cache encoding. FAST_E4M3 selects the binary16-based E4M3
// decode of the scalar-fast build; both decodes give the same values.
template <int KV_DTYPE, bool FAST_E4M3 = false>
struct KvCacheElement;

template <>
struct KvCacheElement<kKvCacheDtypeFp16, false> {
    using Storage = __half;
    __device__ static __forceinline__ float load(const Storage* p) {
        return half_bits_to_float(*reinterpret_cast<const unsigned short*>(p));
    }
    // One 32-bit load: the pair must be 4-byte aligned (even strides, aligned base). The element
    // at the lower address is the low half.
    __device__ static __forceinline__ void load_pair(const Storage* p, float& first, float& second) {
        const uint32_t pair = *reinterpret_cast<const uint32_t*>(p);
        first = half_bits_to_float(static_cast<unsigned short>(pair & 0xffffu));
        second = half_bits_to_float(static_cast<unsigned short>(pair >> 16));
    }
};

template <>
struct KvCacheElement<kKvCacheDtypeFp8E5m2, false> {
    using Storage = uint8_t;
    __device__ static __forceinline__ float load(const Storage* p) { return fp8_e5m2_to_float(*p); }
    // One 16-bit load: the pair must be 2-byte aligned (even strides, aligned base).
    __device__ static __forceinline__ void load_pair(const Storage* p, float& first, float& second) {
        const unsigned short codes = *reinterpret_cast<const unsigned short*>(p);
        first = fp8_e5m2_to_float(static_cast<uint8_t>(codes & 0xffu));
        second = fp8_e5m2_to_float(static_cast<uint8_t>(codes >> 8));
    }
};

template <bool FAST_E4M3>
struct KvCacheElement<kKvCacheDtypeFp8E4m3, FAST_E4M3> {
    using Storage = uint8_t;
    __device__ static __forceinline__ float decode(uint8_t code) {
        if constexpr (FAST_E4M3) return fp8_e4m3_to_float_via_half(code);
        else return fp8_e4m3_to_float(code);
    }
    __device__ static __forceinline__ float load(const Storage* p) { return decode(*p); }
};

// The factor applied to a finished dot product: the softmax scale, times the key scale for FP8
// caches, formed once as one FP32 product.
template <int KV_DTYPE>
__device__ __forceinline__ float logit_factor(float scale, float k_scale) {
    if constexpr (KV_DTYPE == kKvCacheDtypeFp16) return scale;
    else return scale * k_scale;
}

// ---- key dot product --------------------------------------------------------------------------

// q . key for one token, computed by a whole warp; lane 0 returns the result (other lanes return
// partial values). Each lane accumulates its elements in increasing order with fused
// multiply-adds, then the warp sums by shift-down.
//   FP16 and E5M2: lane l owns the element pairs (2j, 2j + 1) for j = l, l + 32, ... < HEAD_DIM/2,
//                  each pair read with one load.
//   E4M3:          lane l owns the elements l, l + 32, ... < HEAD_DIM, one byte each; the
//                  scalar-fast build fetches all of a lane's bytes before decoding any.
// q_bits is the query row in shared memory as binary16 bit patterns.
template <int HEAD_DIM, int KV_DTYPE, bool SCALAR_FAST>
__device__ __forceinline__ float warp_key_dot(const unsigned short* q_bits, const void* k_cache,
                                              int64_t row_offset, int lane) {
    using Element = KvCacheElement<KV_DTYPE, SCALAR_FAST>;
    const typename Element::Storage* key =
        static_cast<const typename Element::Storage*>(k_cache) + row_offset;
    float partial = 0.0f;
    if constexpr (KV_DTYPE == kKvCacheDtypeFp8E4m3) {
        constexpr int kCodesPerLane = (HEAD_DIM + 31) / 32;
        if constexpr (SCALAR_FAST) {
            uint8_t codes[kCodesPerLane];
#pragma unroll
            for (int k = 0; k < kCodesPerLane; ++k) {
                const int e = lane + 32 * k;
                codes[k] = e < HEAD_DIM ? key[e] : uint8_t{0};
            }
#pragma unroll
            for (int k = 0; k < kCodesPerLane; ++k) {
                const int e = lane + 32 * k;
                if (e < HEAD_DIM)
                    partial = fmaf(half_bits_to_float(q_bits[e]),
                                   Element::decode(codes[k]), partial);
            }
        } else {
#pragma unroll
            for (int k = 0; k < kCodesPerLane; ++k) {
                const int e = lane + 32 * k;
                if (e < HEAD_DIM)
                    partial = fmaf(half_bits_to_float(q_bits[e]), Element::load(key + e),
                                   partial);
            }
        }
    } else {
        constexpr int kPairs = HEAD_DIM / 2;
        constexpr int kPairsPerLane = (kPairs + 31) / 32;
#pragma unroll
        for (int k = 0; k < kPairsPerLane; ++k) {
            const int j = lane + 32 * k;
            if (j < kPairs) {
                float k_first, k_second;
                Element::load_pair(key + 2 * j, k_first, k_second);
                partial = fmaf(half_bits_to_float(q_bits[2 * j]), k_first, partial);
                partial = fmaf(half_bits_to_float(q_bits[2 * j + 1]), k_second, partial);
            }
        }
    }
    return warp_sum_to_lane0(partial);
}

// ---- stores -----------------------------------------------------------------------------------

__device__ __forceinline__ void store_element(__half* p, float value) { *p = __float2half_rn(value); }
__device__ __forceinline__ void store_element(float* p, float value) { *p = value; }

__device__ __forceinline__ float load_element(const __half* p) {
    return half_bits_to_float(*reinterpret_cast<const unsigned short*>(p));
}
__device__ __forceinline__ float load_element(const float* p) { return *p; }

}  // namespace tavrin

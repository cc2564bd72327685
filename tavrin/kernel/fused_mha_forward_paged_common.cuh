// Device code shared by the paged prefill kernels (flash_attention_forward_kernel_paged and the
// fixed D256 BM32 phase kernel): the numeric rules of their online softmax, warp reductions and
// the loads that turn cache elements of each encoding into FP16 tensor-core operands.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "fp8_decode.cuh"
#include "kv_cache_dtype.h"

namespace tavrin {
namespace prefill {

constexpr int kThreads = 512;
constexpr int kWarps = kThreads / 32;
// Two CTAs of 512 threads per SM: at most 64 registers per thread.
constexpr int kMinBlocksPerSm = 2;
constexpr unsigned kFullWarpMask = 0xffffffffu;

// 16-byte cache pieces a thread keeps in flight while staging an FP16 key or value tile: within
// the 64 registers three fit beside the kernel's other state.
constexpr int kStageLoadsInFlight = 3;

// Score of a key that a row may not attend: never -infinity, so differences stay finite.
constexpr float kMaskedScore = -1e30f;
// exp(x) is taken as 2^(x * log2(e)) with the hardware base-2 exponential.
constexpr float kLog2e = 1.44269502f;
constexpr float kLn2 = 0.693147182f;
// Exponent arguments (natural units) are clamped here before the exponential.
constexpr float kMinExponent = -80.0f;
// Row sums are floored here before the division and the logarithm.
constexpr float kMinRowSum = 1e-24f;

// ---- reductions -------------------------------------------------------------------------------

// Butterfly reductions: every lane ends with the warp's result, summed in one fixed order.
__device__ __forceinline__ float warp_allreduce_max(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value = fmaxf(value, __shfl_xor_sync(kFullWarpMask, value, offset));
    return value;
}

__device__ __forceinline__ float warp_allreduce_sum(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value += __shfl_xor_sync(kFullWarpMask, value, offset);
    return value;
}

// ---- online softmax -----------------------------------------------------------------------------

// exp(shifted) for a score minus its row maximum, the argument clamped at -80 first. The
// comparison lets a NaN score through, so a NaN key a row attends poisons that row.
__device__ __forceinline__ float clamped_exp(float shifted) {
    const float clamped = shifted < kMinExponent ? kMinExponent : shifted;
    return gpu::ex2_approx(clamped * kLog2e);
}

// Factor that moves a row's running sum and accumulator from the old maximum to the new one; not
// clamped, so a row that only saw masked scores so far is wiped by its first visible key.
__device__ __forceinline__ float rescale_factor(float old_max, float new_max) {
    return gpu::ex2_approx((old_max - new_max) * kLog2e);
}

__device__ __forceinline__ float inverse_row_sum(float row_sum) {
    return 1.0f / fmaxf(row_sum, kMinRowSum);
}

// Natural-log log-sum-exp of a finished row.
__device__ __forceinline__ float row_log_sum_exp(float row_max, float row_sum) {
    return gpu::lg2_approx(fmaxf(row_sum, kMinRowSum)) * kLn2 + row_max;
}

// ---- cache elements -----------------------------------------------------------------------------

__device__ __forceinline__ float half_value(__half h) { return __half2float(h); }

// One FP8 code as the FP16 operand the tensor cores see: decoded in FP32, multiplied by the
// tensor's scale in FP32, rounded to nearest.
template <int KV>
__device__ __forceinline__ __half fp8_operand(uint8_t code, float scale) {
    static_assert(KV == kKvCacheDtypeFp8E4m3 || KV == kKvCacheDtypeFp8E5m2, "FP8 cache codes");
    const float value = KV == kKvCacheDtypeFp8E4m3 ? fp8_e4m3_to_float(code) : fp8_e5m2_to_float(code);
    return __float2half_rn(value * scale);
}

// Eight consecutive elements of a cache row as FP16 operands: one 16-byte load for FP16 caches
// (the address 16-byte aligned), eight byte loads for FP8.
template <int KV, class Element>
__device__ __forceinline__ uint4 load_cache_piece(const Element* piece, float scale) {
    if constexpr (KV == kKvCacheDtypeFp16) {
        return *reinterpret_cast<const uint4*>(piece);
    } else {
        const uint8_t* codes = piece;
        // The element at the lower address is the low half of each word, as in an FP16 row.
        auto pair = [&](int i) {
            const unsigned low = __half_as_ushort(fp8_operand<KV>(codes[i], scale));
            const unsigned high = __half_as_ushort(fp8_operand<KV>(codes[i + 1], scale));
            return low | (high << 16);
        };
        return make_uint4(pair(0), pair(2), pair(4), pair(6));
    }
}

__device__ __forceinline__ uint4 zero_piece() { return make_uint4(0u, 0u, 0u, 0u); }

}  // namespace prefill
}  // namespace tavrin

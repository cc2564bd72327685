// Decoding of the two 8-bit floating formats that FP8 paged caches store, one code per byte.
// Every FP8 path of the module decodes through these functions, so a cache means the same
// numbers to prefill, decode and expansion. All decodes are exact in FP32.
#pragma once

#include <cstdint>
#include <cstring>

#include <gpu/cuda.h>

#include "kv_cache_dtype.h"

namespace tavrin {

// Exact binary16 -> FP32 widening of a raw bit pattern. Under clang on the device this is a plain
// conversion rather than the runtime header's inline assembly: clang treats inline assembly as
// convergent and then refuses to unroll loops with a run-time trip count around it.
__device__ __forceinline__ float half_bits_to_float(unsigned short bits) {
#if defined(__clang__) && defined(__CUDA_ARCH__)
    return static_cast<float>(__builtin_bit_cast(_Float16, bits));
#else
    return __half2float(__ushort_as_half(bits));
#endif
}

// FP8 E4M3 without infinities: bit 7 sign, bits 6..3 exponent (bias 7), bits 2..0 mantissa.
// Exponent 0 is subnormal: mantissa * 2^-9 (0x00 and 0x80 are +0 and -0). 0x7F and 0xFF are NaN;
// the largest finite magnitude is 448 (0x7E).
//
// Decoded without a branch or a table, in a few instructions per element: moving the seven
// magnitude bits up by 7 gives a binary16 whose exponent bias is 15 instead of 7, so its value is
// the E4M3 value times 2^-8; binary16 subnormals cover the E4M3 subnormals, and every step is
// exact. Hot loops that multiply the value by another exact factor take this form and fold the
// 2^8 into that factor (a product with a power of two is exact, so the results do not change).
__device__ __forceinline__ float fp8_e4m3_to_float_over_256(uint8_t code) {
    const uint32_t magnitude = code & 0x7fu;
    const unsigned short bits =
        static_cast<unsigned short>((magnitude << 7) | (static_cast<uint32_t>(code & 0x80u) << 8));
    const float value = half_bits_to_float(bits);
    return magnitude == 0x7fu ? __uint_as_float(0x7fc00000u) : value;
}

__device__ __forceinline__ float fp8_e4m3_to_float(uint8_t code) { return fp8_e4m3_to_float_over_256(code) * 256.0f; }

// FP8 E5M2 is the high byte of an IEEE binary16 value; infinities and NaNs carry over.
__device__ __forceinline__ __half fp8_e5m2_to_half(uint8_t code) {
    return __ushort_as_half(static_cast<unsigned short>(static_cast<unsigned>(code) << 8));
}

__device__ __forceinline__ float fp8_e5m2_to_float(uint8_t code) {
    return half_bits_to_float(static_cast<unsigned short>(static_cast<unsigned>(code) << 8));
}

// ---- packed FP16 from FP8 codes ---------------------------------------------------------------
// For tiles that feed the tensor cores: two or four codes at a time, every value exact.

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

}  // namespace tavrin

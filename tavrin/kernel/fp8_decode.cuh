// Decoding of the two 8-bit floating formats that FP8 paged caches store, one code per byte.
// Every FP8 path of the module decodes through these functions, so a cache means the same
// numbers to prefill, decode and expansion. All decodes are exact in FP32.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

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
// off by exactly 2^8; binary16 subnormals cover the E4M3 subnormals, and every step is exact.
__device__ __forceinline__ float fp8_e4m3_to_float(uint8_t code) {
    const uint32_t magnitude = code & 0x7fu;
    const unsigned short bits =
        static_cast<unsigned short>((magnitude << 7) | (static_cast<uint32_t>(code & 0x80u) << 8));
    const float value = half_bits_to_float(bits) * 256.0f;
    return magnitude == 0x7fu ? __uint_as_float(0x7fc00000u) : value;
}

// FP8 E5M2 is the high byte of an IEEE binary16 value; infinities and NaNs carry over.
__device__ __forceinline__ __half fp8_e5m2_to_half(uint8_t code) {
    return __ushort_as_half(static_cast<unsigned short>(static_cast<unsigned>(code) << 8));
}

__device__ __forceinline__ float fp8_e5m2_to_float(uint8_t code) {
    return half_bits_to_float(static_cast<unsigned short>(static_cast<unsigned>(code) << 8));
}

}  // namespace tavrin

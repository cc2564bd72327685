// gpu/numeric.h — the numeric part of the device layer (see device/LAYER.md).
//
// Reduced-precision types (__half, __half2, __nv_bfloat16, __nv_bfloat162, __nv_fp8_e4m3,
// __nv_fp8_e5m2), their conversions and arithmetic intrinsics, float math intrinsics and the named
// hardware approximations gpu::ex2_approx / lg2_approx / rcp_approx / rsqrt_approx (and their
// *_nonftz forms, which keep subnormals).
//
// CUDA backend (GPU_HOST_BACKEND undefined): the real <cuda_fp16.h>, <cuda_bf16.h>, <cuda_fp8.h>
// plus thin inline wrappers (the gpu:: approximations as inline PTX).
//
// Host backend (GPU_HOST_BACKEND defined): our own implementation, written from the format
// definitions. It reproduces what an sm_70 GPU computes, bit for bit, wherever the GPU result is
// defined exactly:
//   * every conversion rounds to nearest, ties to even; subnormals of every format are exact;
//     FP16 / BF16 overflow to inf; double -> narrow types round once (no double rounding).
//   * NaN patterns are the GPU's canonical ones, sign discarded:
//       float/double -> FP16            0x7fff
//       float/double -> BF16            0x7fff
//       FP16 -> float                   0x7fffffff   (cvt.f32.f16 canonicalises)
//       BF16 -> float                   the payload is kept (BF16 is the upper half of a float)
//       float/half/bf16 -> FP8 (E4M3 and E5M2, either saturation mode)   0x7f
//       double -> FP8 (__nv_cvt_double_to_fp8): sign kept; E4M3 0x7f|s, E5M2 0x7e|top 2 payload bits|s
//       FP8 (E4M3 0x7f/0xff, E5M2 exp=31 & mant!=0) -> FP16    0x7fff
//   * FP8 overflow: __NV_SATFINITE clamps to max finite (E4M3 448 = 0x7e, E5M2 57344 = 0x7b, also
//     for +-inf inputs); __NV_NOSAT gives NaN 0x7f|s for E4M3 (no inf) and inf 0x7c|s for E5M2.
//     E4M3: |x| <= 464 still rounds to 448 (tie to even), above that overflows.
//     E5M2: |x| <  61440 rounds to <= 57344, from 61440 on it overflows.
//   * FP16 / BF16 add, sub, mul, div: computed in float and rounded once to the narrow type; this
//     is the correctly rounded result (float has > 2p+2 bits). __hfma: exact fma in double, rounded
//     once to FP16 (correctly rounded, like fma.rn.f16). Arithmetic producing NaN gives 0x7fff.
//     __hneg / __habs only flip / clear the sign bit.
//     __hmax / __hmin (sm_70 emulation: max.f32/min.f32): a NaN operand yields the other operand,
//     two NaNs yield 0x7fff; max(+0,-0) = +0, min(+0,-0) = -0.
//   * FP16 on the GPU: __hadd/__hsub/__hmul (without _rn) may be contracted into an fma by ptxas;
//     use the _rn variants when bit-exactness across backends matters.
//
// Where the GPU itself only approximates, the host gives the exact libm value (or the exact
// formula the GPU evaluates around its approximation), so tests that use these must compare with a
// tolerance, never bit-exactly:
//   gpu::ex2_approx / lg2_approx / rcp_approx / rsqrt_approx  (ex2/lg2/rcp/rsqrt.approx.ftz.f32):
//       GPU within 2 ulp of the exact value; host = exact (correctly rounded or libm), with the same
//       flush-to-zero of subnormal inputs / outputs as the .ftz instructions.
//   gpu::ex2_approx_nonftz / lg2_approx_nonftz / rcp_approx_nonftz / rsqrt_approx_nonftz (the same
//       instructions without .ftz): GPU within 2 ulp; host = exact, subnormals kept.
//   __expf(x)   = ex2.approx(x * 1.44269502f)  — host: exp2f(__fmul_rn(x, 1.44269502f)), so the
//                 rounding of the argument matches; error grows with |x| on both sides alike.
//   __exp10f(x) = ex2.approx(x * 3.32192802f); __logf(x) = lg2.approx(x) * 0.693147182f;
//   __log2f = lg2.approx; __log10f = lg2.approx(x) * 0.301029996f; __powf(x,y) = ex2(y*lg2(x));
//   __sinf / __cosf / __tanf: host = libm.  __fdividef: host = x/y (GPU: x * rcp.approx(y), 2 ulp),
//                 and for 2^126 < |y| < 2^128 both give 0 (NaN if x is inf).
//   rsqrtf: GPU rsqrt.approx (2 ulp); host = the correctly rounded 1/sqrt(x).
//   expf, exp2f, logf, log2f, ...: host glibc (<= 1 ulp), GPU libdevice (<= 2 ulp).
// FP32 NaN results of the host's own float arithmetic carry x86's default NaN (0xffc00000), not
// the GPU's 0x7fffffff: compare float NaNs by isnan. (Conversions above are exact, NaNs included.)
// __hdiv: the GPU uses rcp.approx plus one correction step, documented as round-to-nearest; the
// host divides correctly rounded.
// Exact in both backends (bit-for-bit): __fadd_rn __fsub_rn __fmul_rn __fdiv_rn __fmaf_rn
// __frcp_rn __fsqrt_rn __frsqrt_rn sqrtf fmaxf fminf fabsf floorf ceilf, integer conversions.
// (sqrtf is correctly rounded on the GPU too: nvcc's default -prec-sqrt=true, and with Clang the
// definition of __nv_sqrtf below.) Neither build contracts a*b + c into an fma (-ffp-contract=off,
// nvcc --fmad=false); the host __f*_rn functions are never contracted, whatever the includer uses.
//
// On the host, CUDA names stay global as in CUDA; helpers live in namespace gpu::numeric_detail.
// glibc declares __expf, __logf, __log2f, __log10f, __exp10f, __powf, __sinf, __cosf, __tanf itself
// (as its own libm entry points), so in the host backend those nine CUDA intrinsics are
// function-like macros forwarding to gpu::numeric_detail (call them, do not take their address).
//
// The host backend takes float2 / make_float2 from <gpu/host/core.h> (the layer's vector types);
// where that header is absent (a standalone compile check) it defines them itself. Defining
// GPU_HOST_HAVE_FLOAT2 beforehand means "float2 already exists, include nothing".
//
// Denormals: kernels of targets built with gpu_flush_denormals() (CMake) flush FP32 denormals: the
// sm70 build compiles them with -fgpu-flush-denormals-to-zero (nvcc --ftz=true), the host layer
// runs their launches with FTZ|DAZ set (their translation units define GPU_FLUSH_DENORMALS).
// Other kernels keep FP32 denormals on both backends. Everything here that must not flush (BF16
// values are FP32 subnormals at the bottom of their range, and sm_70's BF16 emulation does not
// flush) works on bits or in double, so it gives the same result with or without FTZ|DAZ.
// min/max overloads are the layer's (core.h), not defined here.
#pragma once

#ifndef GPU_HOST_BACKEND
// ================================================================================================
// CUDA backend
// ================================================================================================
#include <cuda_fp16.h>
#include <cuda_bf16.h>
#include <cuda_fp8.h>

#if defined(__clang__) && defined(__CUDA_ARCH__)
// Clang's NVVMReflect does not answer __CUDA_PREC_SQRT, so libdevice's sqrtf takes the
// approximate sqrt.approx; sqrtf is correctly rounded under nvcc (-prec-sqrt=true) and on the host.
// Replacing libdevice's entry point makes it sqrt.rn (.ftz where the target flushes denormals) in
// every kernel translation unit: they all include this header.
extern "C" __device__ inline float __nv_sqrtf(float x) { return __nv_fsqrt_rn(x); }
#endif

namespace gpu {
// Hardware approximations (sm_70 MUFU). Max error 2 ulp; .ftz: subnormal inputs/results -> +-0.
__host__ __device__ __forceinline__ float ex2_approx(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return ::exp2f(x);
#endif
}
__host__ __device__ __forceinline__ float lg2_approx(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return ::log2f(x);
#endif
}
__host__ __device__ __forceinline__ float rcp_approx(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return 1.0f / x;
#endif
}
__host__ __device__ __forceinline__ float rsqrt_approx(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("rsqrt.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return 1.0f / ::sqrtf(x);
#endif
}

// The same approximations without .ftz, for kernels of targets that keep FP32 subnormals: a
// subnormal argument is used as it is and a subnormal result is returned (ex2 of -140 is 2^-140,
// rsqrt of 2^-140 is 2^70). Same 2 ulp bound.
__host__ __device__ __forceinline__ float ex2_approx_nonftz(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("ex2.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return ::exp2f(x);
#endif
}
__host__ __device__ __forceinline__ float lg2_approx_nonftz(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("lg2.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return ::log2f(x);
#endif
}
__host__ __device__ __forceinline__ float rcp_approx_nonftz(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("rcp.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return 1.0f / x;
#endif
}
__host__ __device__ __forceinline__ float rsqrt_approx_nonftz(float x) {
#ifdef __CUDA_ARCH__
    float r;
    asm("rsqrt.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return 1.0f / ::sqrtf(x);
#endif
}
}  // namespace gpu

#else  // GPU_HOST_BACKEND
// ================================================================================================
// Host backend
// ================================================================================================
#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if !defined(GPU_HOST_HAVE_FLOAT2) && __has_include(<gpu/host/core.h>)
#include <gpu/host/core.h>  // float2 / make_float2 (and the keyword macros)
#define GPU_HOST_HAVE_FLOAT2
#endif
#ifndef GPU_HOST_HAVE_FLOAT2
#define GPU_HOST_HAVE_FLOAT2
struct alignas(8) float2 {
    float x, y;
};
inline float2 make_float2(float x, float y) {
    float2 r;
    r.x = x;
    r.y = y;
    return r;
}
#endif

struct __nv_bfloat16;

namespace gpu {
namespace numeric_detail {

inline std::uint32_t f2u(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float u2f(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline std::uint64_t d2u(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}
inline double u2d(std::uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// Keeps the compiler from fusing the value into a neighbouring operation (no fp contraction).
inline float opaque(float v) {
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("" : "+x"(v));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(v));
#else
    volatile float t = v;
    v = t;
#endif
    return v;
}
inline double opaque(double v) {
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("" : "+x"(v));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(v));
#else
    volatile double t = v;
    v = t;
#endif
    return v;
}

// Rounds the magnitude |x| (bits of a finite double, sign cleared) to a binary format with `mant`
// explicit mantissa bits and exponent bias `bias` (exponent field 0 = subnormals), ties to even.
// Returns the magnitude encoding, which may exceed the format's largest finite encoding: the caller
// decides what overflow means. No double rounding: one integer rounding of the exact significand.
inline std::uint64_t round_magnitude(std::uint64_t absbits, int mant, int bias, bool truncate = false) {
    const int e = int(absbits >> 52);
    if (e == 0) return 0;  // zero or double subnormal: far below half of any min subnormal here
    const std::uint64_t sig = (absbits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
    const int E = e - 1023;
    const int emin = 1 - bias;
    const bool sub = E < emin;
    const int drop = 52 - mant + (sub ? emin - E : 0);
    if (drop >= 54) return 0;  // |x| < half of the smallest subnormal
    std::uint64_t n = sig >> drop;
    const std::uint64_t rem = sig & ((std::uint64_t(1) << drop) - 1);
    const std::uint64_t half = std::uint64_t(1) << (drop - 1);
    if (!truncate && (rem > half || (rem == half && (n & 1)))) ++n;
    if (sub) return n;  // n == 2^mant is the smallest normal's encoding
    // n is in [2^mant, 2^(mant+1)]; the carry of its implicit bit bumps the exponent field.
    return (std::uint64_t(E + bias - 1) << mant) + n;
}

// ---- FP16 ----
inline std::uint16_t double_to_half_bits(double x) {
    const std::uint64_t b = d2u(x);
    const std::uint16_t sign = std::uint16_t((b >> 48) & 0x8000u);
    const std::uint64_t a = b & 0x7fffffffffffffffull;
    if (a > 0x7ff0000000000000ull) return 0x7fffu;  // NaN: canonical, sign dropped
    if (a == 0x7ff0000000000000ull) return std::uint16_t(sign | 0x7c00u);
    const std::uint64_t m = round_magnitude(a, 10, 15);
    if (m >= 0x7c00u) return std::uint16_t(sign | 0x7c00u);  // overflow -> inf
    return std::uint16_t(sign | m);
}
// float -> double is exact, so this is a single rounding.
inline std::uint16_t float_to_half_bits(float f) { return double_to_half_bits(double(f)); }
inline std::uint16_t float_to_half_bits_rz(float f) {
    const std::uint64_t b = d2u(double(f));
    const std::uint16_t sign = std::uint16_t((b >> 48) & 0x8000u);
    const std::uint64_t a = b & 0x7fffffffffffffffull;
    if (a > 0x7ff0000000000000ull) return 0x7fffu;
    if (a == 0x7ff0000000000000ull) return std::uint16_t(sign | 0x7c00u);
    const std::uint64_t m = round_magnitude(a, 10, 15, /*truncate=*/true);
    return std::uint16_t(sign | (m > 0x7bffu ? 0x7bffu : m));  // rz never overflows to inf
}
inline float half_bits_to_float(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1fu;
    const std::uint32_t m = h & 0x3ffu;
    if (e == 0x1fu) {
        if (m) return u2f(0x7fffffffu);  // NaN: canonical, sign dropped
        return u2f(sign | 0x7f800000u);
    }
    if (e == 0) {
        const float v = float(m) * 5.9604644775390625e-08f;  // m * 2^-24, exact
        return sign ? -v : v;
    }
    return u2f(sign | ((e + 112u) << 23) | (m << 13));
}

// ---- BF16 ----
inline std::uint16_t double_to_bf16_bits(double x) {
    const std::uint64_t b = d2u(x);
    const std::uint16_t sign = std::uint16_t((b >> 48) & 0x8000u);
    const std::uint64_t a = b & 0x7fffffffffffffffull;
    if (a > 0x7ff0000000000000ull) return 0x7fffu;
    if (a == 0x7ff0000000000000ull) return std::uint16_t(sign | 0x7f80u);
    const std::uint64_t m = round_magnitude(a, 7, 127);
    if (m >= 0x7f80u) return std::uint16_t(sign | 0x7f80u);
    return std::uint16_t(sign | m);
}
inline std::uint16_t float_to_bf16_bits(float f) {
    const std::uint32_t u = f2u(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fffu;
    const std::uint32_t rem = u & 0xffffu;
    std::uint32_t r = u >> 16;
    if (rem > 0x8000u || (rem == 0x8000u && (r & 1u))) ++r;  // carries into exponent / to inf
    return std::uint16_t(r);
}
inline std::uint16_t float_to_bf16_bits_rz(float f) {
    const std::uint32_t u = f2u(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fffu;
    return std::uint16_t(u >> 16);
}
inline float bf16_bits_to_float(std::uint16_t b) { return u2f(std::uint32_t(b) << 16); }
// Exact, without any float operation (so also for FP32-subnormal values under DAZ).
inline double bf16_bits_to_double(std::uint16_t b) {
    const std::uint64_t sign = std::uint64_t(b & 0x8000u) << 48;
    const unsigned e = (b >> 7) & 0xffu, m = b & 0x7fu;
    if (e == 0xffu) return u2d(sign | 0x7ff0000000000000ull | (std::uint64_t(m) << 45));
    if (e == 0) {
        const double v = double(m) * 0x1p-133;  // a normal double
        return sign ? -v : v;
    }
    return u2d(sign | (std::uint64_t(e - 127 + 1023) << 52) | (std::uint64_t(m) << 45));
}

// ---- integer conversions with the GPU's saturation (NaN -> 0 for <= 32-bit results,
//      NaN -> 0x8000000000000000 for 64-bit results) ----
template <class T>
inline T sat_int(double v /* already an integer value or +-inf or NaN */) {
    if (v != v) return sizeof(T) == 8 ? T(std::uint64_t(1) << 63) : T(0);
    const double lo = double(std::numeric_limits<T>::min());
    const double hi = double(std::numeric_limits<T>::max());
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi) return std::numeric_limits<T>::max();  // (hi may round up for 64-bit; fine)
    return T(v);
}
inline double rz(double v) { return std::trunc(v); }
inline double rn(double v) { return std::nearbyint(v); }  // default FE mode: ties to even
inline double rd(double v) { return std::floor(v); }
inline double ru(double v) { return std::ceil(v); }

}  // namespace numeric_detail
}  // namespace gpu

// ------------------------------------------------------------------------------------------------
// Raw types
// ------------------------------------------------------------------------------------------------
struct alignas(2) __half_raw {
    unsigned short x;
};
struct alignas(4) __half2_raw {
    unsigned short x;
    unsigned short y;
};
struct alignas(2) __nv_bfloat16_raw {
    unsigned short x;
};
struct alignas(4) __nv_bfloat162_raw {
    unsigned short x;
    unsigned short y;
};

// Conversions of a 16-bit float type to and from the integer types, as CUDA defines them: to an
// integer by truncation, saturating, NaN giving 0 (64-bit: 0x8000000000000000).
#define GPU_HOST_SCALAR16_INTEGER_CONVERSIONS(T)                                                         \
    operator signed char() const { return gpu::numeric_detail::sat_int<signed char>(std::trunc(float(*this))); } \
    operator unsigned char() const { return gpu::numeric_detail::sat_int<unsigned char>(std::trunc(float(*this))); } \
    operator char() const { return gpu::numeric_detail::sat_int<char>(std::trunc(float(*this))); } \
    operator short() const { return gpu::numeric_detail::sat_int<short>(std::trunc(float(*this))); } \
    operator unsigned short() const { return gpu::numeric_detail::sat_int<unsigned short>(std::trunc(float(*this))); } \
    operator int() const { return gpu::numeric_detail::sat_int<int>(std::trunc(float(*this))); } \
    operator unsigned int() const { return gpu::numeric_detail::sat_int<unsigned int>(std::trunc(float(*this))); } \
    operator long() const { return gpu::numeric_detail::sat_int<long>(std::trunc(float(*this))); } \
    operator unsigned long() const { return gpu::numeric_detail::sat_int<unsigned long>(std::trunc(float(*this))); } \
    operator long long() const { return gpu::numeric_detail::sat_int<long long>(std::trunc(float(*this))); } \
    operator unsigned long long() const { return gpu::numeric_detail::sat_int<unsigned long long>(std::trunc(float(*this))); } \
    T& operator=(const short v) { return *this = T(v); } \
    T& operator=(const unsigned short v) { return *this = T(v); } \
    T& operator=(const int v) { return *this = T(v); } \
    T& operator=(const unsigned int v) { return *this = T(v); } \
    T& operator=(const long long v) { return *this = T(v); } \
    T& operator=(const unsigned long long v) { return *this = T(v); }

// ------------------------------------------------------------------------------------------------
// __half
// ------------------------------------------------------------------------------------------------
struct alignas(2) __half {
  protected:
    unsigned short __x;

  public:
    __half() = default;
    constexpr __half(const __half_raw& hr) : __x(hr.x) {}
    __half& operator=(const __half_raw& hr) {
        __x = hr.x;
        return *this;
    }
    operator __half_raw() const {
        __half_raw r;
        r.x = __x;
        return r;
    }
    explicit __half(const __nv_bfloat16 f);  // defined after __nv_bfloat16
    __half(const float f) : __x(gpu::numeric_detail::float_to_half_bits(f)) {}
    __half(const double f) : __x(gpu::numeric_detail::double_to_half_bits(f)) {}
    operator float() const { return gpu::numeric_detail::half_bits_to_float(__x); }
    __half& operator=(const float f) {
        __x = gpu::numeric_detail::float_to_half_bits(f);
        return *this;
    }
    __half& operator=(const double f) {
        __x = gpu::numeric_detail::double_to_half_bits(f);
        return *this;
    }
    // Integers: rounded to nearest even. double(v) is exact below 2^53; anything larger is inf in
    // FP16 whichever way double(v) rounded, so this is a single rounding.
    __half(const short v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const unsigned short v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const int v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const unsigned int v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const long v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const unsigned long v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const long long v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    __half(const unsigned long long v) : __x(gpu::numeric_detail::double_to_half_bits(double(v))) {}
    GPU_HOST_SCALAR16_INTEGER_CONVERSIONS(__half)
    constexpr operator bool() const { return (__x & 0x7fffu) != 0u; }
};

struct alignas(4) __half2 {
    __half x;
    __half y;
    __half2() = default;
    constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
    __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
    __half2& operator=(const __half2_raw& r) {
        x = __half_raw{r.x};
        y = __half_raw{r.y};
        return *this;
    }
    operator __half2_raw() const {
        __half2_raw r;
        r.x = __half_raw(x).x;
        r.y = __half_raw(y).x;
        return r;
    }
};

typedef __half half;
typedef __half2 half2;

static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half layout");
static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4, "__half2 layout");

// ------------------------------------------------------------------------------------------------
// __nv_bfloat16
// ------------------------------------------------------------------------------------------------
struct alignas(2) __nv_bfloat16 {
  protected:
    unsigned short __x;

  public:
    __nv_bfloat16() = default;
    constexpr __nv_bfloat16(const __nv_bfloat16_raw& hr) : __x(hr.x) {}
    __nv_bfloat16& operator=(const __nv_bfloat16_raw& hr) {
        __x = hr.x;
        return *this;
    }
    operator __nv_bfloat16_raw() const {
        __nv_bfloat16_raw r;
        r.x = __x;
        return r;
    }
    // sm_70: through float (half -> float is exact), one rounding.
    explicit __nv_bfloat16(const __half f)
        : __x(gpu::numeric_detail::float_to_bf16_bits(float(f))) {}
    __nv_bfloat16(const float f) : __x(gpu::numeric_detail::float_to_bf16_bits(f)) {}
    __nv_bfloat16(const double f) : __x(gpu::numeric_detail::double_to_bf16_bits(f)) {}
    operator float() const { return gpu::numeric_detail::bf16_bits_to_float(__x); }
    __nv_bfloat16& operator=(const float f) {
        __x = gpu::numeric_detail::float_to_bf16_bits(f);
        return *this;
    }
    __nv_bfloat16& operator=(const double f) {
        __x = gpu::numeric_detail::double_to_bf16_bits(f);
        return *this;
    }
    // Integers: one rounding to nearest even (64-bit values: see from_u64).
    __nv_bfloat16(const short v) : __x(gpu::numeric_detail::double_to_bf16_bits(double(v))) {}
    __nv_bfloat16(const unsigned short v) : __x(gpu::numeric_detail::double_to_bf16_bits(double(v))) {}
    __nv_bfloat16(const int v) : __x(gpu::numeric_detail::double_to_bf16_bits(double(v))) {}
    __nv_bfloat16(const unsigned int v) : __x(gpu::numeric_detail::double_to_bf16_bits(double(v))) {}
    __nv_bfloat16(const long v) : __nv_bfloat16((long long)v) {}
    __nv_bfloat16(const unsigned long v) : __nv_bfloat16((unsigned long long)v) {}
    __nv_bfloat16(const long long v) : __x(from_u64(v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, v < 0)) {}
    __nv_bfloat16(const unsigned long long v) : __x(from_u64(v, false)) {}
    GPU_HOST_SCALAR16_INTEGER_CONVERSIONS(__nv_bfloat16)
    constexpr operator bool() const { return (__x & 0x7fffu) != 0u; }

  private:
    static unsigned short from_u64(unsigned long long mag, bool neg) {
        // Keep the top 54 significant bits exact and fold the rest into a sticky bit: rounding that
        // double to 8 bits gives the same result as rounding the integer itself.
        int shift = 0;
        while ((mag >> shift) >= (1ull << 54)) ++shift;
        unsigned long long top = mag >> shift;
        if (shift && (mag & ((1ull << shift) - 1))) top |= 1;  // sticky
        const double d = std::ldexp(double(top), shift);
        return gpu::numeric_detail::double_to_bf16_bits(neg ? -d : d);
    }
};

struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x;
    __nv_bfloat16 y;
    __nv_bfloat162() = default;
    constexpr __nv_bfloat162(const __nv_bfloat16& a, const __nv_bfloat16& b) : x(a), y(b) {}
    __nv_bfloat162(const __nv_bfloat162_raw& r) : x(__nv_bfloat16_raw{r.x}), y(__nv_bfloat16_raw{r.y}) {}
    __nv_bfloat162& operator=(const __nv_bfloat162_raw& r) {
        x = __nv_bfloat16_raw{r.x};
        y = __nv_bfloat16_raw{r.y};
        return *this;
    }
    operator __nv_bfloat162_raw() const {
        __nv_bfloat162_raw r;
        r.x = __nv_bfloat16_raw(x).x;
        r.y = __nv_bfloat16_raw(y).x;
        return r;
    }
};

typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2, "__nv_bfloat16 layout");
static_assert(sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4, "__nv_bfloat162 layout");

// sm_70: bf16 -> float (exact) -> half (one rounding).
inline __half::__half(const __nv_bfloat16 f)
    : __x(gpu::numeric_detail::float_to_half_bits(float(f))) {}

// ------------------------------------------------------------------------------------------------
// FP16 functions
// ------------------------------------------------------------------------------------------------
inline unsigned short __half_as_ushort(const __half h) { return __half_raw(h).x; }
inline short __half_as_short(const __half h) { return short(__half_raw(h).x); }
inline __half __ushort_as_half(const unsigned short i) { return __half(__half_raw{i}); }
inline __half __short_as_half(const short i) { return __half(__half_raw{(unsigned short)i}); }

inline __half __float2half(const float a) { return __half_raw{gpu::numeric_detail::float_to_half_bits(a)}; }
inline __half __float2half_rn(const float a) { return __float2half(a); }
inline __half __float2half_rz(const float a) { return __half_raw{gpu::numeric_detail::float_to_half_bits_rz(a)}; }
inline __half __double2half(const double a) { return __half_raw{gpu::numeric_detail::double_to_half_bits(a)}; }
inline float __half2float(const __half a) { return gpu::numeric_detail::half_bits_to_float(__half_as_ushort(a)); }

inline __half2 __float2half2_rn(const float a) { return __half2(__float2half(a), __float2half(a)); }
inline __half2 __floats2half2_rn(const float a, const float b) { return __half2(__float2half(a), __float2half(b)); }
inline __half2 __float22half2_rn(const float2 a) { return __floats2half2_rn(a.x, a.y); }
inline float2 __half22float2(const __half2 a) { return make_float2(__half2float(a.x), __half2float(a.y)); }
inline float __low2float(const __half2 a) { return __half2float(a.x); }
inline float __high2float(const __half2 a) { return __half2float(a.y); }
inline __half __low2half(const __half2 a) { return a.x; }
inline __half __high2half(const __half2 a) { return a.y; }
inline __half2 __halves2half2(const __half a, const __half b) { return __half2(a, b); }
inline __half2 __half2half2(const __half a) { return __half2(a, a); }
inline __half2 __low2half2(const __half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(const __half2 a) { return __half2(a.y, a.y); }
inline __half2 __lowhigh2highlow(const __half2 a) { return __half2(a.y, a.x); }
inline __half2 __lows2half2(const __half2 a, const __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(const __half2 a, const __half2 b) { return __half2(a.y, b.y); }
inline __half2 make_half2(const __half x, const __half y) { return __half2(x, y); }

inline __half __int2half_rn(const int i) { return __half(i); }
inline __half __uint2half_rn(const unsigned int i) { return __half(i); }
inline __half __short2half_rn(const short i) { return __half(i); }
inline __half __ushort2half_rn(const unsigned short i) { return __half(i); }
inline __half __ll2half_rn(const long long i) { return __half(i); }
inline __half __ull2half_rn(const unsigned long long i) { return __half(i); }
inline int __half2int_rz(const __half h) { return int(h); }
inline unsigned int __half2uint_rz(const __half h) { return (unsigned int)(h); }
inline short __half2short_rz(const __half h) { return short(h); }
inline unsigned short __half2ushort_rz(const __half h) { return (unsigned short)(h); }
inline long long __half2ll_rz(const __half h) { return (long long)(h); }
inline unsigned long long __half2ull_rz(const __half h) { return (unsigned long long)(h); }
inline int __half2int_rn(const __half h) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rn(__half2float(h))); }
inline int __half2int_rd(const __half h) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rd(__half2float(h))); }
inline int __half2int_ru(const __half h) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::ru(__half2float(h))); }

inline bool __hisnan(const __half a) { return (__half_as_ushort(a) & 0x7fffu) > 0x7c00u; }
inline int __hisinf(const __half a) {
    const unsigned short u = __half_as_ushort(a);
    return u == 0x7c00u ? 1 : (u == 0xfc00u ? -1 : 0);
}

// Arithmetic: exact in float, one rounding to half (see the header comment).
inline __half __hadd(const __half a, const __half b) { return __float2half(gpu::numeric_detail::opaque(__half2float(a) + __half2float(b))); }
inline __half __hsub(const __half a, const __half b) { return __float2half(gpu::numeric_detail::opaque(__half2float(a) - __half2float(b))); }
inline __half __hmul(const __half a, const __half b) { return __float2half(gpu::numeric_detail::opaque(__half2float(a) * __half2float(b))); }
inline __half __hadd_rn(const __half a, const __half b) { return __hadd(a, b); }
inline __half __hsub_rn(const __half a, const __half b) { return __hsub(a, b); }
inline __half __hmul_rn(const __half a, const __half b) { return __hmul(a, b); }
inline __half __hdiv(const __half a, const __half b) { return __float2half(__half2float(a) / __half2float(b)); }
inline __half __hfma(const __half a, const __half b, const __half c) {
    return __double2half(std::fma(double(__half2float(a)), double(__half2float(b)), double(__half2float(c))));
}
inline __half __hneg(const __half a) { return __ushort_as_half((unsigned short)(__half_as_ushort(a) ^ 0x8000u)); }
inline __half __habs(const __half a) { return __ushort_as_half((unsigned short)(__half_as_ushort(a) & 0x7fffu)); }
namespace gpu {
namespace numeric_detail {
inline float sat01(float v) { return v != v ? 0.0f : (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v)); }
// max.f32 / min.f32: NaN operand -> the other one; both NaN -> canonical NaN; +0 > -0.
inline float fmax_gpu(float a, float b) {
    if (a != a) return b != b ? u2f(0x7fffffffu) : b;
    if (b != b) return a;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}
inline float fmin_gpu(float a, float b) {
    if (a != a) return b != b ? u2f(0x7fffffffu) : b;
    if (b != b) return a;
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}
}  // namespace numeric_detail
}  // namespace gpu
inline __half __hadd_sat(const __half a, const __half b) { return __float2half(gpu::numeric_detail::sat01(__half2float(__hadd(a, b)))); }
inline __half __hsub_sat(const __half a, const __half b) { return __float2half(gpu::numeric_detail::sat01(__half2float(__hsub(a, b)))); }
inline __half __hmul_sat(const __half a, const __half b) { return __float2half(gpu::numeric_detail::sat01(__half2float(__hmul(a, b)))); }
inline __half __hfma_sat(const __half a, const __half b, const __half c) { return __float2half(gpu::numeric_detail::sat01(__half2float(__hfma(a, b, c)))); }
inline __half __hmax(const __half a, const __half b) { return __float2half(gpu::numeric_detail::fmax_gpu(__half2float(a), __half2float(b))); }
inline __half __hmin(const __half a, const __half b) { return __float2half(gpu::numeric_detail::fmin_gpu(__half2float(a), __half2float(b))); }

// Comparisons: ordered (false on NaN), and the unordered *u variants (true on NaN).
inline bool __heq(const __half a, const __half b) { return __half2float(a) == __half2float(b); }
inline bool __hne(const __half a, const __half b) { const float x = __half2float(a), y = __half2float(b); return x < y || x > y; }
inline bool __hlt(const __half a, const __half b) { return __half2float(a) < __half2float(b); }
inline bool __hle(const __half a, const __half b) { return __half2float(a) <= __half2float(b); }
inline bool __hgt(const __half a, const __half b) { return __half2float(a) > __half2float(b); }
inline bool __hge(const __half a, const __half b) { return __half2float(a) >= __half2float(b); }
inline bool __hequ(const __half a, const __half b) { return !__hne(a, b); }
inline bool __hneu(const __half a, const __half b) { return !__heq(a, b); }
inline bool __hltu(const __half a, const __half b) { return !__hge(a, b); }
inline bool __hleu(const __half a, const __half b) { return !__hgt(a, b); }
inline bool __hgtu(const __half a, const __half b) { return !__hle(a, b); }
inline bool __hgeu(const __half a, const __half b) { return !__hlt(a, b); }

// __half2: lane-wise.
inline __half2 __hadd2(const __half2 a, const __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(const __half2 a, const __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(const __half2 a, const __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __half2 __hadd2_rn(const __half2 a, const __half2 b) { return __hadd2(a, b); }
inline __half2 __hsub2_rn(const __half2 a, const __half2 b) { return __hsub2(a, b); }
inline __half2 __hmul2_rn(const __half2 a, const __half2 b) { return __hmul2(a, b); }
inline __half2 __h2div(const __half2 a, const __half2 b) { return __half2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
inline __half2 __hfma2(const __half2 a, const __half2 b, const __half2 c) { return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)); }
inline __half2 __hneg2(const __half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(const __half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
inline __half2 __hmax2(const __half2 a, const __half2 b) { return __half2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __half2 __hmin2(const __half2 a, const __half2 b) { return __half2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }
inline __half2 __hadd2_sat(const __half2 a, const __half2 b) { return __half2(__hadd_sat(a.x, b.x), __hadd_sat(a.y, b.y)); }
inline __half2 __hmul2_sat(const __half2 a, const __half2 b) { return __half2(__hmul_sat(a.x, b.x), __hmul_sat(a.y, b.y)); }
inline __half2 __hfma2_sat(const __half2 a, const __half2 b, const __half2 c) { return __half2(__hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y)); }
inline bool __hbeq2(const __half2 a, const __half2 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }
inline bool __hbne2(const __half2 a, const __half2 b) { return __hne(a.x, b.x) && __hne(a.y, b.y); }
inline bool __hblt2(const __half2 a, const __half2 b) { return __hlt(a.x, b.x) && __hlt(a.y, b.y); }
inline bool __hble2(const __half2 a, const __half2 b) { return __hle(a.x, b.x) && __hle(a.y, b.y); }
inline bool __hbgt2(const __half2 a, const __half2 b) { return __hgt(a.x, b.x) && __hgt(a.y, b.y); }
inline bool __hbge2(const __half2 a, const __half2 b) { return __hge(a.x, b.x) && __hge(a.y, b.y); }
inline bool __hbequ2(const __half2 a, const __half2 b) { return __hequ(a.x, b.x) && __hequ(a.y, b.y); }
inline bool __hbneu2(const __half2 a, const __half2 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }
inline bool __hbltu2(const __half2 a, const __half2 b) { return __hltu(a.x, b.x) && __hltu(a.y, b.y); }
inline bool __hbleu2(const __half2 a, const __half2 b) { return __hleu(a.x, b.x) && __hleu(a.y, b.y); }
inline bool __hbgtu2(const __half2 a, const __half2 b) { return __hgtu(a.x, b.x) && __hgtu(a.y, b.y); }
inline bool __hbgeu2(const __half2 a, const __half2 b) { return __hgeu(a.x, b.x) && __hgeu(a.y, b.y); }
inline __half2 __hisnan2(const __half2 a) {
    return __half2(__ushort_as_half(__hisnan(a.x) ? 0x3c00u : 0u), __ushort_as_half(__hisnan(a.y) ? 0x3c00u : 0u));
}

// Operators, as CUDA defines them for the 16-bit types and their pairs (one set per type).
#define GPU_HOST_SCALAR16_OPERATORS(T, ONE)                                                      \
    inline T operator+(const T& l, const T& r) { return __hadd(l, r); }                         \
    inline T operator-(const T& l, const T& r) { return __hsub(l, r); }                         \
    inline T operator*(const T& l, const T& r) { return __hmul(l, r); }                         \
    inline T operator/(const T& l, const T& r) { return __hdiv(l, r); }                         \
    inline T& operator+=(T& l, const T& r) { return l = __hadd(l, r); }                         \
    inline T& operator-=(T& l, const T& r) { return l = __hsub(l, r); }                         \
    inline T& operator*=(T& l, const T& r) { return l = __hmul(l, r); }                         \
    inline T& operator/=(T& l, const T& r) { return l = __hdiv(l, r); }                         \
    inline T& operator++(T& h) { return h = __hadd(h, ONE); }                                   \
    inline T& operator--(T& h) { return h = __hsub(h, ONE); }                                   \
    inline T operator++(T& h, int) { const T r = h; ++h; return r; }                            \
    inline T operator--(T& h, int) { const T r = h; --h; return r; }                            \
    inline T operator+(const T& h) { return h; }                                                \
    inline T operator-(const T& h) { return __hneg(h); }                                        \
    inline bool operator==(const T& l, const T& r) { return __heq(l, r); }                      \
    inline bool operator!=(const T& l, const T& r) { return __hneu(l, r); }                     \
    inline bool operator>(const T& l, const T& r) { return __hgt(l, r); }                       \
    inline bool operator<(const T& l, const T& r) { return __hlt(l, r); }                       \
    inline bool operator>=(const T& l, const T& r) { return __hge(l, r); }                      \
    inline bool operator<=(const T& l, const T& r) { return __hle(l, r); }
#define GPU_HOST_PAIR16_OPERATORS(T2)                                                            \
    inline T2 operator+(const T2& l, const T2& r) { return __hadd2(l, r); }                     \
    inline T2 operator-(const T2& l, const T2& r) { return __hsub2(l, r); }                     \
    inline T2 operator*(const T2& l, const T2& r) { return __hmul2(l, r); }                     \
    inline T2 operator/(const T2& l, const T2& r) { return __h2div(l, r); }                     \
    inline T2& operator+=(T2& l, const T2& r) { return l = __hadd2(l, r); }                     \
    inline T2& operator-=(T2& l, const T2& r) { return l = __hsub2(l, r); }                     \
    inline T2& operator*=(T2& l, const T2& r) { return l = __hmul2(l, r); }                     \
    inline T2& operator/=(T2& l, const T2& r) { return l = __h2div(l, r); }                     \
    inline T2 operator+(const T2& h) { return h; }                                              \
    inline T2 operator-(const T2& h) { return __hneg2(h); }                                     \
    inline bool operator==(const T2& l, const T2& r) { return __hbeq2(l, r); }                  \
    inline bool operator!=(const T2& l, const T2& r) { return __hbneu2(l, r); }                 \
    inline bool operator>(const T2& l, const T2& r) { return __hbgt2(l, r); }                   \
    inline bool operator<(const T2& l, const T2& r) { return __hblt2(l, r); }                   \
    inline bool operator>=(const T2& l, const T2& r) { return __hbge2(l, r); }                  \
    inline bool operator<=(const T2& l, const T2& r) { return __hble2(l, r); }
GPU_HOST_SCALAR16_OPERATORS(__half, __ushort_as_half(0x3c00u))
GPU_HOST_PAIR16_OPERATORS(__half2)

#define CUDART_INF_FP16 __ushort_as_half((unsigned short)0x7C00U)
#define CUDART_NAN_FP16 __ushort_as_half((unsigned short)0x7FFFU)
#define CUDART_MIN_DENORM_FP16 __ushort_as_half((unsigned short)0x0001U)
#define CUDART_MAX_NORMAL_FP16 __ushort_as_half((unsigned short)0x7BFFU)
#define CUDART_NEG_ZERO_FP16 __ushort_as_half((unsigned short)0x8000U)
#define CUDART_ZERO_FP16 __ushort_as_half((unsigned short)0x0000U)
#define CUDART_ONE_FP16 __ushort_as_half((unsigned short)0x3C00U)

// ------------------------------------------------------------------------------------------------
// BF16 functions (only what sm_70 has: no bf16 __hfma / __hfma2)
// ------------------------------------------------------------------------------------------------
inline unsigned short __bfloat16_as_ushort(const __nv_bfloat16 h) { return __nv_bfloat16_raw(h).x; }
inline short __bfloat16_as_short(const __nv_bfloat16 h) { return short(__nv_bfloat16_raw(h).x); }
inline __nv_bfloat16 __ushort_as_bfloat16(const unsigned short i) { return __nv_bfloat16(__nv_bfloat16_raw{i}); }
inline __nv_bfloat16 __short_as_bfloat16(const short i) { return __nv_bfloat16(__nv_bfloat16_raw{(unsigned short)i}); }

inline __nv_bfloat16 __float2bfloat16(const float a) { return __nv_bfloat16_raw{gpu::numeric_detail::float_to_bf16_bits(a)}; }
inline __nv_bfloat16 __float2bfloat16_rn(const float a) { return __float2bfloat16(a); }
inline __nv_bfloat16 __float2bfloat16_rz(const float a) { return __nv_bfloat16_raw{gpu::numeric_detail::float_to_bf16_bits_rz(a)}; }
inline __nv_bfloat16 __double2bfloat16(const double a) { return __nv_bfloat16_raw{gpu::numeric_detail::double_to_bf16_bits(a)}; }
inline float __bfloat162float(const __nv_bfloat16 a) { return gpu::numeric_detail::bf16_bits_to_float(__bfloat16_as_ushort(a)); }
inline __nv_bfloat162 __bfloat162bfloat162(const __nv_bfloat16 a) { return __nv_bfloat162(a, a); }
inline __nv_bfloat162 __float2bfloat162_rn(const float a) { return __nv_bfloat162(__float2bfloat16(a), __float2bfloat16(a)); }
inline __nv_bfloat162 __floats2bfloat162_rn(const float a, const float b) { return __nv_bfloat162(__float2bfloat16(a), __float2bfloat16(b)); }
inline __nv_bfloat162 __float22bfloat162_rn(const float2 a) { return __floats2bfloat162_rn(a.x, a.y); }
inline float2 __bfloat1622float2(const __nv_bfloat162 a) { return make_float2(__bfloat162float(a.x), __bfloat162float(a.y)); }
inline float __low2float(const __nv_bfloat162 a) { return __bfloat162float(a.x); }
inline float __high2float(const __nv_bfloat162 a) { return __bfloat162float(a.y); }
inline __nv_bfloat16 __low2bfloat16(const __nv_bfloat162 a) { return a.x; }
inline __nv_bfloat16 __high2bfloat16(const __nv_bfloat162 a) { return a.y; }
inline __nv_bfloat162 __halves2bfloat162(const __nv_bfloat16 a, const __nv_bfloat16 b) { return __nv_bfloat162(a, b); }
inline __nv_bfloat162 __low2bfloat162(const __nv_bfloat162 a) { return __nv_bfloat162(a.x, a.x); }
inline __nv_bfloat162 __high2bfloat162(const __nv_bfloat162 a) { return __nv_bfloat162(a.y, a.y); }
inline __nv_bfloat162 __lowhigh2highlow(const __nv_bfloat162 a) { return __nv_bfloat162(a.y, a.x); }
inline __nv_bfloat162 make_bfloat162(const __nv_bfloat16 x, const __nv_bfloat16 y) { return __nv_bfloat162(x, y); }
inline __nv_bfloat16 __int2bfloat16_rn(const int i) { return __nv_bfloat16(i); }
inline __nv_bfloat16 __uint2bfloat16_rn(const unsigned int i) { return __nv_bfloat16(i); }
inline __nv_bfloat16 __short2bfloat16_rn(const short i) { return __nv_bfloat16(i); }
inline __nv_bfloat16 __ushort2bfloat16_rn(const unsigned short i) { return __nv_bfloat16(i); }
inline __nv_bfloat16 __ll2bfloat16_rn(const long long i) { return __nv_bfloat16(i); }
inline __nv_bfloat16 __ull2bfloat16_rn(const unsigned long long i) { return __nv_bfloat16(i); }
inline int __bfloat162int_rz(const __nv_bfloat16 h) { return int(h); }
inline unsigned int __bfloat162uint_rz(const __nv_bfloat16 h) { return (unsigned int)(h); }

inline bool __hisnan(const __nv_bfloat16 a) { return (__bfloat16_as_ushort(a) & 0x7fffu) > 0x7f80u; }
inline int __hisinf(const __nv_bfloat16 a) {
    const unsigned short u = __bfloat16_as_ushort(a);
    return u == 0x7f80u ? 1 : (u == 0xff80u ? -1 : 0);
}
// Computed in double (correctly rounded, like sm_70's non-flushing float emulation) and rounded
// once; comparisons and max/min in double too, so BF16 subnormals survive the host's DAZ.
namespace gpu {
namespace numeric_detail {
inline double bfd(const __nv_bfloat16 a) { return bf16_bits_to_double(__nv_bfloat16_raw(a).x); }
inline __nv_bfloat16 bf_round(double v) { return __nv_bfloat16_raw{double_to_bf16_bits(opaque(v))}; }
// max.f32 / min.f32 semantics on exact values; returns the chosen operand unchanged.
inline __nv_bfloat16 bf_maxmin(const __nv_bfloat16 a, const __nv_bfloat16 b, bool is_max) {
    const double x = bfd(a), y = bfd(b);
    if (x != x) return y != y ? __nv_bfloat16(__nv_bfloat16_raw{0x7fffu}) : b;
    if (y != y) return a;
    if (x == y) return (std::signbit(x) == is_max) ? b : a;
    return ((x > y) == is_max) ? a : b;
}
}  // namespace numeric_detail
}  // namespace gpu
inline __nv_bfloat16 __hadd(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bf_round(gpu::numeric_detail::bfd(a) + gpu::numeric_detail::bfd(b)); }
inline __nv_bfloat16 __hsub(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bf_round(gpu::numeric_detail::bfd(a) - gpu::numeric_detail::bfd(b)); }
inline __nv_bfloat16 __hmul(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bf_round(gpu::numeric_detail::bfd(a) * gpu::numeric_detail::bfd(b)); }
inline __nv_bfloat16 __hadd_rn(const __nv_bfloat16 a, const __nv_bfloat16 b) { return __hadd(a, b); }
inline __nv_bfloat16 __hsub_rn(const __nv_bfloat16 a, const __nv_bfloat16 b) { return __hsub(a, b); }
inline __nv_bfloat16 __hmul_rn(const __nv_bfloat16 a, const __nv_bfloat16 b) { return __hmul(a, b); }
inline __nv_bfloat16 __hdiv(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bf_round(gpu::numeric_detail::bfd(a) / gpu::numeric_detail::bfd(b)); }
inline __nv_bfloat16 __hneg(const __nv_bfloat16 a) { return __ushort_as_bfloat16((unsigned short)(__bfloat16_as_ushort(a) ^ 0x8000u)); }
inline __nv_bfloat16 __habs(const __nv_bfloat16 a) { return __ushort_as_bfloat16((unsigned short)(__bfloat16_as_ushort(a) & 0x7fffu)); }
inline __nv_bfloat16 __hmax(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bf_maxmin(a, b, true); }
inline __nv_bfloat16 __hmin(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bf_maxmin(a, b, false); }
inline bool __heq(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bfd(a) == gpu::numeric_detail::bfd(b); }
inline bool __hne(const __nv_bfloat16 a, const __nv_bfloat16 b) { const double x = gpu::numeric_detail::bfd(a), y = gpu::numeric_detail::bfd(b); return x < y || x > y; }
inline bool __hlt(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bfd(a) < gpu::numeric_detail::bfd(b); }
inline bool __hle(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bfd(a) <= gpu::numeric_detail::bfd(b); }
inline bool __hgt(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bfd(a) > gpu::numeric_detail::bfd(b); }
inline bool __hge(const __nv_bfloat16 a, const __nv_bfloat16 b) { return gpu::numeric_detail::bfd(a) >= gpu::numeric_detail::bfd(b); }
inline bool __hequ(const __nv_bfloat16 a, const __nv_bfloat16 b) { return !__hne(a, b); }
inline bool __hneu(const __nv_bfloat16 a, const __nv_bfloat16 b) { return !__heq(a, b); }
inline bool __hltu(const __nv_bfloat16 a, const __nv_bfloat16 b) { return !__hge(a, b); }
inline bool __hleu(const __nv_bfloat16 a, const __nv_bfloat16 b) { return !__hgt(a, b); }
inline bool __hgtu(const __nv_bfloat16 a, const __nv_bfloat16 b) { return !__hle(a, b); }
inline bool __hgeu(const __nv_bfloat16 a, const __nv_bfloat16 b) { return !__hlt(a, b); }
inline __nv_bfloat162 __hadd2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __nv_bfloat162(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __nv_bfloat162 __hsub2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __nv_bfloat162(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __nv_bfloat162 __hmul2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __nv_bfloat162(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __nv_bfloat162 __h2div(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __nv_bfloat162(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
inline __nv_bfloat162 __hneg2(const __nv_bfloat162 a) { return __nv_bfloat162(__hneg(a.x), __hneg(a.y)); }
inline __nv_bfloat162 __habs2(const __nv_bfloat162 a) { return __nv_bfloat162(__habs(a.x), __habs(a.y)); }
inline __nv_bfloat162 __hmax2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __nv_bfloat162(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __nv_bfloat162 __hmin2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __nv_bfloat162(__hmin(a.x, b.x), __hmin(a.y, b.y)); }
inline bool __hbeq2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }
inline bool __hbneu2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }
inline bool __hblt2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __hlt(a.x, b.x) && __hlt(a.y, b.y); }
inline bool __hble2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __hle(a.x, b.x) && __hle(a.y, b.y); }
inline bool __hbgt2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __hgt(a.x, b.x) && __hgt(a.y, b.y); }
inline bool __hbge2(const __nv_bfloat162 a, const __nv_bfloat162 b) { return __hge(a.x, b.x) && __hge(a.y, b.y); }

GPU_HOST_SCALAR16_OPERATORS(__nv_bfloat16, __ushort_as_bfloat16(0x3f80u))
GPU_HOST_PAIR16_OPERATORS(__nv_bfloat162)

#define CUDART_INF_BF16 __ushort_as_bfloat16((unsigned short)0x7F80U)
#define CUDART_NAN_BF16 __ushort_as_bfloat16((unsigned short)0x7FFFU)
#define CUDART_MIN_DENORM_BF16 __ushort_as_bfloat16((unsigned short)0x0001U)
#define CUDART_MAX_NORMAL_BF16 __ushort_as_bfloat16((unsigned short)0x7F7FU)
#define CUDART_NEG_ZERO_BF16 __ushort_as_bfloat16((unsigned short)0x8000U)
#define CUDART_ZERO_BF16 __ushort_as_bfloat16((unsigned short)0x0000U)
#define CUDART_ONE_BF16 __ushort_as_bfloat16((unsigned short)0x3F80U)

// ------------------------------------------------------------------------------------------------
// FP8
// ------------------------------------------------------------------------------------------------
typedef unsigned char __nv_fp8_storage_t;
typedef unsigned short int __nv_fp8x2_storage_t;
typedef unsigned int __nv_fp8x4_storage_t;
typedef enum __nv_saturation_t { __NV_NOSAT, __NV_SATFINITE } __nv_saturation_t;
typedef enum __nv_fp8_interpretation_t { __NV_E4M3, __NV_E5M2 } __nv_fp8_interpretation_t;

inline __nv_fp8_storage_t __nv_cvt_double_to_fp8(const double x, const __nv_saturation_t saturate,
                                                 const __nv_fp8_interpretation_t fp8_interpretation) {
    const std::uint64_t b = gpu::numeric_detail::d2u(x);
    const unsigned sign = unsigned(b >> 63) << 7;
    const std::uint64_t a = b & 0x7fffffffffffffffull;
    const bool e4m3 = fp8_interpretation == __NV_E4M3;
    if (a > 0x7ff0000000000000ull) {  // NaN (sign kept on this path, as the sm_70 code does)
        return __nv_fp8_storage_t(sign | (e4m3 ? 0x7fu : (0x7eu | unsigned((b >> 50) & 3u))));
    }
    const unsigned maxnorm = e4m3 ? 0x7eu : 0x7bu;
    std::uint64_t m = a == 0x7ff0000000000000ull ? ~std::uint64_t(0)
                                                 : gpu::numeric_detail::round_magnitude(a, e4m3 ? 3 : 2, e4m3 ? 7 : 15);
    if (m > maxnorm) m = saturate == __NV_SATFINITE ? maxnorm : (e4m3 ? 0x7fu : 0x7cu);
    return __nv_fp8_storage_t(sign | unsigned(m));
}
inline __nv_fp8_storage_t __nv_cvt_float_to_fp8(const float x, const __nv_saturation_t saturate,
                                                const __nv_fp8_interpretation_t fp8_interpretation) {
    float v = x;
    if (v != v) v = gpu::numeric_detail::u2f(0x7fffffffu);  // canonical NaN -> 0x7f
    return __nv_cvt_double_to_fp8(double(v), saturate, fp8_interpretation);
}
inline __nv_fp8_storage_t __nv_cvt_halfraw_to_fp8(const __half_raw x, const __nv_saturation_t saturate,
                                                  const __nv_fp8_interpretation_t fp8_interpretation) {
    return __nv_cvt_float_to_fp8(gpu::numeric_detail::half_bits_to_float(x.x), saturate, fp8_interpretation);
}
inline __nv_fp8_storage_t __nv_cvt_bfloat16raw_to_fp8(const __nv_bfloat16_raw x, const __nv_saturation_t saturate,
                                                      const __nv_fp8_interpretation_t fp8_interpretation) {
    // Exact value in double (no float op, so no DAZ); NaN canonicalised as on the float path.
    if ((x.x & 0x7fffu) > 0x7f80u) return __nv_cvt_float_to_fp8(gpu::numeric_detail::u2f(0x7fffffffu), saturate, fp8_interpretation);
    return __nv_cvt_double_to_fp8(gpu::numeric_detail::bf16_bits_to_double(x.x), saturate, fp8_interpretation);
}
inline __half_raw __nv_cvt_fp8_to_halfraw(const __nv_fp8_storage_t x, const __nv_fp8_interpretation_t fp8_interpretation) {
    __half_raw r;
    const unsigned c = x;
    if (fp8_interpretation == __NV_E5M2) {
        unsigned u = c << 8;  // E5M2 is the upper byte of an FP16
        if ((u & 0x7fffu) > 0x7c00u) u = 0x7fffu;
        r.x = (unsigned short)u;
        return r;
    }
    const unsigned sign = (c & 0x80u) << 8;
    if ((c & 0x7fu) == 0x7fu) {
        r.x = 0x7fffu;
        return r;
    }
    int e = int((c >> 3) & 0xfu);
    unsigned m = c & 7u;
    if (e == 0) {
        if (m == 0) {
            r.x = (unsigned short)sign;
            return r;
        }
        e = 1;  // value = m/8 * 2^(1-7); normalise
        while (!(m & 8u)) {
            m <<= 1;
            --e;
        }
        m &= 7u;
    }
    r.x = (unsigned short)(sign | (unsigned(e + 8) << 10) | (m << 7));  // rebias 7 -> 15
    return r;
}
inline __nv_fp8x2_storage_t __nv_cvt_float2_to_fp8x2(const float2 x, const __nv_saturation_t saturate,
                                                     const __nv_fp8_interpretation_t fp8_interpretation) {
    return __nv_fp8x2_storage_t(__nv_cvt_float_to_fp8(x.x, saturate, fp8_interpretation) |
                                (unsigned(__nv_cvt_float_to_fp8(x.y, saturate, fp8_interpretation)) << 8));
}
inline __nv_fp8x2_storage_t __nv_cvt_halfraw2_to_fp8x2(const __half2_raw x, const __nv_saturation_t saturate,
                                                       const __nv_fp8_interpretation_t fp8_interpretation) {
    return __nv_fp8x2_storage_t(__nv_cvt_halfraw_to_fp8(__half_raw{x.x}, saturate, fp8_interpretation) |
                                (unsigned(__nv_cvt_halfraw_to_fp8(__half_raw{x.y}, saturate, fp8_interpretation)) << 8));
}
inline __half2_raw __nv_cvt_fp8x2_to_halfraw2(const __nv_fp8x2_storage_t x, const __nv_fp8_interpretation_t fp8_interpretation) {
    __half2_raw r;
    r.x = __nv_cvt_fp8_to_halfraw(__nv_fp8_storage_t(x & 0xffu), fp8_interpretation).x;
    r.y = __nv_cvt_fp8_to_halfraw(__nv_fp8_storage_t(x >> 8), fp8_interpretation).x;
    return r;
}

#define GPU_NUMERIC_DEFINE_FP8(NAME, INTERP)                                                               \
    struct alignas(1) NAME {                                                                               \
        __nv_fp8_storage_t __x;                                                                            \
        NAME() = default;                                                                                  \
        explicit NAME(const __half f) { __x = __nv_cvt_halfraw_to_fp8(__half_raw(f), __NV_SATFINITE, INTERP); } \
        explicit NAME(const __nv_bfloat16 f) {                                                             \
            __x = __nv_cvt_bfloat16raw_to_fp8(__nv_bfloat16_raw(f), __NV_SATFINITE, INTERP);               \
        }                                                                                                  \
        explicit NAME(const float f) { __x = __nv_cvt_float_to_fp8(f, __NV_SATFINITE, INTERP); }          \
        explicit NAME(const double f) { __x = __nv_cvt_double_to_fp8(f, __NV_SATFINITE, INTERP); }        \
        explicit NAME(const unsigned short v) : NAME(float(v)) {}                                         \
        explicit NAME(const unsigned int v) : NAME(float(v)) {}                                           \
        explicit NAME(const unsigned long v) : NAME(float(v)) {}                                          \
        explicit NAME(const unsigned long long v) : NAME(float(v)) {}                                     \
        explicit NAME(const short v) : NAME(float(v)) {}                                                  \
        explicit NAME(const int v) : NAME(float(v)) {}                                                    \
        explicit NAME(const long v) : NAME(float(v)) {}                                                   \
        explicit NAME(const long long v) : NAME(float(v)) {}                                              \
        explicit operator __half() const { return __half(__nv_cvt_fp8_to_halfraw(__x, INTERP)); }         \
        explicit operator float() const {                                                                  \
            return gpu::numeric_detail::half_bits_to_float(__nv_cvt_fp8_to_halfraw(__x, INTERP).x);        \
        }                                                                                                  \
        explicit operator double() const { return double(float(*this)); }                                 \
        explicit operator __nv_bfloat16() const {                                                          \
            return __nv_bfloat16_raw{gpu::numeric_detail::float_to_bf16_bits_rz(float(*this))};           \
        }                                                                                                  \
        explicit operator int() const { return gpu::numeric_detail::sat_int<int>(std::trunc(float(*this))); } \
        explicit operator bool() const { return (__x & 0x7fu) != 0u; }                                    \
    };                                                                                                     \
    static_assert(sizeof(NAME) == 1 && alignof(NAME) == 1, #NAME " layout")

GPU_NUMERIC_DEFINE_FP8(__nv_fp8_e4m3, __NV_E4M3);
GPU_NUMERIC_DEFINE_FP8(__nv_fp8_e5m2, __NV_E5M2);
#undef GPU_NUMERIC_DEFINE_FP8

// ------------------------------------------------------------------------------------------------
// Bit reinterpretation
// ------------------------------------------------------------------------------------------------
inline int __float_as_int(const float x) { return int(gpu::numeric_detail::f2u(x)); }
inline unsigned int __float_as_uint(const float x) { return gpu::numeric_detail::f2u(x); }
inline float __int_as_float(const int x) { return gpu::numeric_detail::u2f(std::uint32_t(x)); }
inline float __uint_as_float(const unsigned int x) { return gpu::numeric_detail::u2f(x); }
inline long long __double_as_longlong(const double x) { return (long long)gpu::numeric_detail::d2u(x); }
inline double __longlong_as_double(const long long x) { return gpu::numeric_detail::u2d(std::uint64_t(x)); }

// ------------------------------------------------------------------------------------------------
// Float math intrinsics
// ------------------------------------------------------------------------------------------------
// IEEE round-to-nearest operations, never contracted into an fma.
inline float __fadd_rn(const float a, const float b) { return gpu::numeric_detail::opaque(a + b); }
inline float __fsub_rn(const float a, const float b) { return gpu::numeric_detail::opaque(a - b); }
inline float __fmul_rn(const float a, const float b) { return gpu::numeric_detail::opaque(a * b); }
inline float __fdiv_rn(const float a, const float b) { return gpu::numeric_detail::opaque(a / b); }
inline float __fmaf_rn(const float a, const float b, const float c) { return std::fma(a, b, c); }
inline float __frcp_rn(const float a) { return gpu::numeric_detail::opaque(1.0f / a); }
inline float __fsqrt_rn(const float a) { return std::sqrt(a); }
// Correctly rounded 1/sqrt(a): sqrt and divide in double, then one rounding to float. Checked
// exhaustively over the two binades that determine every case.
inline float __frsqrt_rn(const float a) { return float(1.0 / std::sqrt(double(a))); }
inline double __dadd_rn(const double a, const double b) { return gpu::numeric_detail::opaque(a + b); }
inline double __dsub_rn(const double a, const double b) { return gpu::numeric_detail::opaque(a - b); }
inline double __dmul_rn(const double a, const double b) { return gpu::numeric_detail::opaque(a * b); }
inline double __fma_rn(const double a, const double b, const double c) { return std::fma(a, b, c); }
// rsqrt.approx on the GPU (2 ulp); host: correctly rounded.
inline float rsqrtf(const float a) { return __frsqrt_rn(a); }
inline float __saturatef(const float a) { return gpu::numeric_detail::sat01(a); }

// Conversions between float and integers (GPU cvt semantics: saturate, NaN -> 0, 64-bit NaN -> 2^63).
inline int __float2int_rn(const float a) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rn(a)); }
inline int __float2int_rz(const float a) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rz(a)); }
inline int __float2int_rd(const float a) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rd(a)); }
inline int __float2int_ru(const float a) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::ru(a)); }
inline unsigned int __float2uint_rn(const float a) { return gpu::numeric_detail::sat_int<unsigned int>(gpu::numeric_detail::rn(a)); }
inline unsigned int __float2uint_rz(const float a) { return gpu::numeric_detail::sat_int<unsigned int>(gpu::numeric_detail::rz(a)); }
inline unsigned int __float2uint_rd(const float a) { return gpu::numeric_detail::sat_int<unsigned int>(gpu::numeric_detail::rd(a)); }
inline unsigned int __float2uint_ru(const float a) { return gpu::numeric_detail::sat_int<unsigned int>(gpu::numeric_detail::ru(a)); }
inline long long __float2ll_rn(const float a) { return gpu::numeric_detail::sat_int<long long>(gpu::numeric_detail::rn(a)); }
inline long long __float2ll_rz(const float a) { return gpu::numeric_detail::sat_int<long long>(gpu::numeric_detail::rz(a)); }
inline unsigned long long __float2ull_rn(const float a) { return gpu::numeric_detail::sat_int<unsigned long long>(gpu::numeric_detail::rn(a)); }
inline unsigned long long __float2ull_rz(const float a) { return gpu::numeric_detail::sat_int<unsigned long long>(gpu::numeric_detail::rz(a)); }
inline float __int2float_rn(const int a) { return float(a); }
inline float __uint2float_rn(const unsigned int a) { return float(a); }
inline float __ll2float_rn(const long long a) { return float(a); }
inline float __ull2float_rn(const unsigned long long a) { return float(a); }
inline double __int2double_rn(const int a) { return double(a); }
inline int __double2int_rn(const double a) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rn(a)); }
inline int __double2int_rz(const double a) { return gpu::numeric_detail::sat_int<int>(gpu::numeric_detail::rz(a)); }
inline float __double2float_rn(const double a) { return float(a); }

namespace gpu {
// Hardware approximations. The GPU (ex2/lg2/rcp/rsqrt.approx.ftz.f32) is within 2 ulp of the exact
// value; the host returns the exact (libm / correctly rounded) value with the same flush of
// subnormal inputs and results to signed zero. Compare with a tolerance in tests.
namespace numeric_detail {
// Flush a subnormal to signed zero, by its bits (float compares are unreliable under DAZ).
inline float ftz(float x) {
    const std::uint32_t u = f2u(x);
    return (u & 0x7f800000u) == 0 ? u2f(u & 0x80000000u) : x;
}
}  // namespace numeric_detail
inline float ex2_approx(float x) { return numeric_detail::ftz(::exp2f(numeric_detail::ftz(x))); }
inline float lg2_approx(float x) { return ::log2f(numeric_detail::ftz(x)); }
inline float rcp_approx(float x) { return numeric_detail::ftz(__frcp_rn(numeric_detail::ftz(x))); }
inline float rsqrt_approx(float x) { return __frsqrt_rn(numeric_detail::ftz(x)); }
// Without .ftz: the exact value, subnormal arguments and results kept.
inline float ex2_approx_nonftz(float x) { return ::exp2f(x); }
inline float lg2_approx_nonftz(float x) { return ::log2f(x); }
inline float rcp_approx_nonftz(float x) { return __frcp_rn(x); }
inline float rsqrt_approx_nonftz(float x) { return __frsqrt_rn(x); }

namespace numeric_detail {
// Host twins of the CUDA fast intrinsics that glibc also declares (see the header comment).
// On the GPU __expf and __exp10f are ex2.approx.ftz in targets that flush FP32 denormals (a
// subnormal result becomes zero) and ex2.approx, which keeps it, elsewhere. The choice is a
// template argument so that translation units of both kinds never share one inline definition.
#ifdef GPU_FLUSH_DENORMALS
constexpr bool kFlushDenormals = true;
#else
constexpr bool kFlushDenormals = false;
#endif
template <bool Flush>
inline float fast_expf(float x) {
    const float r = ::exp2f(__fmul_rn(x, 1.44269502162933349609375f));
    return Flush ? ftz(r) : r;
}
template <bool Flush>
inline float fast_exp10f(float x) {
    const float r = ::exp2f(__fmul_rn(x, 3.3219280242919921875f));
    return Flush ? ftz(r) : r;
}
inline float fast_log2f(float x) { return ::log2f(x); }
inline float fast_logf(float x) { return __fmul_rn(::log2f(x), 0.693147182464599609375f); }
inline float fast_log10f(float x) { return __fmul_rn(::log2f(x), 0.30102999508380889892578125f); }
inline float fast_powf(float x, float y) { return ::exp2f(__fmul_rn(y, ::log2f(x))); }
inline float fast_sinf(float x) { return ::sinf(x); }
inline float fast_cosf(float x) { return ::cosf(x); }
inline float fast_tanf(float x) { return ::tanf(x); }
// div.approx.f32: a * (1/b); for 2^126 < |b| < 2^128 the GPU returns 0 (NaN if a is inf).
inline float fdividef(float a, float b) {
    const float ab = std::fabs(b);
    if (ab > 8.507059173023462e+37f && ab < std::numeric_limits<float>::infinity())
        return std::isinf(a) ? std::numeric_limits<float>::quiet_NaN() : std::copysign(0.0f, a) * std::copysign(1.0f, b);
    return a / b;
}
}  // namespace numeric_detail
}  // namespace gpu

inline float __fdividef(const float a, const float b) { return gpu::numeric_detail::fdividef(a, b); }
#define __expf(x) (::gpu::numeric_detail::fast_expf<::gpu::numeric_detail::kFlushDenormals>(x))
#define __exp10f(x) (::gpu::numeric_detail::fast_exp10f<::gpu::numeric_detail::kFlushDenormals>(x))
#define __logf(x) (::gpu::numeric_detail::fast_logf(x))
#define __log2f(x) (::gpu::numeric_detail::fast_log2f(x))
#define __log10f(x) (::gpu::numeric_detail::fast_log10f(x))
#define __powf(x, y) (::gpu::numeric_detail::fast_powf((x), (y)))
#define __sinf(x) (::gpu::numeric_detail::fast_sinf(x))
#define __cosf(x) (::gpu::numeric_detail::fast_cosf(x))
#define __tanf(x) (::gpu::numeric_detail::fast_tanf(x))

#endif  // GPU_HOST_BACKEND

// Launchers of the numeric test kernels (<gpu/numeric.h>). Every kernel is element-wise: element i
// of the inputs gives row i of an int32 / float32 output of `columns` entries, in the order of the
// column-name lists below (the Python module returns a dict keyed by these names).
#pragma once

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime.h>
#endif

namespace numeric_test {

// float x -> encodings (raw bits as int32).
constexpr const char* kFromFloatColumns[] = {
    "half_rn",          // __half_as_ushort(__float2half_rn(x))
    "half",             // __float2half
    "half_rz",          // __float2half_rz
    "half_ctor",        // __half(x)
    "bf16_rn",          // __float2bfloat16_rn
    "bf16",             // __float2bfloat16
    "bf16_rz",          // __float2bfloat16_rz
    "bf16_ctor",        // __nv_bfloat16(x)
    "e4m3_sat",         // __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3)
    "e4m3_nosat",       // __nv_cvt_float_to_fp8(x, __NV_NOSAT, __NV_E4M3)
    "e5m2_sat",         // ... __NV_E5M2
    "e5m2_nosat",
    "e4m3_ctor",        // __nv_fp8_e4m3(x).__x
    "e5m2_ctor",        // __nv_fp8_e5m2(x).__x
    "e4m3_double_sat",  // __nv_cvt_double_to_fp8(double(x), ...)
    "e5m2_double_nosat",
    "half2_lo",         // __floats2half2_rn(x, -x) low / high lanes
    "half2_hi",
    "half2_dup",        // __float2half2_rn(x) high lane
    "bf162_dup",        // __bfloat162bfloat162(__float2bfloat16(x)) high lane
    "bf162_hi",         // __floats2bfloat162_rn(-x, x) high lane
};
constexpr int kFromFloatCount = sizeof(kFromFloatColumns) / sizeof(kFromFloatColumns[0]);

// FP8 code c (0..255) -> decodings and re-encodings.
constexpr const char* kFp8Columns[] = {
    "e4m3_halfraw",         // __nv_cvt_fp8_to_halfraw(c, __NV_E4M3).x
    "e5m2_halfraw",         // __nv_cvt_fp8_to_halfraw(c, __NV_E5M2).x
    "e4m3_float_bits",      // __float_as_int(float(__nv_fp8_e4m3 with __x = c))
    "e5m2_float_bits",
    "e4m3_half_bits",       // __half(__nv_fp8_e4m3) bits
    "e5m2_bf16_bits",       // __nv_bfloat16(__nv_fp8_e5m2) bits
    "e4m3_from_half_sat",   // __nv_cvt_halfraw_to_fp8(decoded half, __NV_SATFINITE, __NV_E4M3)
    "e4m3_from_float_sat",  // __nv_cvt_float_to_fp8(decoded float, __NV_SATFINITE, __NV_E4M3)
    "e5m2_from_half_nosat", // __nv_cvt_halfraw_to_fp8(decoded half, __NV_NOSAT, __NV_E5M2)
    "e5m2_from_float_nosat",
    "e4m3_from_bf16",       // __nv_cvt_bfloat16raw_to_fp8(bf16 of the decoded float, SAT, E4M3)
    "pair_e4m3",            // __nv_cvt_fp8x2_to_halfraw2(c | (255 - c) << 8, E4M3): low, high
    "pair_e4m3_hi",
    "pair_back",            // __nv_cvt_halfraw2_to_fp8x2 of that pair, E4M3, SAT
    "float2_pair_back",     // __nv_cvt_float2_to_fp8x2 of the decoded pair, E4M3, SAT
};
constexpr int kFp8Count = sizeof(kFp8Columns) / sizeof(kFp8Columns[0]);

// 16-bit pattern b -> float bits of its value read as FP16 and as BF16, and integer conversions.
constexpr const char* kDecodeColumns[] = {
    "half_float_bits",  // __float_as_int(__half2float(__ushort_as_half(b)))
    "half_op_float",    // float(__half) operator
    "bf16_float_bits",  // __float_as_int(__bfloat162float(__ushort_as_bfloat16(b)))
    "half2_lo",         // __low2float / __high2float of __halves2half2(h, -h) via __half22float2
    "half2_hi",
    "half_to_int_rz",   // __half2int_rz
    "half_to_short_rz", // __half2short_rz
    "half_isnan",       // __hisnan
    "half_isinf",       // __hisinf
    "half_as_short",    // __half_as_short
};
constexpr int kDecodeCount = sizeof(kDecodeColumns) / sizeof(kDecodeColumns[0]);

// (a, b, c) FP16 bit patterns -> results (bits, or 0/1 for predicates).
constexpr const char* kHalfArithColumns[] = {
    "hadd", "hsub", "hmul", "hdiv", "hfma", "hneg", "habs", "hmax", "hmin",
    "hgt", "hlt", "hge", "hle", "heq", "hne", "hneu",
    "op_add", "op_mul", "op_sub", "op_div", "op_neg", "op_lt", "op_eq", "op_ne",
    "hadd2_lo", "hadd2_hi", "hmul2_lo", "hmul2_hi", "hfma2_lo", "hfma2_hi", "hmax2_lo", "hmax2_hi",
    "hadd_rn", "hmul_rn", "hadd_sat", "hfma_sat",
};
constexpr int kHalfArithCount = sizeof(kHalfArithColumns) / sizeof(kHalfArithColumns[0]);

// (a, b) BF16 bit patterns -> results.
constexpr const char* kBf16ArithColumns[] = {
    "hadd", "hsub", "hmul", "hdiv", "hneg", "hmax", "hmin", "hgt", "hlt", "heq",
    "op_add", "op_mul", "hadd2_lo", "hadd2_hi", "hmul2_hi",
};
constexpr int kBf16ArithCount = sizeof(kBf16ArithColumns) / sizeof(kBf16ArithColumns[0]);

// (x, y) floats -> float results.
constexpr const char* kFloatMathColumns[] = {
    // exact in both backends
    "fadd_rn", "fsub_rn", "fmul_rn", "fdiv_rn", "fmaf_rn", "frcp_rn", "fsqrt_rn", "frsqrt_rn",
    "saturatef", "sqrtf", "fmaxf", "fminf", "fabsf", "floorf", "ceilf",
    "int2float_rn", "uint2float_rn", "float2int_rn", "float2int_rz", "float2uint_rn", "bits_roundtrip",
    "mul_then_add",  // __fadd_rn(__fmul_rn(x, y), x): must not become an fma
    // approximate on the GPU
    "expf", "exp2f", "logf", "log2f", "__expf", "__logf", "__fdividef", "rsqrtf",
    "ex2_approx", "lg2_approx", "rcp_approx", "rsqrt_approx",
};
constexpr int kFloatMathCount = sizeof(kFloatMathColumns) / sizeof(kFloatMathColumns[0]);

// (a, b, c) floats -> a * b + c in ordinary arithmetic, no fmaf: the product is rounded before the
// sum, never fused.
constexpr const char* kMulAddColumns[] = {
    "two_statements",  // p = a * b; p + c
    "one_expression",  // a * b + c
};
constexpr int kMulAddCount = sizeof(kMulAddColumns) / sizeof(kMulAddColumns[0]);

}  // namespace numeric_test

void launch_numeric_from_float(const float* x, int n, int* out, cudaStream_t stream);
void launch_numeric_fp8_codes(int* out, cudaStream_t stream);  // 256 rows
void launch_numeric_decode16(const int* bits, int n, int* out, cudaStream_t stream);
void launch_numeric_half_arith(const int* a, const int* b, const int* c, int n, int* out, cudaStream_t stream);
void launch_numeric_bf16_arith(const int* a, const int* b, int n, int* out, cudaStream_t stream);
void launch_numeric_float_math(const float* x, const float* y, int n, float* out, cudaStream_t stream);
void launch_numeric_mul_add(const float* a, const float* b, const float* c, int n, float* out, cudaStream_t stream);

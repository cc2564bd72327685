// Test kernels of <gpu/numeric.h>: element-wise, one thread per element, in ordinary CUDA. The
// column order of every output row is the one named in numeric_kernels.h.
#include <gpu/cuda.h>

#include "numeric_kernels.h"

namespace {

constexpr int kBlock = 128;

__device__ __forceinline__ int hbits(__half h) { return __half_as_ushort(h); }
__device__ __forceinline__ int bbits(__nv_bfloat16 h) { return __bfloat16_as_ushort(h); }
__device__ __forceinline__ __half as_half(int b) { return __ushort_as_half(static_cast<unsigned short>(b)); }
__device__ __forceinline__ __nv_bfloat16 as_bf16(int b) { return __ushort_as_bfloat16(static_cast<unsigned short>(b)); }

__global__ void from_float_kernel(const float* __restrict__ xs, int n, int* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float x = xs[i];
    int* row = out + static_cast<long>(i) * numeric_test::kFromFloatCount;
    int k = 0;
    row[k++] = hbits(__float2half_rn(x));
    row[k++] = hbits(__float2half(x));
    row[k++] = hbits(__float2half_rz(x));
    row[k++] = hbits(__half(x));
    row[k++] = bbits(__float2bfloat16_rn(x));
    row[k++] = bbits(__float2bfloat16(x));
    row[k++] = bbits(__float2bfloat16_rz(x));
    row[k++] = bbits(__nv_bfloat16(x));
    row[k++] = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3);
    row[k++] = __nv_cvt_float_to_fp8(x, __NV_NOSAT, __NV_E4M3);
    row[k++] = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E5M2);
    row[k++] = __nv_cvt_float_to_fp8(x, __NV_NOSAT, __NV_E5M2);
    row[k++] = __nv_fp8_e4m3(x).__x;
    row[k++] = __nv_fp8_e5m2(x).__x;
    row[k++] = __nv_cvt_double_to_fp8(static_cast<double>(x), __NV_SATFINITE, __NV_E4M3);
    row[k++] = __nv_cvt_double_to_fp8(static_cast<double>(x), __NV_NOSAT, __NV_E5M2);
    const __half2 pair = __floats2half2_rn(x, -x);
    row[k++] = hbits(__low2half(pair));
    row[k++] = hbits(__high2half(pair));
    row[k++] = hbits(__high2half(__float2half2_rn(x)));
    row[k++] = bbits(__high2bfloat16(__bfloat162bfloat162(__float2bfloat16(x))));
    row[k++] = bbits(__high2bfloat16(__floats2bfloat162_rn(-x, x)));
}

__global__ void fp8_codes_kernel(int* __restrict__ out) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    if (c >= 256) return;
    int* row = out + c * numeric_test::kFp8Count;
    const __nv_fp8_storage_t code = static_cast<__nv_fp8_storage_t>(c);
    __nv_fp8_e4m3 e4;
    e4.__x = code;
    __nv_fp8_e5m2 e5;
    e5.__x = code;
    const __half_raw h4 = __nv_cvt_fp8_to_halfraw(code, __NV_E4M3);
    const __half_raw h5 = __nv_cvt_fp8_to_halfraw(code, __NV_E5M2);
    const float f4 = static_cast<float>(e4);
    const float f5 = static_cast<float>(e5);
    int k = 0;
    row[k++] = h4.x;
    row[k++] = h5.x;
    row[k++] = __float_as_int(f4);
    row[k++] = __float_as_int(f5);
    row[k++] = hbits(static_cast<__half>(e4));
    row[k++] = bbits(static_cast<__nv_bfloat16>(e5));
    row[k++] = __nv_cvt_halfraw_to_fp8(h4, __NV_SATFINITE, __NV_E4M3);
    row[k++] = __nv_cvt_float_to_fp8(f4, __NV_SATFINITE, __NV_E4M3);
    row[k++] = __nv_cvt_halfraw_to_fp8(h5, __NV_NOSAT, __NV_E5M2);
    row[k++] = __nv_cvt_float_to_fp8(f5, __NV_NOSAT, __NV_E5M2);
    __nv_bfloat16_raw b4;
    b4.x = static_cast<unsigned short>(bbits(__float2bfloat16(f4)));
    row[k++] = __nv_cvt_bfloat16raw_to_fp8(b4, __NV_SATFINITE, __NV_E4M3);
    const __nv_fp8x2_storage_t two = static_cast<__nv_fp8x2_storage_t>(c | ((255 - c) << 8));
    const __half2_raw pair = __nv_cvt_fp8x2_to_halfraw2(two, __NV_E4M3);
    row[k++] = pair.x;
    row[k++] = pair.y;
    row[k++] = __nv_cvt_halfraw2_to_fp8x2(pair, __NV_SATFINITE, __NV_E4M3);
    const float2 fpair = __half22float2(__half2(pair));
    row[k++] = __nv_cvt_float2_to_fp8x2(fpair, __NV_SATFINITE, __NV_E4M3);
}

__global__ void decode16_kernel(const int* __restrict__ bits, int n, int* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    int* row = out + static_cast<long>(i) * numeric_test::kDecodeCount;
    const __half h = as_half(bits[i]);
    const float2 both = __half22float2(__halves2half2(h, __hneg(h)));
    int k = 0;
    row[k++] = __float_as_int(__half2float(h));
    row[k++] = __float_as_int(static_cast<float>(h));
    row[k++] = __float_as_int(__bfloat162float(as_bf16(bits[i])));
    row[k++] = __float_as_int(both.x);
    row[k++] = __float_as_int(both.y);
    row[k++] = __half2int_rz(h);
    row[k++] = __half2short_rz(h);
    row[k++] = __hisnan(h) ? 1 : 0;
    row[k++] = __hisinf(h);
    row[k++] = __half_as_short(h);
}

__global__ void half_arith_kernel(const int* __restrict__ as, const int* __restrict__ bs, const int* __restrict__ cs,
                                  int n, int* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    int* row = out + static_cast<long>(i) * numeric_test::kHalfArithCount;
    const __half a = as_half(as[i]), b = as_half(bs[i]), c = as_half(cs[i]);
    int k = 0;
    row[k++] = hbits(__hadd(a, b));
    row[k++] = hbits(__hsub(a, b));
    row[k++] = hbits(__hmul(a, b));
    row[k++] = hbits(__hdiv(a, b));
    row[k++] = hbits(__hfma(a, b, c));
    row[k++] = hbits(__hneg(a));
    row[k++] = hbits(__habs(a));
    row[k++] = hbits(__hmax(a, b));
    row[k++] = hbits(__hmin(a, b));
    row[k++] = __hgt(a, b);
    row[k++] = __hlt(a, b);
    row[k++] = __hge(a, b);
    row[k++] = __hle(a, b);
    row[k++] = __heq(a, b);
    row[k++] = __hne(a, b);
    row[k++] = __hneu(a, b);
    row[k++] = hbits(a + b);
    row[k++] = hbits(a * b);
    row[k++] = hbits(a - b);
    row[k++] = hbits(a / b);
    row[k++] = hbits(-a);
    row[k++] = a < b;
    row[k++] = a == b;
    row[k++] = a != b;
    // Lanes of the paired forms: (a, c) op (b, a) [, (c, b)].
    const __half2 x = __halves2half2(a, c), y = __halves2half2(b, a), z = __halves2half2(c, b);
    const __half2 s = __hadd2(x, y), p = __hmul2(x, y), f = __hfma2(x, y, z), m = __hmax2(x, y);
    row[k++] = hbits(__low2half(s));
    row[k++] = hbits(__high2half(s));
    row[k++] = hbits(__low2half(p));
    row[k++] = hbits(__high2half(p));
    row[k++] = hbits(__low2half(f));
    row[k++] = hbits(__high2half(f));
    row[k++] = hbits(__low2half(m));
    row[k++] = hbits(__high2half(m));
    row[k++] = hbits(__hadd_rn(a, b));
    row[k++] = hbits(__hmul_rn(a, b));
    row[k++] = hbits(__hadd_sat(a, b));
    row[k++] = hbits(__hfma_sat(a, b, c));
}

__global__ void bf16_arith_kernel(const int* __restrict__ as, const int* __restrict__ bs, int n,
                                  int* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    int* row = out + static_cast<long>(i) * numeric_test::kBf16ArithCount;
    const __nv_bfloat16 a = as_bf16(as[i]), b = as_bf16(bs[i]);
    int k = 0;
    row[k++] = bbits(__hadd(a, b));
    row[k++] = bbits(__hsub(a, b));
    row[k++] = bbits(__hmul(a, b));
    row[k++] = bbits(__hdiv(a, b));
    row[k++] = bbits(__hneg(a));
    row[k++] = bbits(__hmax(a, b));
    row[k++] = bbits(__hmin(a, b));
    row[k++] = __hgt(a, b);
    row[k++] = __hlt(a, b);
    row[k++] = __heq(a, b);
    row[k++] = bbits(a + b);
    row[k++] = bbits(a * b);
    const __nv_bfloat162 x = __halves2bfloat162(a, b), y = __halves2bfloat162(b, b);
    const __nv_bfloat162 s = __hadd2(x, y);
    row[k++] = bbits(__low2bfloat16(s));
    row[k++] = bbits(__high2bfloat16(s));
    row[k++] = bbits(__high2bfloat16(__hmul2(x, y)));
}

__global__ void float_math_kernel(const float* __restrict__ xs, const float* __restrict__ ys, int n,
                                  float* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float* row = out + static_cast<long>(i) * numeric_test::kFloatMathCount;
    const float x = xs[i], y = ys[i];
    int k = 0;
    row[k++] = __fadd_rn(x, y);
    row[k++] = __fsub_rn(x, y);
    row[k++] = __fmul_rn(x, y);
    row[k++] = __fdiv_rn(x, y);
    row[k++] = __fmaf_rn(x, y, x);
    row[k++] = __frcp_rn(x);
    row[k++] = __fsqrt_rn(fabsf(x));
    row[k++] = __frsqrt_rn(fabsf(x));
    row[k++] = __saturatef(x);
    row[k++] = sqrtf(fabsf(x));
    row[k++] = fmaxf(x, y);
    row[k++] = fminf(x, y);
    row[k++] = fabsf(x);
    row[k++] = floorf(x);
    row[k++] = ceilf(x);
    row[k++] = __int2float_rn(__float_as_int(x));
    row[k++] = __uint2float_rn(__float_as_uint(x));
    row[k++] = static_cast<float>(__float2int_rn(x));
    row[k++] = static_cast<float>(__float2int_rz(x));
    row[k++] = static_cast<float>(__float2uint_rn(x));
    row[k++] = __int_as_float(__float_as_int(__uint_as_float(__float_as_uint(x))));
    row[k++] = __fadd_rn(__fmul_rn(x, y), x);
    row[k++] = expf(x);
    row[k++] = exp2f(x);
    row[k++] = logf(fabsf(x));
    row[k++] = log2f(fabsf(x));
    row[k++] = __expf(x);
    row[k++] = __logf(fabsf(x));
    row[k++] = __fdividef(x, y);
    row[k++] = rsqrtf(fabsf(x));
    row[k++] = gpu::ex2_approx(x);
    row[k++] = gpu::lg2_approx(fabsf(x));
    row[k++] = gpu::rcp_approx(x);
    row[k++] = gpu::rsqrt_approx(fabsf(x));
}

// The device-code tests check that this kernel's PTX holds no fma: the build must not contract.
__global__ void mul_add_kernel(const float* __restrict__ as, const float* __restrict__ bs,
                               const float* __restrict__ cs, int n, float* __restrict__ out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float* row = out + static_cast<long>(i) * numeric_test::kMulAddCount;
    const float product = as[i] * bs[i];
    row[0] = product + cs[i];
    row[1] = as[i] * bs[i] + cs[i];
}

dim3 grid_for(int n) { return dim3((n + kBlock - 1) / kBlock); }

}  // namespace

void launch_numeric_from_float(const float* x, int n, int* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&from_float_kernel>(grid_for(n), dim3(kBlock), 0, stream, x, n, out);
}

void launch_numeric_fp8_codes(int* out, cudaStream_t stream) {
    gpu::launch<&fp8_codes_kernel>(grid_for(256), dim3(kBlock), 0, stream, out);
}

void launch_numeric_decode16(const int* bits, int n, int* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&decode16_kernel>(grid_for(n), dim3(kBlock), 0, stream, bits, n, out);
}

void launch_numeric_half_arith(const int* a, const int* b, const int* c, int n, int* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&half_arith_kernel>(grid_for(n), dim3(kBlock), 0, stream, a, b, c, n, out);
}

void launch_numeric_bf16_arith(const int* a, const int* b, int n, int* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&bf16_arith_kernel>(grid_for(n), dim3(kBlock), 0, stream, a, b, n, out);
}

void launch_numeric_float_math(const float* x, const float* y, int n, float* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&float_math_kernel>(grid_for(n), dim3(kBlock), 0, stream, x, y, n, out);
}

void launch_numeric_mul_add(const float* a, const float* b, const float* c, int n, float* out, cudaStream_t stream) {
    if (n > 0) gpu::launch<&mul_add_kernel>(grid_for(n), dim3(kBlock), 0, stream, a, b, c, n, out);
}

// Packed half arithmetic on the simulator: every .f16x2 operation the kernels use (add, sub, mul,
// fma, neg) must give both halves, as the GPU does. Each half is compared with the same operation
// done in FP32 and rounded once to FP16 (exact for these inputs, whose results fit FP16 without
// rounding except where noted), bit for bit. Exit status 0 and the line "packed half: ok" when all
// match.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

__global__ void packed_half_ops(const __half2* a, const __half2* b, const __half2* c, __half2* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const __half2 x = a[i], y = b[i], z = c[i];
    out[5 * i + 0] = __hadd2(x, y);
    out[5 * i + 1] = __hsub2(x, y);
    out[5 * i + 2] = __hmul2(x, y);
    out[5 * i + 3] = __hfma2(x, y, z);
    out[5 * i + 4] = __hneg2(x);
}

static float half_to_float(unsigned short bits) {
    const unsigned sign = (bits >> 15) & 1, exponent = (bits >> 10) & 31, mantissa = bits & 1023;
    float magnitude;
    if (exponent == 0) magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    else magnitude = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
    return sign ? -magnitude : magnitude;
}

// Round to nearest even; the inputs keep every result in the normal range.
static unsigned short float_to_half(float value) {
    const unsigned short sign = std::signbit(value) ? 0x8000 : 0;
    float magnitude = std::fabs(value);
    if (magnitude == 0.f) return sign;
    int exponent;
    std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
    const float scaled = std::ldexp(magnitude, 11 - exponent);  // 11 significant bits
    float rounded = std::nearbyint(scaled);
    if (rounded == 2048.f) { rounded = 1024.f; ++exponent; }
    const unsigned biased = static_cast<unsigned>(exponent + 14);
    return static_cast<unsigned short>(sign | (biased << 10) | (static_cast<unsigned>(rounded) & 1023));
}

int main() {
    const int n = 64;
    std::vector<unsigned short> a(2 * n), b(2 * n), c(2 * n);
    for (int i = 0; i < 2 * n; ++i) {
        // Distinct values in both halves, so that a half computed from the other one shows.
        a[i] = float_to_half(0.25f * static_cast<float>(i % 29 + 1) * ((i & 1) ? -1.f : 1.f));
        b[i] = float_to_half(0.125f * static_cast<float>(i % 13 + 3));
        c[i] = float_to_half(1.5f - 0.0625f * static_cast<float>(i % 17));
    }
    void *da, *db, *dc, *dout;
    const size_t bytes = 2 * n * sizeof(unsigned short);
    if (cudaMalloc(&da, bytes) || cudaMalloc(&db, bytes) || cudaMalloc(&dc, bytes) || cudaMalloc(&dout, 5 * bytes)) {
        std::printf("cudaMalloc failed\n");
        return 1;
    }
    cudaMemcpy(da, a.data(), bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(db, b.data(), bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(dc, c.data(), bytes, cudaMemcpyHostToDevice);
    packed_half_ops<<<1, n>>>(static_cast<const __half2*>(da), static_cast<const __half2*>(db),
                              static_cast<const __half2*>(dc), static_cast<__half2*>(dout), n);
    if (cudaDeviceSynchronize() != cudaSuccess || cudaGetLastError() != cudaSuccess) {
        std::printf("launch failed\n");
        return 1;
    }
    std::vector<unsigned short> out(10 * n);
    cudaMemcpy(out.data(), dout, 5 * bytes, cudaMemcpyDeviceToHost);
    static const char* const names[5] = {"add", "sub", "mul", "fma", "neg"};
    int mismatches = 0;
    for (int i = 0; i < n; ++i) {
        for (int half = 0; half < 2; ++half) {
            const int e = 2 * i + half;
            const float x = half_to_float(a[e]), y = half_to_float(b[e]), z = half_to_float(c[e]);
            const float expected[5] = {x + y, x - y, x * y, std::fma(x, y, z), -x};
            for (int op = 0; op < 5; ++op) {
                const unsigned short want = float_to_half(expected[op]);
                const unsigned short got = out[10 * i + 2 * op + half];
                if (got != want) {
                    if (mismatches < 10)
                        std::printf("packed half: %s, element %d, %s half: got 0x%04x, expected 0x%04x\n",
                                    names[op], i, half ? "high" : "low", got, want);
                    ++mismatches;
                }
            }
        }
    }
    if (mismatches) {
        std::printf("packed half: %d mismatches\n", mismatches);
        return 1;
    }
    std::printf("packed half: ok (add, sub, mul, fma, neg on both halves of %d pairs)\n", n);
    return 0;
}

// Tensor-core products with an FP32 accumulator on the simulator: wmma m16n16k16 multiplies FP16
// inputs exactly and adds in FP32, so D = A B + C must agree with the FP64 product to FP32
// rounding (a relative 1e-6 here), not to FP16's. Exit status 0 and the line "tensor core
// accumulation: ok" when every element does.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <mma.h>

#include <cmath>
#include <cstdio>

using namespace nvcuda;

__global__ void tile_product(const __half* a, const __half* b, const float* c, float* d) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> fb;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
    wmma::load_matrix_sync(fa, a, 16);
    wmma::load_matrix_sync(fb, b, 16);
    wmma::load_matrix_sync(acc, c, 16, wmma::mem_row_major);
    wmma::mma_sync(acc, fa, fb, acc);
    wmma::store_matrix_sync(d, acc, 16, wmma::mem_row_major);
}

int main() {
    __half a[256], b[256];
    float c[256], d[256];
    double av[256], bv[256];
    for (int i = 0; i < 256; ++i) {
        // Values with full 11-bit significands, whose sums FP16 cannot hold.
        av[i] = 0.1 + 0.0037 * (i % 23);
        bv[i] = 0.3 - 0.0011 * (i % 29);
        a[i] = __float2half(static_cast<float>(av[i]));
        b[i] = __float2half(static_cast<float>(bv[i]));
        av[i] = __half2float(a[i]);
        bv[i] = __half2float(b[i]);
        c[i] = 1.0f + 0.001f * static_cast<float>(i);
    }
    __half *da, *db;
    float *dc, *dd;
    cudaMalloc(&da, sizeof(a));
    cudaMalloc(&db, sizeof(b));
    cudaMalloc(&dc, sizeof(c));
    cudaMalloc(&dd, sizeof(d));
    cudaMemcpy(da, a, sizeof(a), cudaMemcpyHostToDevice);
    cudaMemcpy(db, b, sizeof(b), cudaMemcpyHostToDevice);
    cudaMemcpy(dc, c, sizeof(c), cudaMemcpyHostToDevice);
    tile_product<<<1, 32>>>(da, db, dc, dd);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::printf("launch failed\n");
        return 1;
    }
    cudaMemcpy(d, dd, sizeof(d), cudaMemcpyDeviceToHost);
    int bad = 0;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            double want = c[i * 16 + j];
            for (int k = 0; k < 16; ++k) want += av[i * 16 + k] * bv[j * 16 + k];  // B column-major
            if (std::fabs(d[i * 16 + j] - want) > 1e-6 * std::fabs(want)) {
                if (bad < 10) std::printf("tensor core accumulation: (%d, %d) got %.9g, expected %.9g\n", i, j, d[i * 16 + j], want);
                ++bad;
            }
        }
    }
    if (bad) {
        std::printf("tensor core accumulation: %d mismatches\n", bad);
        return 1;
    }
    std::printf("tensor core accumulation: ok (m16n16k16, FP16 in, FP32 accumulator)\n");
    return 0;
}

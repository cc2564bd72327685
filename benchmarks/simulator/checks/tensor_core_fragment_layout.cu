// Which elements of an m16n16k16 fragment each lane holds on the simulator, against sm_70's
// layout as the device layer models it (device/include/gpu/wmma.h) and as kernels that work on
// fragment elements rely on (lane bits b0..b4, quad pair p = (l >> 2) & 3, high quad h = b4):
//   matrix_a, row-major: x[i] = A[8 (p & 1) + 4 h + (l & 3)][i];
//   accumulator, FP32:   x[e] = C[8 (p & 1) + 4 h + (l & 1) + (e & 2)][8 (p >> 1) + (e & 4) + (l & 2) + (e & 1)];
//   accumulator, FP16:   x[e] = C[8 (p & 1) + 4 h + (l & 3)][8 (p >> 1) + e];
// and the order of the two halves in an FP16 fragment register (element 2r in the low half), seen
// by a product whose A fragment a kernel fills from its own registers. The B fragment's lane
// layout is the simulator's own and is not compared. Exit status 0 and the line "tensor core
// fragment layout: ok" when everything agrees.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <mma.h>

#include <cmath>
#include <cstdio>

using namespace nvcuda;

constexpr int kLd = 24;  // row pitch of every matrix in memory, wider than the tile

__host__ __device__ int a_row(int l) { return 8 * ((l >> 2) & 1) + 4 * ((l >> 4) & 1) + (l & 3); }
__host__ __device__ int acc_f32_row(int l, int e) { return 8 * ((l >> 2) & 1) + 4 * ((l >> 4) & 1) + (l & 1) + (e & 2); }
__host__ __device__ int acc_f32_col(int l, int e) { return 8 * ((l >> 3) & 1) + (e & 4) + (l & 2) + (e & 1); }
__host__ __device__ int acc_f16_row(int l) { return a_row(l); }
__host__ __device__ int acc_f16_col(int l, int e) { return 8 * ((l >> 3) & 1) + e; }

// Per lane, what a load put in each element: dump[lane][i].
__global__ void dump_fragments(const __half* a, const float* c32, const __half* c16, float* a_dump, float* c32_dump,
                               float* c16_dump) {
    const int l = threadIdx.x;
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> fa;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> f32;
    wmma::fragment<wmma::accumulator, 16, 16, 16, __half> f16;
    wmma::load_matrix_sync(fa, a, kLd);
    wmma::load_matrix_sync(f32, c32, kLd, wmma::mem_row_major);
    wmma::load_matrix_sync(f16, c16, kLd, wmma::mem_row_major);
    for (int i = 0; i < 16; ++i) a_dump[16 * l + i] = __half2float(fa.x[i]);
    for (int e = 0; e < 8; ++e) c32_dump[8 * l + e] = f32.x[e];
    for (int e = 0; e < 8; ++e) c16_dump[8 * l + e] = __half2float(f16.x[e]);
}

// D = A B with A's fragment filled element by element from the layout (not loaded).
__global__ void product_from_registers(const __half* a, const __half* b, float* d) {
    const int l = threadIdx.x;
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> fb;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
    for (int i = 0; i < 16; ++i) fa.x[i] = a[a_row(l) * kLd + i];
    wmma::load_matrix_sync(fb, b, kLd);
    wmma::fill_fragment(acc, 0.0f);
    wmma::mma_sync(acc, fa, fb, acc);
    wmma::store_matrix_sync(d, acc, kLd, wmma::mem_row_major);
}

template <class T>
T* device_copy(const T* host, int n) {
    T* p = nullptr;
    cudaMalloc(&p, n * sizeof(T));
    cudaMemcpy(p, host, n * sizeof(T), cudaMemcpyHostToDevice);
    return p;
}

int main() {
    constexpr int n = 16 * kLd;
    static __half a[n], b[n], c16[n];
    static float c32[n], a_dump[32 * 16], c32_dump[32 * 8], c16_dump[32 * 8], d[n];
    static double av[16][16], bv[16][16];
    // Every element of A and C holds its own position r * 16 + c (exact in FP16 below 2048).
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < kLd; ++c) {
            const float position = c < 16 ? static_cast<float>(r * 16 + c) : -1.0f;
            a[r * kLd + c] = __float2half(position);
            c16[r * kLd + c] = __float2half(position);
            c32[r * kLd + c] = position;
        }
    float *da_dump, *dc32_dump, *dc16_dump, *dd;
    cudaMalloc(&da_dump, sizeof(a_dump));
    cudaMalloc(&dc32_dump, sizeof(c32_dump));
    cudaMalloc(&dc16_dump, sizeof(c16_dump));
    dump_fragments<<<1, 32>>>(device_copy(a, n), device_copy(c32, n), device_copy(c16, n), da_dump, dc32_dump,
                              dc16_dump);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::printf("tensor core fragment layout: launch failed\n");
        return 1;
    }
    cudaMemcpy(a_dump, da_dump, sizeof(a_dump), cudaMemcpyDeviceToHost);
    cudaMemcpy(c32_dump, dc32_dump, sizeof(c32_dump), cudaMemcpyDeviceToHost);
    cudaMemcpy(c16_dump, dc16_dump, sizeof(c16_dump), cudaMemcpyDeviceToHost);
    int bad = 0;
    auto expect = [&bad](const char* what, int lane, int i, float got, int want) {
        if (got != static_cast<float>(want)) {
            if (bad < 10) std::printf("tensor core fragment layout: %s lane %d element %d holds %g, expected %d\n", what, lane, i, got, want);
            ++bad;
        }
    };
    for (int l = 0; l < 32; ++l) {
        for (int i = 0; i < 16; ++i) expect("matrix_a", l, i, a_dump[16 * l + i], a_row(l) * 16 + i);
        for (int e = 0; e < 8; ++e) {
            expect("FP32 accumulator", l, e, c32_dump[8 * l + e], acc_f32_row(l, e) * 16 + acc_f32_col(l, e));
            expect("FP16 accumulator", l, e, c16_dump[8 * l + e], acc_f16_row(l) * 16 + acc_f16_col(l, e));
        }
    }

    // Values with full significands, so that a swapped pair of A's columns changes the product.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            a[r * kLd + c] = __float2half(static_cast<float>(0.1 + 0.0037 * ((r * 16 + c) % 23) - 0.03 * (c % 4)));
            b[c * kLd + r] = __float2half(static_cast<float>(0.3 - 0.0011 * ((r * 16 + c) % 29) + 0.02 * (r % 3)));
            av[r][c] = __half2float(a[r * kLd + c]);
            bv[r][c] = __half2float(b[c * kLd + r]);  // B[k = r][n = c], column-major in memory
        }
    cudaMalloc(&dd, sizeof(d));
    product_from_registers<<<1, 32>>>(device_copy(a, n), device_copy(b, n), dd);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::printf("tensor core fragment layout: launch failed\n");
        return 1;
    }
    cudaMemcpy(d, dd, sizeof(d), cudaMemcpyDeviceToHost);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            double want = 0.0;
            for (int k = 0; k < 16; ++k) want += av[r][k] * bv[k][c];
            if (!(std::fabs(d[r * kLd + c] - want) <= 1e-6 * std::fabs(want))) {
                if (bad < 10) std::printf("tensor core fragment layout: product (%d, %d) got %.9g, expected %.9g\n", r, c, d[r * kLd + c], want);
                ++bad;
            }
        }
    if (bad) {
        std::printf("tensor core fragment layout: %d mismatches\n", bad);
        return 1;
    }
    std::printf("tensor core fragment layout: ok (m16n16k16 A, FP32 and FP16 accumulators, FP16 register halves)\n");
    return 0;
}

// The tensor-core shapes m8n32k16 and m32n8k16 on the simulator (its fragments are shape-aware by
// our patch): D = 2 (A B + C) with A and B in both layouts, row pitches wider than the tiles, C
// loaded in one layout and D stored in the other, FP32 and FP16 accumulators. The FP32 results
// must agree with the FP64 product to FP32 rounding, the FP16 ones to FP16 rounding. Exit status
// 0 and the line "tensor core shapes: ok" when every element does.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <mma.h>

#include <cmath>
#include <cstdio>
#include <type_traits>
#include <vector>

using namespace nvcuda;

constexpr int kK = 16;
constexpr int kPitch = 40;  // every operand's row (or column) pitch, in elements

template <int M, int N, class ALayout, class BLayout, class Acc>
__global__ void tile_product(const __half* a, const __half* b, const Acc* c, Acc* d) {
    wmma::fragment<wmma::matrix_a, M, N, kK, __half, ALayout> fa;
    wmma::fragment<wmma::matrix_b, M, N, kK, __half, BLayout> fb;
    wmma::fragment<wmma::accumulator, M, N, kK, Acc> acc;
    wmma::load_matrix_sync(fa, a, kPitch);
    wmma::load_matrix_sync(fb, b, kPitch);
    wmma::load_matrix_sync(acc, c, kPitch, wmma::mem_col_major);
    wmma::mma_sync(acc, fa, fb, acc);
    for (int i = 0; i < acc.num_elements; ++i) acc.x[i] = acc.x[i] + acc.x[i];
    wmma::store_matrix_sync(d, acc, kPitch, wmma::mem_row_major);
}

template <class T>
T* device_copy(const std::vector<T>& host) {
    T* p = nullptr;
    cudaMalloc(&p, host.size() * sizeof(T));
    cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
    return p;
}

float as_float(float x) { return x; }
float as_float(__half x) { return __half2float(x); }
template <class Acc>
Acc from_float(float x);
template <>
float from_float<float>(float x) { return x; }
template <>
__half from_float<__half>(float x) { return __float2half(x); }

// Runs one shape and layout pair; returns the number of mismatching elements.
template <int M, int N, class ALayout, class BLayout, class Acc>
int check(const char* name) {
    constexpr bool a_row = std::is_same<ALayout, wmma::row_major>::value;
    constexpr bool b_row = std::is_same<BLayout, wmma::row_major>::value;
    std::vector<__half> a(kPitch * 32), b(kPitch * 32);
    std::vector<Acc> c(kPitch * 32), d(kPitch * 32, from_float<Acc>(-1.0f));
    std::vector<double> av(M * kK), bv(kK * N), cv(M * N);
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < kK; ++k) {
            const __half x = __float2half(static_cast<float>(0.1 + 0.0037 * ((i * kK + k) % 23) - 0.02 * (i % 3)));
            a[a_row ? i * kPitch + k : k * kPitch + i] = x;
            av[i * kK + k] = __half2float(x);
        }
    for (int k = 0; k < kK; ++k)
        for (int j = 0; j < N; ++j) {
            const __half x = __float2half(static_cast<float>(0.3 - 0.0011 * ((k * N + j) % 29) + 0.01 * (j % 5)));
            b[b_row ? k * kPitch + j : j * kPitch + k] = x;
            bv[k * N + j] = __half2float(x);
        }
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            const Acc x = from_float<Acc>(1.0f + 0.001f * static_cast<float>(i * N + j));
            c[j * kPitch + i] = x;  // column-major
            cv[i * N + j] = as_float(x);
        }
    __half* da = device_copy(a);
    __half* db = device_copy(b);
    Acc* dc = device_copy(c);
    Acc* dd = device_copy(d);
    tile_product<M, N, ALayout, BLayout, Acc><<<1, 32>>>(da, db, dc, dd);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::printf("tensor core shapes: %s: launch failed\n", name);
        return 1;
    }
    cudaMemcpy(d.data(), dd, d.size() * sizeof(Acc), cudaMemcpyDeviceToHost);
    const double tolerance = std::is_same<Acc, float>::value ? 2e-6 : 2e-3;
    int bad = 0;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            double want = cv[i * N + j];
            for (int k = 0; k < kK; ++k) want += av[i * kK + k] * bv[k * N + j];
            want *= 2.0;
            const double got = as_float(d[i * kPitch + j]);
            if (!(std::fabs(got - want) <= tolerance * std::fabs(want))) {
                if (bad < 5) std::printf("tensor core shapes: %s (%d, %d) got %.9g, expected %.9g\n", name, i, j, got, want);
                ++bad;
            }
        }
    // Outside the tile the store leaves the buffer as it was.
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < kPitch; ++j)
            if ((i >= M || j >= N) && as_float(d[i * kPitch + j]) != -1.0f) {
                if (bad < 5) std::printf("tensor core shapes: %s wrote outside the tile at (%d, %d)\n", name, i, j);
                ++bad;
            }
    cudaFree(da);
    cudaFree(db);
    cudaFree(dc);
    cudaFree(dd);
    return bad;
}

int main() {
    using row = wmma::row_major;
    using col = wmma::col_major;
    int bad = 0;
    bad += check<8, 32, row, col, float>("m8n32k16 A row B col FP32");
    bad += check<8, 32, col, row, float>("m8n32k16 A col B row FP32");
    bad += check<32, 8, row, col, float>("m32n8k16 A row B col FP32");
    bad += check<32, 8, col, row, float>("m32n8k16 A col B row FP32");
    bad += check<8, 32, row, col, __half>("m8n32k16 A row B col FP16");
    bad += check<32, 8, col, col, __half>("m32n8k16 A col B col FP16");
    bad += check<16, 16, row, col, float>("m16n16k16 A row B col FP32");
    if (bad) {
        std::printf("tensor core shapes: %d mismatches\n", bad);
        return 1;
    }
    std::printf("tensor core shapes: ok (m8n32k16, m32n8k16 and m16n16k16; both layouts; FP32 and FP16 accumulators)\n");
    return 0;
}

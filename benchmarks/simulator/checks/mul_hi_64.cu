// 64-bit mul.hi on the simulator: the high half of the full 128-bit product, signed and unsigned.
// Compilers divide 64-bit values by constants with it (a tile count (n + 175) / 176, for one), so
// a simulator that returns the low half sends such a kernel down the wrong path. Exit status 0 and
// the line "mul.hi 64: ok" when every result matches the host's 128-bit arithmetic.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>

__global__ void wide_products(const long long* a, const long long* b, long long* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    out[3 * i + 0] = __mul64hi(a[i], b[i]);
    out[3 * i + 1] = static_cast<long long>(__umul64hi(static_cast<unsigned long long>(a[i]),
                                                       static_cast<unsigned long long>(b[i])));
    out[3 * i + 2] = (a[i] + 175) / 176;  // division by a constant
}

int main() {
    const int n = 256;
    static long long a[n], b[n], out[3 * n];
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        a[i] = static_cast<long long>(state >> (i % 40));
        if (i % 3 == 0) a[i] = -a[i];
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b[i] = static_cast<long long>(state);
    }
    long long *da, *db, *dout;
    cudaMalloc(&da, sizeof(a));
    cudaMalloc(&db, sizeof(b));
    cudaMalloc(&dout, sizeof(out));
    cudaMemcpy(da, a, sizeof(a), cudaMemcpyHostToDevice);
    cudaMemcpy(db, b, sizeof(b), cudaMemcpyHostToDevice);
    wide_products<<<1, n>>>(da, db, dout, n);
    if (cudaDeviceSynchronize() != cudaSuccess) {
        std::printf("launch failed\n");
        return 1;
    }
    cudaMemcpy(out, dout, sizeof(out), cudaMemcpyDeviceToHost);
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        const long long want[3] = {
            static_cast<long long>((static_cast<__int128>(a[i]) * b[i]) >> 64),
            static_cast<long long>((static_cast<unsigned __int128>(static_cast<unsigned long long>(a[i])) *
                                    static_cast<unsigned long long>(b[i])) >> 64),
            (a[i] + 175) / 176};
        for (int k = 0; k < 3; ++k) {
            if (out[3 * i + k] != want[k]) {
                if (bad < 10) std::printf("mul.hi 64: case %d form %d: got %lld, expected %lld\n", i, k, out[3 * i + k], want[k]);
                ++bad;
            }
        }
    }
    if (bad) {
        std::printf("mul.hi 64: %d mismatches\n", bad);
        return 1;
    }
    std::printf("mul.hi 64: ok (signed, unsigned and division by a constant, %d cases)\n", n);
    return 0;
}

// Warp-wide instructions in the simulator's functional mode (-gpgpu_ptx_sim_mode 1, which
// benchmarks/simulated_v100.py --functional sets; here PTX_SIM_MODE_FUNC, which the simulator reads
// at every launch): shfl.sync in its four modes, vote.sync.ballot and a tensor-core product, in
// every warp of blocks of four warps, each kernel run once in the timing mode and once in the
// functional mode, both against the host. The simulator executes a shuffle or a tensor-core
// instruction once for the whole warp, finding the warp's threads by the instruction's warp id;
// the functional mode used to leave that id unset (the static instruction's), so that every warp
// read and wrote another warp's registers and the destinations of warps 1..3 stayed undefined
// (read as 0). Exit status 0 and the line "functional warp operations: ok" when every result of
// both modes matches.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <mma.h>

#include <cstdio>
#include <cstdlib>

using namespace nvcuda;

constexpr int kBlocks = 3;
constexpr int kThreads = 128;  // four warps
constexpr int kTotal = kBlocks * kThreads;
constexpr int kShuffles = 6;

__host__ __device__ int value_of(int t) { return 1000 * t + 7; }

// Per thread, operations 0..5: idx from a lane the lane computes, up 1, down 3, xor 5, xor 2 within
// 8-lane groups, and the ballot of a predicate that differs per warp.
__global__ void shuffles(int* out) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
    const int v = value_of(t);
    int* o = out + kShuffles * t;
    o[0] = __shfl_sync(0xffffffffu, v, (7 * lane + 3) & 31);
    o[1] = __shfl_up_sync(0xffffffffu, v, 1);
    o[2] = __shfl_down_sync(0xffffffffu, v, 3);
    o[3] = __shfl_xor_sync(0xffffffffu, v, 5);
    o[4] = __shfl_xor_sync(0xffffffffu, v, 2, 8);
    o[5] = static_cast<int>(__ballot_sync(0xffffffffu, ((lane >> warp) & 1) != 0));
}

int shuffle_expected(int t, int k) {
    const int base = t - (t % 32), lane = t % 32, warp = (t % kThreads) / 32;
    switch (k) {
        case 0: return value_of(base + ((7 * lane + 3) & 31));
        case 1: return value_of(lane >= 1 ? t - 1 : t);
        case 2: return value_of(lane + 3 <= 31 ? t + 3 : t);
        case 3: return value_of(base + (lane ^ 5));
        case 4: return value_of(base + (lane & ~7) + ((lane & 7) ^ 2));
        default: {
            unsigned ballot = 0;
            for (int l = 0; l < 32; ++l) ballot |= ((l >> warp) & 1) != 0 ? 1u << l : 0u;
            return static_cast<int>(ballot);
        }
    }
}

// One 16x16x16 product per warp, each warp its own A tile (A_w = A + w) and output tile.
__global__ void products(const __half* a, const __half* b, float* d) {
    const int w = blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32;
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major> fb;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
    wmma::load_matrix_sync(fa, a + 256 * w, 16);
    wmma::load_matrix_sync(fb, b, 16);
    wmma::fill_fragment(acc, 0.0f);
    wmma::mma_sync(acc, fa, fb, acc);
    wmma::store_matrix_sync(d + 256 * w, acc, 16, wmma::mem_row_major);
}

int main() {
    constexpr int kWarps = kTotal / 32;
    static __half a[256 * kWarps], b[256];
    static float a_f[256 * kWarps], b_f[256], d[256 * kWarps];
    static int out[kShuffles * kTotal];
    for (int i = 0; i < 256 * kWarps; ++i) a_f[i] = static_cast<float>((i * 37 + i / 256) % 9 - 4);
    for (int i = 0; i < 256; ++i) b_f[i] = static_cast<float>((i * 11) % 7 - 3) * 0.5f;
    for (int i = 0; i < 256 * kWarps; ++i) a[i] = __float2half(a_f[i]);
    for (int i = 0; i < 256; ++i) b[i] = __float2half(b_f[i]);
    __half *da, *db;
    float* dd;
    int* dout;
    cudaMalloc(&da, sizeof(a));
    cudaMalloc(&db, sizeof(b));
    cudaMalloc(&dd, sizeof(d));
    cudaMalloc(&dout, sizeof(out));
    cudaMemcpy(da, a, sizeof(a), cudaMemcpyHostToDevice);
    cudaMemcpy(db, b, sizeof(b), cudaMemcpyHostToDevice);
    int bad = 0;
    for (const char* mode : {"0", "1"}) {  // timing, then functional
        const char* name = mode[0] == '1' ? "functional" : "timing";
        setenv("PTX_SIM_MODE_FUNC", mode, 1);
        cudaMemset(dout, 0xff, sizeof(out));
        cudaMemset(dd, 0xff, sizeof(d));
        shuffles<<<kBlocks, kThreads>>>(dout);
        products<<<kBlocks, kThreads>>>(da, db, dd);
        if (cudaDeviceSynchronize() != cudaSuccess) {
            std::printf("functional warp operations: %s launch failed\n", name);
            return 1;
        }
        cudaMemcpy(out, dout, sizeof(out), cudaMemcpyDeviceToHost);
        cudaMemcpy(d, dd, sizeof(d), cudaMemcpyDeviceToHost);
        for (int t = 0; t < kTotal; ++t) {
            for (int k = 0; k < kShuffles; ++k) {
                const int want = shuffle_expected(t, k);
                if (out[kShuffles * t + k] != want) {
                    if (bad < 10)
                        std::printf("functional warp operations: %s thread %d (warp %d) operation %d: got %d, "
                                    "expected %d\n", name, t, (t % kThreads) / 32, k, out[kShuffles * t + k], want);
                    ++bad;
                }
            }
        }
        for (int w = 0; w < kWarps; ++w) {
            for (int i = 0; i < 16; ++i) {
                for (int j = 0; j < 16; ++j) {
                    float want = 0.0f;  // small integers and halves: exact in any order
                    for (int k = 0; k < 16; ++k) want += a_f[256 * w + 16 * i + k] * b_f[16 * k + j];
                    const float got = d[256 * w + 16 * i + j];
                    if (got != want) {
                        if (bad < 10)
                            std::printf("functional warp operations: %s warp %d product [%d][%d]: got %g, "
                                        "expected %g\n", name, w, i, j, got, want);
                        ++bad;
                    }
                }
            }
        }
    }
    if (bad) {
        std::printf("functional warp operations: %d mismatches\n", bad);
        return 1;
    }
    std::printf("functional warp operations: ok (shfl.sync idx, up, down, bfly and ballot in %d warps, and a "
                "tensor-core product per warp, timing and functional modes)\n", kWarps);
    return 0;
}

// Device code shared by the dense attention kernels (forward, QK-score dump, dq and dk/dv):
// tile copies between global and shared memory, reductions over groups of lanes, the visible key
// range of a query row, and the 16 x 16 x 16 tensor-core steps.
//
// Dense tensors are fully dense row-major [batch, heads, sequence, head_dim] arrays; every row of
// D FP16 elements starts on a 16-byte boundary (D is a multiple of 8 and the entry functions
// refuse tensors whose data is not 16-byte aligned), so rows move in 16-byte vectors.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "attention_numerics.cuh"

namespace tavrin {

namespace wmma = nvcuda::wmma;

// One 16 x 16 FP32 accumulator tile of a warp.
using AccumulatorTile = wmma::fragment<wmma::accumulator, 16, 16, 16, float>;

// ---- offsets ----------------------------------------------------------------------------------

// Element offset of row `row` of the (batch * heads + head) slice `slice` of a dense
// [*, rows_per_slice, D] array, in 64 bits: the products overflow 32 bits for large tensors.
__device__ __forceinline__ int64_t dense_row_offset(int64_t slice, int64_t rows_per_slice, int64_t row,
                                                    int head_dim) {
    return (slice * rows_per_slice + row) * head_dim;
}

// ceil(count / tile) for a non-negative count, formed in 64 bits so that count + tile - 1 cannot
// overflow; the result fits an int whenever count does.
__host__ __device__ __forceinline__ int tile_count(int64_t count, int tile) {
    return static_cast<int>((count + tile - 1) / tile);
}

// ---- tile copies ------------------------------------------------------------------------------

// 16-byte loads a thread of the 512-thread attention kernels keeps in flight while copying a tile
// into shared memory: within their 64 registers three fit beside the kernels' other state (the
// whole of a 176-row D 128 tile, six per thread, makes the compiler park the loaded pieces
// themselves in local memory).
constexpr int kTileCopyLoadsInFlight = 3;

// Copies rows [0, rows) of a dense [*, D] FP16 array into shared rows of `stride` elements, one
// 16-byte vector per access, and writes zeros into rows [rows, zero_until). Rows from zero_until
// on are left as they are. Each thread loads kTileCopyLoadsInFlight of its vectors before storing
// any of them; a vector of a row at or past `rows` reads the last row instead and is stored as
// zeros, so no load waits behind a branch.
template <int D, int THREADS>
__device__ __forceinline__ void copy_rows_to_shared(__half* tile, int stride, const __half* src, int rows,
                                                    int zero_until) {
    static_assert(D % 8 == 0, "rows move in 16-byte vectors");
    constexpr int kVectorsPerRow = D / 8;
    constexpr int kInFlight = kTileCopyLoadsInFlight;
    const int vectors = (zero_until > rows ? zero_until : rows) * kVectorsPerRow;
    if (rows < 1) {  // no row to read, not even the last one
        for (int i = static_cast<int>(threadIdx.x); i < vectors; i += THREADS)
            *reinterpret_cast<uint4*>(tile + i / kVectorsPerRow * stride + i % kVectorsPerRow * 8) =
                make_uint4(0u, 0u, 0u, 0u);
        return;
    }
    for (int first = static_cast<int>(threadIdx.x); first < vectors; first += kInFlight * THREADS) {
        uint4 value[kInFlight];
#pragma unroll
        for (int u = 0; u < kInFlight; ++u) {
            const int i = first + u * THREADS;
            const int row = min(i / kVectorsPerRow, rows - 1);
            value[u] = *reinterpret_cast<const uint4*>(src + static_cast<int64_t>(row) * D + i % kVectorsPerRow * 8);
        }
#pragma unroll
        for (int u = 0; u < kInFlight; ++u) {
            const int i = first + u * THREADS;
            const int row = i / kVectorsPerRow;
            if (i < vectors)
                *reinterpret_cast<uint4*>(tile + row * stride + i % kVectorsPerRow * 8) =
                    row < rows ? value[u] : make_uint4(0u, 0u, 0u, 0u);
        }
    }
}

// Zeros `bytes` (a multiple of 16) of shared memory from `base`, 16 bytes per store.
template <int THREADS>
__device__ __forceinline__ void zero_shared(unsigned char* base, int bytes) {
    uint4* words = reinterpret_cast<uint4*>(base);
    for (int i = static_cast<int>(threadIdx.x); i < bytes / 16; i += THREADS) words[i] = make_uint4(0u, 0u, 0u, 0u);
}

// Four FP16 values stored with one 8-byte access.
struct alignas(8) HalfQuad {
    __half2 low;
    __half2 high;
};

__device__ __forceinline__ void store_half_quad(__half* dst, float a, float b, float c, float d) {
    *reinterpret_cast<HalfQuad*>(dst) = HalfQuad{__floats2half2_rn(a, b), __floats2half2_rn(c, d)};
}

// Rounds four FP32 accumulator values of a shared row to FP16 and stores them with one access.
__device__ __forceinline__ void store_accumulator_quad(__half* dst, const float* src, float factor) {
    store_half_quad(dst, src[0] * factor, src[1] * factor, src[2] * factor, src[3] * factor);
}

// ---- reductions over groups of lanes ------------------------------------------------------------

// Maximum and sum over the WIDTH consecutive lanes of a group (WIDTH a power of two up to 32).
// Every lane of the warp takes part, whatever its row: the shuffles name the full warp and stay
// inside each group through the width argument. fmaxf keeps the number when one operand is NaN.
template <int WIDTH>
__device__ __forceinline__ float group_max(float value) {
    static_assert(WIDTH >= 1 && WIDTH <= 32 && (WIDTH & (WIDTH - 1)) == 0, "groups are powers of two");
#pragma unroll
    for (int offset = WIDTH / 2; offset > 0; offset >>= 1)
        value = fmaxf(value, __shfl_xor_sync(kFullWarpMask, value, offset, WIDTH));
    return value;
}

template <int WIDTH>
__device__ __forceinline__ float group_sum(float value) {
    static_assert(WIDTH >= 1 && WIDTH <= 32 && (WIDTH & (WIDTH - 1)) == 0, "groups are powers of two");
#pragma unroll
    for (int offset = WIDTH / 2; offset > 0; offset >>= 1)
        value += __shfl_xor_sync(kFullWarpMask, value, offset, WIDTH);
    return value;
}

// ---- visibility ---------------------------------------------------------------------------------

// The keys a query row may see: [first, last], empty when first > last. `position` is the row's
// aligned key position; the causal limit and both window bounds are measured from it in 64 bits
// (position + window_right can exceed the int range), and the result is clamped to the keys that
// exist, [0, num_keys - 1], so it fits an int.
struct VisibleKeys {
    int first;
    int last;

    __host__ __device__ bool contains(int key) const { return key >= first && key <= last; }
    __host__ __device__ bool empty() const { return first > last; }
};

__host__ __device__ __forceinline__ VisibleKeys visible_keys(int64_t position, int num_keys, bool causal,
                                                             int window_left, int window_right) {
    int64_t first = 0;
    int64_t last = static_cast<int64_t>(num_keys) - 1;
    if (window_left >= 0 && position - window_left > first) first = position - window_left;
    if (causal && position < last) last = position;
    if (window_right >= 0 && position + window_right < last) last = position + window_right;
    if (first > num_keys) first = num_keys;
    if (last < -1) last = -1;
    return VisibleKeys{static_cast<int>(first), static_cast<int>(last)};
}

// ---- tensor cores -------------------------------------------------------------------------------

// acc = A * B^T for a 16 x 16 tile over a depth of DEPTH: A is 16 rows of `a` (row-major, lda
// elements apart), B^T is 16 rows of `b_rows` (row-major, ldb apart), i.e. B is column-major.
// FP16 operands, FP32 accumulation starting at zero.
template <int DEPTH>
__device__ __forceinline__ void warp_tile_dot_rows(AccumulatorTile& acc, const __half* a, int lda,
                                                   const __half* b_rows, int ldb) {
    static_assert(DEPTH % 16 == 0, "tensor-core steps are 16 deep");
    wmma::fill_fragment(acc, 0.0f);
    // One step's fragments in flight at a time keeps the 512-thread kernels within 64 registers.
#pragma unroll 1
    for (int k = 0; k < DEPTH; k += 16) {
        wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a_tile;
        wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> b_tile;
        wmma::load_matrix_sync(a_tile, a + k, lda);
        wmma::load_matrix_sync(b_tile, b_rows + k, ldb);
        wmma::mma_sync(acc, a_tile, b_tile, acc);
    }
}

// acc += A * B over `steps` steps of 16: B is row-major (`b`, ldb apart, 16 rows per step); A is
// row-major (`a`, lda apart, 16 columns per step) or, with A_COLUMN_MAJOR, column-major (element
// (m, k) at a[k * lda + m], 16 rows of the stored array per step).
template <bool A_COLUMN_MAJOR>
__device__ __forceinline__ void warp_tile_accumulate(AccumulatorTile& acc, const __half* a, int lda,
                                                     const __half* b, int ldb, int steps) {
    using ALayout = typename std::conditional<A_COLUMN_MAJOR, wmma::col_major, wmma::row_major>::type;
    // One step's fragments in flight at a time keeps the 512-thread kernels within 64 registers.
#pragma unroll 1
    for (int step = 0; step < steps; ++step) {
        wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, ALayout> a_tile;
        wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major> b_tile;
        const __half* a_step = A_COLUMN_MAJOR ? a + static_cast<int64_t>(step) * 16 * lda : a + step * 16;
        wmma::load_matrix_sync(a_tile, a_step, lda);
        wmma::load_matrix_sync(b_tile, b + static_cast<int64_t>(step) * 16 * ldb, ldb);
        wmma::mma_sync(acc, a_tile, b_tile, acc);
    }
}

// Adds a warp's tile into a 16 x 16 FP32 accumulator in shared memory (row-major, ld apart): read,
// add, write back. Only the owning warp touches that part of the accumulator, so no other
// synchronisation is needed. Both fragments have the same type, hence the same element mapping.
__device__ __forceinline__ void add_tile_to_shared(float* dst, int ld, const AccumulatorTile& tile) {
    AccumulatorTile sum;
    wmma::load_matrix_sync(sum, dst, ld, wmma::mem_row_major);
#pragma unroll
    for (int i = 0; i < sum.num_elements; ++i) sum.x[i] += tile.x[i];
    wmma::store_matrix_sync(dst, sum, ld, wmma::mem_row_major);
}

}  // namespace tavrin

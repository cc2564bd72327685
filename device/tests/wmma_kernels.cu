// Test kernels for the tensor-core part of the device layer: a warp-tiled GEMM through
// nvcuda::wmma, elementwise work on fragment elements, per-lane dumps of fragment contents and
// Volta's m8n8k4 product. Launchers take raw pointers and return the launch's error code.
#include <gpu/cuda.h>

#include <type_traits>
#include <utility>

namespace wmma = nvcuda::wmma;

namespace wmma_test {

constexpr int kTileK = 16;
constexpr int kWarpSize = 32;

using MatrixLayout = wmma::layout_t;

template <typename Layout>
using is_row_major = std::is_same<Layout, wmma::row_major>;

__device__ __forceinline__ float to_float(float v) { return v; }
__device__ __forceinline__ float to_float(__half v) { return __half2float(v); }

template <typename T>
__device__ __forceinline__ T from_float(float v) {
    if constexpr (std::is_same_v<T, float>)
        return v;
    else
        return __float2half_rn(v);
}

__device__ __forceinline__ size_t element_offset(int row, int col, unsigned ld, bool row_major) {
    return row_major ? static_cast<size_t>(row) * ld + col : static_cast<size_t>(col) * ld + row;
}

// D (rows x cols) = A (rows x depth) * B (depth x cols) + C. Every warp of the block takes output
// tiles in turn, so several warps meet in their own mma_sync at the same time. C is read in its
// own element type; the first product turns it into the accumulator type of D.
template <int M, int N, typename LayoutA, typename LayoutB, typename TC, typename TD>
__global__ void wmma_gemm_kernel(const __half* a, unsigned lda, const __half* b, unsigned ldb, const TC* c,
                                 unsigned ldc, MatrixLayout c_layout, TD* d, unsigned ldd,
                                 MatrixLayout d_layout, int rows, int cols, int depth) {
    const int warp = static_cast<int>(threadIdx.x) / kWarpSize;
    const int warps = static_cast<int>(blockDim.x) / kWarpSize;
    const int tiles_along_cols = cols / N;
    const int tiles = (rows / M) * tiles_along_cols;
    for (int tile = warp; tile < tiles; tile += warps) {
        const int row0 = (tile / tiles_along_cols) * M;
        const int col0 = (tile % tiles_along_cols) * N;
        wmma::fragment<wmma::accumulator, M, N, kTileK, TC> c_frag;
        wmma::load_matrix_sync(c_frag, c + element_offset(row0, col0, ldc, c_layout == wmma::mem_row_major), ldc,
                               c_layout);
        wmma::fragment<wmma::accumulator, M, N, kTileK, TD> acc;
        for (int k0 = 0; k0 < depth; k0 += kTileK) {
            wmma::fragment<wmma::matrix_a, M, N, kTileK, __half, LayoutA> a_frag;
            wmma::fragment<wmma::matrix_b, M, N, kTileK, __half, LayoutB> b_frag;
            wmma::load_matrix_sync(a_frag, a + element_offset(row0, k0, lda, is_row_major<LayoutA>::value), lda);
            wmma::load_matrix_sync(b_frag, b + element_offset(k0, col0, ldb, is_row_major<LayoutB>::value), ldb);
            if (k0 == 0)
                wmma::mma_sync(acc, a_frag, b_frag, c_frag);
            else
                wmma::mma_sync(acc, a_frag, b_frag, acc);
        }
        wmma::store_matrix_sync(d + element_offset(row0, col0, ldd, d_layout == wmma::mem_row_major), acc, ldd,
                                d_layout);
    }
}

// One MxNx16 tile, A row-major and B column-major (dense), with elementwise work on fragments:
// every A element scaled by a_scale before the product, and the result scaled by d_scale and
// clamped at zero from below; the scaling and the mask depend only on element values.
template <int M, int N, typename T>
__global__ void wmma_elementwise_kernel(const __half* a, const __half* b, const T* c, T* d, float a_scale,
                                        float d_scale) {
    wmma::fragment<wmma::matrix_a, M, N, kTileK, __half, wmma::row_major> a_frag;
    wmma::fragment<wmma::matrix_b, M, N, kTileK, __half, wmma::col_major> b_frag;
    wmma::fragment<wmma::accumulator, M, N, kTileK, T> acc;
    wmma::load_matrix_sync(a_frag, a, kTileK);
    wmma::load_matrix_sync(b_frag, b, kTileK);
    wmma::load_matrix_sync(acc, c, N, wmma::mem_row_major);
    for (int i = 0; i < a_frag.num_elements; ++i)
        a_frag.x[i] = __float2half(__half2float(a_frag.x[i]) * a_scale);
    wmma::mma_sync(acc, a_frag, b_frag, acc);
    for (int i = 0; i < acc.num_elements; ++i) {
        const float scaled = to_float(acc.x[i]) * d_scale;
        acc.x[i] = from_float<T>(scaled > 0.0f ? scaled : 0.0f);
    }
    wmma::store_matrix_sync(d, acc, N, wmma::mem_row_major);
}

// A filled fragment stored unchanged: fill_fragment reaches every element of every lane.
template <int M, int N, typename T>
__global__ void wmma_fill_kernel(T* d, float value) {
    wmma::fragment<wmma::accumulator, M, N, kTileK, T> acc;
    wmma::fill_fragment(acc, from_float<T>(value));
    wmma::store_matrix_sync(d, acc, N, wmma::mem_row_major);
}


// Writes what each lane holds after a load: out[lane][i] = x[i].
template <typename Fragment, typename T>
__device__ __forceinline__ void dump_fragment(const Fragment& frag, float* out) {
    const int lane = static_cast<int>(threadIdx.x) % kWarpSize;
    for (int i = 0; i < frag.num_elements; ++i) out[lane * frag.num_elements + i] = to_float(frag.x[i]);
}

template <int M, int N, typename Layout>
__global__ void dump_matrix_a_kernel(const __half* a, unsigned ld, float* out) {
    wmma::fragment<wmma::matrix_a, M, N, kTileK, __half, Layout> frag;
    wmma::load_matrix_sync(frag, a, ld);
    dump_fragment<decltype(frag), __half>(frag, out);
}

template <int M, int N, typename Layout>
__global__ void dump_matrix_b_kernel(const __half* b, unsigned ld, float* out) {
    wmma::fragment<wmma::matrix_b, M, N, kTileK, __half, Layout> frag;
    wmma::load_matrix_sync(frag, b, ld);
    dump_fragment<decltype(frag), __half>(frag, out);
}

template <int M, int N, typename T>
__global__ void dump_accumulator_kernel(const T* c, unsigned ld, MatrixLayout layout, float* out) {
    wmma::fragment<wmma::accumulator, M, N, kTileK, T> frag;
    wmma::load_matrix_sync(frag, c, ld, layout);
    dump_fragment<decltype(frag), T>(frag, out);
}

// Per lane: a and b are 4 halves, c and d 8 accumulator elements, in register order.
__global__ void mma_m8n8k4_f32_kernel(const __half* a, const __half* b, const float* c, float* d) {
    const int t = static_cast<int>(threadIdx.x);
    const __half2 a_regs[2] = {__halves2half2(a[4 * t], a[4 * t + 1]), __halves2half2(a[4 * t + 2], a[4 * t + 3])};
    const __half2 b_regs[2] = {__halves2half2(b[4 * t], b[4 * t + 1]), __halves2half2(b[4 * t + 2], b[4 * t + 3])};
    float c_regs[8];
    for (int i = 0; i < 8; ++i) c_regs[i] = c[8 * t + i];
    float d_regs[8];
    gpu::mma_m8n8k4(d_regs, a_regs, b_regs, c_regs);
    for (int i = 0; i < 8; ++i) d[8 * t + i] = d_regs[i];
}

__global__ void mma_m8n8k4_f16_kernel(const __half* a, const __half* b, const __half* c, __half* d) {
    const int t = static_cast<int>(threadIdx.x);
    const __half2 a_regs[2] = {__halves2half2(a[4 * t], a[4 * t + 1]), __halves2half2(a[4 * t + 2], a[4 * t + 3])};
    const __half2 b_regs[2] = {__halves2half2(b[4 * t], b[4 * t + 1]), __halves2half2(b[4 * t + 2], b[4 * t + 3])};
    __half2 c_regs[4];
    for (int r = 0; r < 4; ++r) c_regs[r] = __halves2half2(c[8 * t + 2 * r], c[8 * t + 2 * r + 1]);
    __half2 d_regs[4];
    // d and c the same registers, as in an accumulation loop.
    for (int r = 0; r < 4; ++r) d_regs[r] = c_regs[r];
    gpu::mma_m8n8k4(d_regs, a_regs, b_regs, d_regs);
    for (int r = 0; r < 4; ++r) {
        d[8 * t + 2 * r] = __low2half(d_regs[r]);
        d[8 * t + 2 * r + 1] = __high2half(d_regs[r]);
    }
}

// ---- runtime values to template instances ----------------------------------------------------

template <int M, int N>
struct Shape {
    static constexpr int m = M;
    static constexpr int n = N;
};

template <typename F>
bool with_shape(int m, int n, F&& f) {
    if (m == 16 && n == 16) return f(Shape<16, 16>{}), true;
    if (m == 32 && n == 8) return f(Shape<32, 8>{}), true;
    if (m == 8 && n == 32) return f(Shape<8, 32>{}), true;
    return false;
}

// The layout tags are incomplete types, so they travel wrapped.
template <typename L>
struct LayoutTag {
    using type = L;
};

template <typename F>
void with_layout(bool row_major, F&& f) {
    if (row_major)
        f(LayoutTag<wmma::row_major>{});
    else
        f(LayoutTag<wmma::col_major>{});
}

// float_type selects float over __half.
template <typename F>
void with_element(bool float_type, F&& f) {
    if (float_type)
        f(float{});
    else
        f(__half{});
}

MatrixLayout memory_layout(bool row_major) { return row_major ? wmma::mem_row_major : wmma::mem_col_major; }

}  // namespace wmma_test

using namespace wmma_test;

cudaError_t launch_wmma_gemm(int m, int n, bool a_row_major, bool b_row_major, bool c_float, bool d_float,
                             const void* a, unsigned lda, const void* b, unsigned ldb, const void* c, unsigned ldc,
                             bool c_row_major, void* d, unsigned ldd, bool d_row_major, int rows, int cols,
                             int depth, int warps, cudaStream_t stream) {
    const bool known = with_shape(m, n, [&](auto shape) {
        using S = decltype(shape);
        with_layout(a_row_major, [&](auto layout_a) {
            with_layout(b_row_major, [&](auto layout_b) {
                using LayoutA = typename decltype(layout_a)::type;
                using LayoutB = typename decltype(layout_b)::type;
                with_element(c_float, [&](auto c_element) {
                    with_element(d_float, [&](auto d_element) {
                        using TC = decltype(c_element);
                        using TD = decltype(d_element);
                        gpu::launch<&wmma_gemm_kernel<S::m, S::n, LayoutA, LayoutB, TC, TD>>(
                            dim3(1), dim3(kWarpSize * warps), 0, stream, static_cast<const __half*>(a), lda,
                            static_cast<const __half*>(b), ldb, static_cast<const TC*>(c), ldc,
                            memory_layout(c_row_major), static_cast<TD*>(d), ldd, memory_layout(d_row_major), rows,
                            cols, depth);
                    });
                });
            });
        });
    });
    if (!known) return cudaErrorInvalidValue;
    return cudaGetLastError();
}

cudaError_t launch_wmma_elementwise(int m, int n, bool acc_float, const void* a, const void* b, const void* c,
                                    void* d, float a_scale, float d_scale, int threads, cudaStream_t stream) {
    const bool known = with_shape(m, n, [&](auto shape) {
        using S = decltype(shape);
        with_element(acc_float, [&](auto element) {
            using T = decltype(element);
            gpu::launch<&wmma_elementwise_kernel<S::m, S::n, T>>(dim3(1), dim3(threads), 0, stream,
                                                                 static_cast<const __half*>(a),
                                                                 static_cast<const __half*>(b),
                                                                 static_cast<const T*>(c), static_cast<T*>(d),
                                                                 a_scale, d_scale);
        });
    });
    if (!known) return cudaErrorInvalidValue;
    return cudaGetLastError();
}

cudaError_t launch_wmma_fill(int m, int n, bool acc_float, void* d, float value, int threads, cudaStream_t stream) {
    const bool known = with_shape(m, n, [&](auto shape) {
        using S = decltype(shape);
        with_element(acc_float, [&](auto element) {
            using T = decltype(element);
            gpu::launch<&wmma_fill_kernel<S::m, S::n, T>>(dim3(1), dim3(threads), 0, stream, static_cast<T*>(d),
                                                          value);
        });
    });
    if (!known) return cudaErrorInvalidValue;
    return cudaGetLastError();
}

// operand: 0 matrix_a, 1 matrix_b, 2 accumulator. For A and B `row_major` is the fragment layout;
// for the accumulator it is the memory layout and `acc_float` its element type.
cudaError_t launch_wmma_dump(int m, int n, int operand, bool row_major, bool acc_float, const void* src,
                             unsigned ld, float* out, int threads, cudaStream_t stream) {
    const bool known = with_shape(m, n, [&](auto shape) {
        using S = decltype(shape);
        if (operand == 2) {
            with_element(acc_float, [&](auto element) {
                using T = decltype(element);
                gpu::launch<&dump_accumulator_kernel<S::m, S::n, T>>(dim3(1), dim3(threads), 0, stream,
                                                                     static_cast<const T*>(src), ld,
                                                                     memory_layout(row_major), out);
            });
            return;
        }
        with_layout(row_major, [&](auto layout) {
            using L = typename decltype(layout)::type;
            if (operand == 0)
                gpu::launch<&dump_matrix_a_kernel<S::m, S::n, L>>(dim3(1), dim3(threads), 0, stream,
                                                                  static_cast<const __half*>(src), ld, out);
            else
                gpu::launch<&dump_matrix_b_kernel<S::m, S::n, L>>(dim3(1), dim3(threads), 0, stream,
                                                                  static_cast<const __half*>(src), ld, out);
        });
    });
    if (!known) return cudaErrorInvalidValue;
    return cudaGetLastError();
}

cudaError_t launch_mma_m8n8k4(bool acc_float, const void* a, const void* b, const void* c, void* d, int threads,
                              cudaStream_t stream) {
    if (acc_float)
        gpu::launch<&mma_m8n8k4_f32_kernel>(dim3(1), dim3(threads), 0, stream, static_cast<const __half*>(a),
                                            static_cast<const __half*>(b), static_cast<const float*>(c),
                                            static_cast<float*>(d));
    else
        gpu::launch<&mma_m8n8k4_f16_kernel>(dim3(1), dim3(threads), 0, stream, static_cast<const __half*>(a),
                                            static_cast<const __half*>(b), static_cast<const __half*>(c),
                                            static_cast<__half*>(d));
    return cudaGetLastError();
}

// Tensor cores for sm_70: the warp-level matrix API (`nvcuda::wmma`) and Volta's native
// `mma.sync.aligned.m8n8k4` as `gpu::mma_m8n8k4`.
//
// CUDA backend: the platform's <mma.h> as it is, plus `gpu::mma_m8n8k4` as inline PTX.
// Host backend: the same names, run on the CPU. Loads and stores are per lane (each lane
// touches exactly the elements it owns); `mma_sync` and `mma_m8n8k4` are warp-wide and
// meet all 32 lanes of the warp through `gpu::host::warp_rendezvous`.
//
// ---------------------------------------------------------------------------------------------
// How a warp owns the elements (both operations)
// ---------------------------------------------------------------------------------------------
// Volta's tensor cores work on quad pairs. Quad g (g = 0..7) is lanes 4g..4g+3; quad pair p
// (p = 0..3) is quads p and p+4, i.e. lanes 4p..4p+3 ("low quad") and 4p+16..4p+19 ("high
// quad"). Each quad pair computes its own 8x8 output block, independently of the others.
// For a lane l write
//     p = (l >> 2) & 3      quad pair
//     h = (l >> 4) & 1      0 in the low quad, 1 in the high quad
//     t = l & 3             position within the quad
//
// gpu::mma_m8n8k4 (one 8x8x4 product per quad pair, A row-major, B column-major):
//     A (8x4), a[r] of __half2, element e = 0..3 (e = 2r + {0: low half, 1: high half}):
//         row 4h + t, column e                       (a lane holds one row of A)
//     B (4x8), b[r] of __half2, element e = 0..3 likewise:
//         row e, column 4h + t                       (a lane holds one column of B)
//     C/D with float accumulators, c[e], e = 0..7:
//         row (l & 1) + (e & 2) + 4h, column (e & 4) + (l & 2) + (e & 1)
//     C/D with __half accumulators, c[r] of __half2, element e = 2r + {0 low, 1 high}:
//         row 4h + t, column e                       (a lane holds one row of C/D)
//   Lanes 0-3 with 16-19 form one product, 4-7 with 20-23 the next, and so on.
//
// nvcuda::wmma, shapes m16n16k16, m32n8k16, m8n32k16 (K = 16 for all). A fragment is the
// sequence of four m8n8k4 steps (k = 0-3, 4-7, 8-11, 12-15) that the quad pair runs for its
// 8x8 output block, and takes the m8n8k4 operand layout of the matching row/col variant.
// Output block of quad pair p (origin r0, c0 in the MxN result):
//     m16n16k16: r0 = 8 (p & 1), c0 = 8 (p >> 1)
//     m32n8k16:  r0 = 8 p,       c0 = 0
//     m8n32k16:  r0 = 0,         c0 = 8 p
// Fragment elements x[i] (A is MxK with (row m, col k); B is KxN with (row k, col n)):
//     matrix_a, row_major (16 halves):  x[i] = A[r0 + 4h + t][i]
//     matrix_a, col_major (16 halves):  x[4s + e] = A[r0 + 4h + e][4s + t]        (s, e = 0..3)
//     matrix_b, col_major (16 halves):  x[i] = B[i][c0 + 4h + t]
//     matrix_b, row_major (16 halves):  x[4s + e] = B[4s + t][c0 + 4h + e]        (s, e = 0..3)
//     accumulator float (8):            x[e] = C[r0 + (l & 1) + (e & 2) + 4h][c0 + (e & 4) + (l & 2) + (e & 1)]
//     accumulator __half (8):           x[e] = C[r0 + 4h + t][c0 + e]
// Accumulator elements are owned by exactly one lane. A and B elements are held twice in
// m16n16k16 (both quad pairs that share a row block of A, or a column block of B, hold it)
// and four times in the shared operand of m32n8k16 (B) and m8n32k16 (A); each quad pair
// multiplies with its own lanes' copies, so a kernel that changes a copy in one lane only
// changes the products of that lane's quad pair, as on the GPU. The memory layout of an
// accumulator load or store (`mem_row_major`/`mem_col_major`) does not change the ownership.
// Elementwise work on `x[i]` (scaling, value-dependent masks) is therefore exact; code that
// relies on a particular (row, col) of `x[i]` relies on the mapping above. The m8n8k4 register
// layout is the instruction's documented one. For wmma fragments the GPU documents no order; for A
// and the accumulators of m16n16k16 the one above (which quad pair owns which block, the order of
// x[i], element 2r in the low half of FP16 register r) is the one microbenchmarks of the V100
// report, which the simulated V100 models too (benchmarks/simulator/checks/
// tensor_core_fragment_layout.cu); B's and the other shapes' follow from the quad-pair structure.
// Code that relies on it is still best checked on a GPU.
//
// ---------------------------------------------------------------------------------------------
// Numerics (host backend)
// ---------------------------------------------------------------------------------------------
// Products of two halves are exact in float. Every output element is accumulated in float,
// starting from C (converted to float) and adding the products in increasing k, each addition
// rounded to nearest float. With __half accumulators the float sum is rounded to __half once
// per call (once per `mma_sync`, i.e. per K = 16, and once per `mma_m8n8k4`). The hardware's
// internal rounding of the k-sum may differ in the last float bit; compare with a tolerance.
#pragma once

#ifdef GPU_HOST_BACKEND
#include <gpu/host/core.h>  // before numeric.h, which takes the vector types from it
#endif
#include <gpu/numeric.h>

#ifndef GPU_HOST_BACKEND

#include <mma.h>

namespace gpu {

// D = A * B + C on every quad pair; float accumulators. Layout in the comment above.
__device__ __forceinline__ void mma_m8n8k4(float (&d)[8], const __half2 (&a)[2],
                                           const __half2 (&b)[2], const float (&c)[8]) {
    const unsigned* a_bits = reinterpret_cast<const unsigned*>(a);
    const unsigned* b_bits = reinterpret_cast<const unsigned*>(b);
    asm volatile(
        "mma.sync.aligned.m8n8k4.row.col.f32.f16.f16.f32 "
        "{%0, %1, %2, %3, %4, %5, %6, %7}, {%8, %9}, {%10, %11}, "
        "{%12, %13, %14, %15, %16, %17, %18, %19};\n"
        : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3]), "=f"(d[4]), "=f"(d[5]), "=f"(d[6]),
          "=f"(d[7])
        : "r"(a_bits[0]), "r"(a_bits[1]), "r"(b_bits[0]), "r"(b_bits[1]), "f"(c[0]), "f"(c[1]),
          "f"(c[2]), "f"(c[3]), "f"(c[4]), "f"(c[5]), "f"(c[6]), "f"(c[7]));
}

// D = A * B + C on every quad pair; __half accumulators (four __half2 per lane).
__device__ __forceinline__ void mma_m8n8k4(__half2 (&d)[4], const __half2 (&a)[2],
                                           const __half2 (&b)[2], const __half2 (&c)[4]) {
    const unsigned* a_bits = reinterpret_cast<const unsigned*>(a);
    const unsigned* b_bits = reinterpret_cast<const unsigned*>(b);
    const unsigned* c_bits = reinterpret_cast<const unsigned*>(c);
    unsigned* d_bits = reinterpret_cast<unsigned*>(d);
    asm volatile(
        "mma.sync.aligned.m8n8k4.row.col.f16.f16.f16.f16 "
        "{%0, %1, %2, %3}, {%4, %5}, {%6, %7}, {%8, %9, %10, %11};\n"
        : "=r"(d_bits[0]), "=r"(d_bits[1]), "=r"(d_bits[2]), "=r"(d_bits[3])
        : "r"(a_bits[0]), "r"(a_bits[1]), "r"(b_bits[0]), "r"(b_bits[1]), "r"(c_bits[0]),
          "r"(c_bits[1]), "r"(c_bits[2]), "r"(c_bits[3]));
}

}  // namespace gpu

#else  // GPU_HOST_BACKEND

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace gpu::host::wmma_detail {

// A misuse of the tensor-core API stops the running launch, which then raises with the message.
[[noreturn]] inline void fail(const char* message) { kernel_fault(message); }

struct element_position {
    int row;
    int col;
};

constexpr int quad_pair_of(int lane) { return (lane >> 2) & 3; }
constexpr int high_quad_of(int lane) { return (lane >> 4) & 1; }
constexpr int in_quad_of(int lane) { return lane & 3; }

template <int M, int N, int K>
struct shape {
    static_assert(K == 16 && ((M == 16 && N == 16) || (M == 32 && N == 8) || (M == 8 && N == 32)),
                  "tensor-core fragments on sm_70 are m16n16k16, m32n8k16 or m8n32k16");
    // Origin of the 8x8 output block that quad pair p computes.
    static constexpr element_position block_origin(int p) {
        if (M == 16) return {8 * (p & 1), 8 * (p >> 1)};
        if (M == 32) return {8 * p, 0};
        return {0, 8 * p};
    }
};

// Row and column of x[i] in A (M x 16), lane `lane`.
template <int M, int N, bool RowMajor>
constexpr element_position a_position(int lane, int i) {
    const element_position o = shape<M, N, 16>::block_origin(quad_pair_of(lane));
    const int h = high_quad_of(lane), t = in_quad_of(lane);
    if (RowMajor) return {o.row + 4 * h + t, i};
    return {o.row + 4 * h + (i & 3), (i & ~3) + t};
}

// Row (k) and column of x[i] in B (16 x N), lane `lane`.
template <int M, int N, bool ColMajor>
constexpr element_position b_position(int lane, int i) {
    const element_position o = shape<M, N, 16>::block_origin(quad_pair_of(lane));
    const int h = high_quad_of(lane), t = in_quad_of(lane);
    if (ColMajor) return {i, o.col + 4 * h + t};
    return {(i & ~3) + t, o.col + 4 * h + (i & 3)};
}

// Row and column of x[e] in an 8x8 accumulator block relative to its origin.
template <bool FloatAccumulator>
constexpr element_position block_accumulator_position(int lane, int e) {
    const int h = high_quad_of(lane);
    if (FloatAccumulator) return {(lane & 1) + (e & 2) + 4 * h, (e & 4) + (lane & 2) + (e & 1)};
    return {4 * h + in_quad_of(lane), e};
}

// Row and column of x[e] in C (M x N), lane `lane`.
template <int M, int N, bool FloatAccumulator>
constexpr element_position accumulator_position(int lane, int e) {
    const element_position o = shape<M, N, 16>::block_origin(quad_pair_of(lane));
    const element_position b = block_accumulator_position<FloatAccumulator>(lane, e);
    return {o.row + b.row, o.col + b.col};
}

inline float to_float(float v) { return v; }
inline float to_float(__half v) { return __half2float(v); }
template <typename T>
inline T from_float(float v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        return __float2half_rn(v);
    }
}

// Every lane of the warp must take part in a tensor-core operation.
inline void require_full_warp(void* const* lane_data, const char* operation_message) {
    for (int lane = 0; lane < 32; ++lane)
        if (lane_data[lane] == nullptr) fail(operation_message);
}

// One 8x(KSteps*4)x8 product per quad pair: d = a * b + c in float, adding in increasing k.
template <int K>
inline void block_product(float (&d)[8][8], const float (&a)[8][K], const float (&b)[K][8],
                          const float (&c)[8][8]) {
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col) {
            float sum = c[r][col];
            for (int k = 0; k < K; ++k) {
                const float product = a[r][k] * b[k][col];  // exact: 11-bit by 11-bit significands
                sum = sum + product;
            }
            d[r][col] = sum;
        }
}

inline bool pointer_misaligned(const void* p, std::size_t bytes) {
    return reinterpret_cast<std::uintptr_t>(p) % bytes != 0;
}

}  // namespace gpu::host::wmma_detail

namespace nvcuda::wmma {

// Tags only, incomplete as on the GPU so that code which would not compile there fails here too.
struct row_major;
struct col_major;
struct matrix_a;
struct matrix_b;
struct accumulator;

enum layout_t { mem_row_major, mem_col_major };

template <typename T, int Size>
struct alignas(8) fragment_storage {
    enum { num_elements = Size };
    enum { num_storage_elements = Size };
    using element_type = T;
    using storage_element_type = T;
    T x[Size];
};

template <typename Use, int M, int N, int K, typename T, typename Layout = void>
class fragment;

template <int M, int N, int K, typename Layout>
class fragment<matrix_a, M, N, K, __half, Layout> : public fragment_storage<__half, 16> {
    static_assert(sizeof(gpu::host::wmma_detail::shape<M, N, K>) > 0, "");
    static_assert(std::is_same_v<Layout, row_major> || std::is_same_v<Layout, col_major>,
                  "matrix_a fragments are row_major or col_major");
};

template <int M, int N, int K, typename Layout>
class fragment<matrix_b, M, N, K, __half, Layout> : public fragment_storage<__half, 16> {
    static_assert(sizeof(gpu::host::wmma_detail::shape<M, N, K>) > 0, "");
    static_assert(std::is_same_v<Layout, row_major> || std::is_same_v<Layout, col_major>,
                  "matrix_b fragments are row_major or col_major");
};

template <int M, int N, int K>
class fragment<accumulator, M, N, K, float, void> : public fragment_storage<float, 8> {
    static_assert(sizeof(gpu::host::wmma_detail::shape<M, N, K>) > 0, "");
};

template <int M, int N, int K>
class fragment<accumulator, M, N, K, __half, void> : public fragment_storage<__half, 8> {
    static_assert(sizeof(gpu::host::wmma_detail::shape<M, N, K>) > 0, "");
};

template <typename T>
struct fill_argument {
    using type = T;
};

// The value is converted to the element type as an ordinary assignment would.
template <typename T, int Size>
inline void fill_fragment(fragment_storage<T, Size>& f,
                          const typename fill_argument<T>::type& value) {
    for (int i = 0; i < Size; ++i) f.x[i] = value;
}

namespace detail = gpu::host::wmma_detail;

// Alignment of the pointer and of the leading dimension (a multiple of 16 bytes). The API asks
// for a 32-byte aligned pointer, but sm_70 moves fragments with vector accesses of at most 16
// bytes, so tiles at 16-byte offsets (common with padded shared-memory rows) run there and are
// accepted here; a pointer aligned to less may fault on the GPU and is refused.
template <typename T>
inline void check_matrix_address(const T* p, unsigned ldm) {
    if (detail::pointer_misaligned(p, 16))
        detail::fail("wmma load/store: matrix pointer is not 16-byte aligned");
    if ((static_cast<std::size_t>(ldm) * sizeof(T)) % 16 != 0)
        detail::fail("wmma load/store: leading dimension is not a multiple of 16 bytes");
}

template <int M, int N, int K, typename Layout>
inline void load_matrix_sync(fragment<matrix_a, M, N, K, __half, Layout>& a, const __half* p,
                             unsigned ldm) {
    check_matrix_address(p, ldm);
    constexpr bool row = std::is_same_v<Layout, row_major>;
    const int lane = static_cast<int>(gpu::host::lane_id());
    for (int i = 0; i < 16; ++i) {
        const detail::element_position e = detail::a_position<M, N, row>(lane, i);
        a.x[i] = row ? p[static_cast<std::size_t>(e.row) * ldm + e.col]
                     : p[static_cast<std::size_t>(e.col) * ldm + e.row];
    }
}

template <int M, int N, int K, typename Layout>
inline void load_matrix_sync(fragment<matrix_b, M, N, K, __half, Layout>& b, const __half* p,
                             unsigned ldm) {
    check_matrix_address(p, ldm);
    constexpr bool col = std::is_same_v<Layout, col_major>;
    const int lane = static_cast<int>(gpu::host::lane_id());
    for (int i = 0; i < 16; ++i) {
        const detail::element_position e = detail::b_position<M, N, col>(lane, i);
        b.x[i] = col ? p[static_cast<std::size_t>(e.col) * ldm + e.row]
                     : p[static_cast<std::size_t>(e.row) * ldm + e.col];
    }
}

template <int M, int N, int K, typename T>
inline void load_matrix_sync(fragment<accumulator, M, N, K, T>& c, const T* p, unsigned ldm,
                             layout_t layout) {
    check_matrix_address(p, ldm);
    const int lane = static_cast<int>(gpu::host::lane_id());
    for (int i = 0; i < 8; ++i) {
        const detail::element_position e =
            detail::accumulator_position<M, N, std::is_same_v<T, float>>(lane, i);
        c.x[i] = layout == mem_row_major ? p[static_cast<std::size_t>(e.row) * ldm + e.col]
                                         : p[static_cast<std::size_t>(e.col) * ldm + e.row];
    }
}

template <int M, int N, int K, typename T>
inline void store_matrix_sync(T* p, const fragment<accumulator, M, N, K, T>& c, unsigned ldm,
                              layout_t layout) {
    check_matrix_address(p, ldm);
    const int lane = static_cast<int>(gpu::host::lane_id());
    for (int i = 0; i < 8; ++i) {
        const detail::element_position e =
            detail::accumulator_position<M, N, std::is_same_v<T, float>>(lane, i);
        if (layout == mem_row_major)
            p[static_cast<std::size_t>(e.row) * ldm + e.col] = c.x[i];
        else
            p[static_cast<std::size_t>(e.col) * ldm + e.row] = c.x[i];
    }
}

namespace host_mma {

template <typename FD, typename FA, typename FB, typename FC>
struct operands {
    FD* d;
    const FA* a;
    const FB* b;
    const FC* c;
};

template <int M, int N, bool ARowMajor, bool BColMajor, typename TD, typename TC>
void combine(void* const* lane_data) {
    using FD = fragment<accumulator, M, N, 16, TD>;
    using FA = fragment<matrix_a, M, N, 16, __half, std::conditional_t<ARowMajor, row_major, col_major>>;
    using FB = fragment<matrix_b, M, N, 16, __half, std::conditional_t<BColMajor, col_major, row_major>>;
    using FC = fragment<accumulator, M, N, 16, TC>;
    using lane_operands = operands<FD, FA, FB, FC>;
    detail::require_full_warp(lane_data, "wmma::mma_sync needs all 32 lanes of the warp");

    // All inputs are read before any output is written: d may be the same fragment as c.
    float result[32][8];
    for (int p = 0; p < 4; ++p) {
        const detail::element_position origin = detail::shape<M, N, 16>::block_origin(p);
        float a[8][16], b[16][8], c[8][8], d[8][8];
        for (int quad = 0; quad < 2; ++quad)
            for (int t = 0; t < 4; ++t) {
                const int lane = 4 * p + 16 * quad + t;
                const auto* ops = static_cast<const lane_operands*>(lane_data[lane]);
                for (int i = 0; i < 16; ++i) {
                    const detail::element_position ea = detail::a_position<M, N, ARowMajor>(lane, i);
                    a[ea.row - origin.row][ea.col] = detail::to_float(ops->a->x[i]);
                    const detail::element_position eb = detail::b_position<M, N, BColMajor>(lane, i);
                    b[eb.row][eb.col - origin.col] = detail::to_float(ops->b->x[i]);
                }
                for (int e = 0; e < 8; ++e) {
                    const detail::element_position ec =
                        detail::block_accumulator_position<std::is_same_v<TC, float>>(lane, e);
                    c[ec.row][ec.col] = detail::to_float(ops->c->x[e]);
                }
            }
        detail::block_product<16>(d, a, b, c);
        for (int quad = 0; quad < 2; ++quad)
            for (int t = 0; t < 4; ++t) {
                const int lane = 4 * p + 16 * quad + t;
                for (int e = 0; e < 8; ++e) {
                    const detail::element_position ed =
                        detail::block_accumulator_position<std::is_same_v<TD, float>>(lane, e);
                    result[lane][e] = d[ed.row][ed.col];
                }
            }
    }
    for (int lane = 0; lane < 32; ++lane) {
        FD* d = static_cast<const lane_operands*>(lane_data[lane])->d;
        for (int e = 0; e < 8; ++e) d->x[e] = detail::from_float<TD>(result[lane][e]);
    }
}

}  // namespace host_mma

// d = a * b + c for the whole warp; every lane of the warp calls it with its own fragments.
template <int M, int N, int K, typename LayoutA, typename LayoutB, typename TD, typename TC>
inline void mma_sync(fragment<accumulator, M, N, K, TD>& d,
                     const fragment<matrix_a, M, N, K, __half, LayoutA>& a,
                     const fragment<matrix_b, M, N, K, __half, LayoutB>& b,
                     const fragment<accumulator, M, N, K, TC>& c) {
    using FD = fragment<accumulator, M, N, K, TD>;
    using FA = fragment<matrix_a, M, N, K, __half, LayoutA>;
    using FB = fragment<matrix_b, M, N, K, __half, LayoutB>;
    using FC = fragment<accumulator, M, N, K, TC>;
    host_mma::operands<FD, FA, FB, FC> mine{&d, &a, &b, &c};
    gpu::host::warp_rendezvous(
        0xffffffffu, &mine,
        &host_mma::combine<M, N, std::is_same_v<LayoutA, row_major>,
                           std::is_same_v<LayoutB, col_major>, TD, TC>);
}

}  // namespace nvcuda::wmma

namespace gpu {

namespace host::m8n8k4_detail {

template <bool FloatAccumulator>
struct operands {
    using accumulator = std::conditional_t<FloatAccumulator, float[8], __half2[4]>;
    accumulator* d;
    const __half2* a;
    const __half2* b;
    const accumulator* c;
};

inline float accumulator_element(const float (&c)[8], int e) { return c[e]; }
inline float accumulator_element(const __half2 (&c)[4], int e) {
    return __half2float((e & 1) ? __high2half(c[e >> 1]) : __low2half(c[e >> 1]));
}
inline float half2_element(const __half2* v, int e) {
    return __half2float((e & 1) ? __high2half(v[e >> 1]) : __low2half(v[e >> 1]));
}

template <bool FloatAccumulator>
void combine(void* const* lane_data) {
    using lane_operands = operands<FloatAccumulator>;
    wmma_detail::require_full_warp(lane_data, "gpu::mma_m8n8k4 needs all 32 lanes of the warp");
    float result[32][8];
    for (int p = 0; p < 4; ++p) {
        float a[8][4], b[4][8], c[8][8], d[8][8];
        for (int quad = 0; quad < 2; ++quad)
            for (int t = 0; t < 4; ++t) {
                const int lane = 4 * p + 16 * quad + t;
                const auto* ops = static_cast<const lane_operands*>(lane_data[lane]);
                for (int e = 0; e < 4; ++e) {
                    a[4 * quad + t][e] = half2_element(ops->a, e);
                    b[e][4 * quad + t] = half2_element(ops->b, e);
                }
                for (int e = 0; e < 8; ++e) {
                    const wmma_detail::element_position ec =
                        wmma_detail::block_accumulator_position<FloatAccumulator>(lane, e);
                    c[ec.row][ec.col] = accumulator_element(*ops->c, e);
                }
            }
        wmma_detail::block_product<4>(d, a, b, c);
        for (int quad = 0; quad < 2; ++quad)
            for (int t = 0; t < 4; ++t) {
                const int lane = 4 * p + 16 * quad + t;
                for (int e = 0; e < 8; ++e) {
                    const wmma_detail::element_position ed =
                        wmma_detail::block_accumulator_position<FloatAccumulator>(lane, e);
                    result[lane][e] = d[ed.row][ed.col];
                }
            }
    }
    for (int lane = 0; lane < 32; ++lane) {
        auto& d = *static_cast<const lane_operands*>(lane_data[lane])->d;
        if constexpr (FloatAccumulator) {
            for (int e = 0; e < 8; ++e) d[e] = result[lane][e];
        } else {
            for (int r = 0; r < 4; ++r)
                d[r] = __halves2half2(__float2half_rn(result[lane][2 * r]),
                                      __float2half_rn(result[lane][2 * r + 1]));
        }
    }
}

}  // namespace host::m8n8k4_detail

// D = A * B + C on every quad pair; float accumulators. Layout in the comment at the top.
inline void mma_m8n8k4(float (&d)[8], const __half2 (&a)[2], const __half2 (&b)[2],
                       const float (&c)[8]) {
    host::m8n8k4_detail::operands<true> mine{&d, a, b, &c};
    host::warp_rendezvous(0xffffffffu, &mine, &host::m8n8k4_detail::combine<true>);
}

// D = A * B + C on every quad pair; __half accumulators (four __half2 per lane).
inline void mma_m8n8k4(__half2 (&d)[4], const __half2 (&a)[2], const __half2 (&b)[2],
                       const __half2 (&c)[4]) {
    host::m8n8k4_detail::operands<false> mine{&d, a, b, &c};
    host::warp_rendezvous(0xffffffffu, &mine, &host::m8n8k4_detail::combine<false>);
}

}  // namespace gpu

#endif  // GPU_HOST_BACKEND

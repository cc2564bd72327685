// What every gated-delta-rule kernel shares: the thread layout of a 128 x 128 recurrent state over
// column quads, the element conversions, the fast exponential and reciprocal square root that keep
// FP32 subnormals, the half-warp sums in their fixed order, the delta-rule step itself and the
// launch geometry.
//
// The state of one (sequence or slot, value head) is spread over 32 column quads of 16 lanes: the
// lane l of quad c holds S[l + 16 r][4 c + m] for r = 0..7 (its key rows) and m = 0..3 (the quad's
// value columns) in FP32 registers. Dot products over the key index are a per-lane chain of 8
// fused multiply-adds followed by a fixed shuffle tree over the quad, so every sum has one order
// on every device and in every schedule.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

namespace quessel {

// Tile constants of one instance family: head sizes, value columns per quad and lanes per quad.
template <int K_, int V_, int COLUMNS_, int LANES_>
struct GdnTraits {
    static constexpr int K = K_;
    static constexpr int V = V_;
    static constexpr int kColumnsPerQuad = COLUMNS_;
    static constexpr int kLanesPerQuad = LANES_;
    static constexpr int kKeyRowsPerLane = K / LANES_;
    static constexpr int kQuads = V / COLUMNS_;
    static constexpr int kWarp = 32;
    static constexpr int kQuadsPerWarp = kWarp / LANES_;
    static constexpr unsigned kFullWarp = 0xffffffffu;
    // Blocks hold 1, 2, 4 or 8 warps (column groups).
    static constexpr int kMaxColumnGroups = 8;
    static constexpr int kMaxThreads = kWarp * kMaxColumnGroups;

    static_assert(K == 128 && V == 128, "the kernels are built for K = V = 128");
    static_assert(COLUMNS_ == 4 && LANES_ == 16, "a column quad is 16 lanes serving 4 value columns");
    static_assert(K % LANES_ == 0 && V % COLUMNS_ == 0, "quads tile the state");
    static_assert(kQuadsPerWarp == 2, "two quads per warp: the shuffle trees stay inside a half-warp");
};

using Gdn128 = GdnTraits<128, 128, 4, 16>;

// ---- thread roles ---------------------------------------------------------------------------------

template <class Traits>
struct ColumnQuad {
    int lane;           // 0..15 within the quad: key rows lane + 16 r
    int quad;           // value columns 4 quad .. 4 quad + 3
    bool has_columns;   // quad < 32 (always, under the host's geometry)
    bool writer;        // lane 0 of a quad with columns: reads v, writes the output
    bool warp_leader;   // lane 0 of the warp: reads the gate inputs

    __device__ __forceinline__ int key_row(int r) const { return lane + Traits::kLanesPerQuad * r; }
    __device__ __forceinline__ int value_column(int m) const { return Traits::kColumnsPerQuad * quad + m; }
};

template <class Traits>
__device__ __forceinline__ ColumnQuad<Traits> column_quad() {
    ColumnQuad<Traits> q;
    q.lane = static_cast<int>(threadIdx.x) % Traits::kLanesPerQuad;
    q.quad = Traits::kQuadsPerWarp * static_cast<int>(blockIdx.z * blockDim.y + threadIdx.y) +
             static_cast<int>(threadIdx.x) / Traits::kLanesPerQuad;
    q.has_columns = q.quad < Traits::kQuads;
    q.writer = q.has_columns && q.lane == 0;
    q.warp_leader = threadIdx.x == 0;
    return q;
}

// The lane's share of the state: S[key_row(r)][value_column(m)].
template <class Traits>
struct StateSlab {
    float s[Traits::kKeyRowsPerLane][Traits::kColumnsPerQuad];

    __device__ __forceinline__ void clear() {
#pragma unroll
        for (int r = 0; r < Traits::kKeyRowsPerLane; ++r)
#pragma unroll
            for (int m = 0; m < Traits::kColumnsPerQuad; ++m) s[r][m] = 0.0f;
    }
};

// ---- element conversions ------------------------------------------------------------------------

// FP16 and BF16 widen exactly (BF16 is the upper half of an FP32 word). BF16 goes through its raw
// bits, which every toolkit's headers offer for sm_70.
__device__ __forceinline__ float to_float(float x) { return x; }
__device__ __forceinline__ float to_float(__half x) { return __half2float(x); }
__device__ __forceinline__ float to_float(__nv_bfloat16 x) {
    const __nv_bfloat16_raw raw = x;
    return __uint_as_float(static_cast<unsigned>(raw.x) << 16);
}

// Narrowing stores round to nearest, ties to even. BF16 rounds on the FP32 bit pattern, so the
// result is the same on every device and build; a NaN becomes 0x7FFF.
template <class T>
__device__ __forceinline__ T from_float(float x);
template <>
__device__ __forceinline__ float from_float<float>(float x) { return x; }
template <>
__device__ __forceinline__ __half from_float<__half>(float x) { return __float2half_rn(x); }
template <>
__device__ __forceinline__ __nv_bfloat16 from_float<__nv_bfloat16>(float x) {
    const unsigned bits = __float_as_uint(x);
    const unsigned kept = bits >> 16, dropped = bits & 0xffffu;
    __nv_bfloat16_raw raw;
    if ((bits & 0x7fffffffu) > 0x7f800000u) {
        raw.x = 0x7fffu;
    } else {
        const unsigned up = (dropped > 0x8000u || (dropped == 0x8000u && (kept & 1u))) ? 1u : 0u;
        raw.x = static_cast<unsigned short>(kept + up);
    }
    return __nv_bfloat16(raw);
}

template <class T>
__device__ __forceinline__ void store_float(T* p, int64_t i, float x) { p[i] = from_float<T>(x); }

// Loaded values stay in their element type until they are used and are widened together, so that
// a warp issues all of its loads before it waits for the first.
template <class T, int N>
__device__ __forceinline__ void widen(const T (&raw)[N], float (&out)[N]) {
#pragma unroll
    for (int i = 0; i < N; ++i) out[i] = to_float(raw[i]);
}

// ---- fast exponential and reciprocal square root, subnormals kept ---------------------------------

constexpr float kLog2e = 1.44269502162933349609375f;  // 0x3FB8AA3B

// 2^y by the hardware's approximate base-2 exponential. Below 2^-126 the result is a subnormal:
// 2^(y/2) squared brings it out of the instruction's range edge, so it is never lost to zero (a
// NaN y takes the plain path).
__device__ __forceinline__ float exp2_keep_subnormal(float y) {
    if (y < -126.0f) {
        const float root = gpu::ex2_approx_nonftz(y * 0.5f);
        return root * root;
    }
    return gpu::ex2_approx_nonftz(y);
}

// e^x as 2^(x * log2 e), the product rounded to FP32 first.
__device__ __forceinline__ float fast_exp(float x) { return exp2_keep_subnormal(x * kLog2e); }

// 1/sqrt(x) by the hardware approximation; arguments below 2^-126 are scaled up by 2^24 and the
// result by 2^12.
__device__ __forceinline__ float rsqrt_keep_subnormal(float x) {
    if (x < 0x1p-126f) return gpu::rsqrt_approx_nonftz(x * 0x1p24f) * 0x1p12f;
    return gpu::rsqrt_approx_nonftz(x);
}

// ---- quad reductions ------------------------------------------------------------------------------

// Sums the COUNT values of each lane over its 16-lane quad: every lane adds the value of the lane 8,
// then 4, 2 and 1 above it, so the quad's lane 0 holds
// (((x0 + x8) + (x4 + x12)) + ((x2 + x10) + (x6 + x14))) + (((x1 + x9) + (x5 + x13)) + ((x3 + x11) + (x7 + x15))).
// The COUNT trees are independent and interleave.
template <class Traits, int COUNT>
__device__ __forceinline__ void quad_sum(float (&x)[COUNT]) {
#pragma unroll
    for (int offset = Traits::kLanesPerQuad / 2; offset > 0; offset /= 2)
#pragma unroll
        for (int i = 0; i < COUNT; ++i)
            x[i] = x[i] + __shfl_down_sync(Traits::kFullWarp, x[i], offset, Traits::kLanesPerQuad);
}

// Lane 0's value of the lane's quad.
template <class Traits>
__device__ __forceinline__ float quad_broadcast(float x) {
    return __shfl_sync(Traits::kFullWarp, x, 0, Traits::kLanesPerQuad);
}

// Lane 0's value of the warp.
template <class Traits>
__device__ __forceinline__ float warp_broadcast(float x) {
    return __shfl_sync(Traits::kFullWarp, x, 0);
}

// The lane's partial sums of S^T x over its key rows, one per column: fused multiply-adds in
// increasing key row from zero. The four columns' chains are interleaved (key row outer), so
// consecutive instructions do not wait for each other.
template <class Traits>
__device__ __forceinline__ void partial_state_dot(const StateSlab<Traits>& S, const float (&x)[Traits::kKeyRowsPerLane],
                                                  float (&partial)[Traits::kColumnsPerQuad]) {
#pragma unroll
    for (int m = 0; m < Traits::kColumnsPerQuad; ++m) partial[m] = 0.0f;
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r)
#pragma unroll
        for (int m = 0; m < Traits::kColumnsPerQuad; ++m) partial[m] = fmaf(x[r], S.s[r][m], partial[m]);
}

// ---- the delta rule -------------------------------------------------------------------------------

// One token of the gated delta rule on the lane's slab, for decay d and write strength beta known
// to every lane of the warp, with the token's key and query rows of the lane and (writer lanes) its
// value columns:
//   kS = S^T k (state before the token); u = beta (v - d kS), v - d kS as one fused multiply-add;
//   S <- fma(k, u, d S) with d S rounded; o = S^T q over the updated state.
// Returns o in the writer lane (unscaled); other lanes get partial garbage.
template <class Traits>
__device__ __forceinline__ void delta_rule_token(StateSlab<Traits>& S, const float (&k)[Traits::kKeyRowsPerLane],
                                                 const float (&q)[Traits::kKeyRowsPerLane],
                                                 const float (&v)[Traits::kColumnsPerQuad], float d, float beta,
                                                 bool writer, float (&o)[Traits::kColumnsPerQuad]) {
    constexpr int R = Traits::kKeyRowsPerLane, M = Traits::kColumnsPerQuad;
    float kS[M];
    partial_state_dot<Traits>(S, k, kS);
    quad_sum<Traits, M>(kS);
    float u[M];
#pragma unroll
    for (int m = 0; m < M; ++m) {
        u[m] = writer ? beta * fmaf(-d, kS[m], v[m]) : 0.0f;
        u[m] = quad_broadcast<Traits>(u[m]);
    }
    // All decayed entries first: the products do not wait for the update's multiply-adds.
#pragma unroll
    for (int r = 0; r < R; ++r)
#pragma unroll
        for (int m = 0; m < M; ++m) S.s[r][m] = d * S.s[r][m];
#pragma unroll
    for (int r = 0; r < R; ++r)
#pragma unroll
        for (int m = 0; m < M; ++m) S.s[r][m] = fmaf(k[r], u[m], S.s[r][m]);
    partial_state_dot<Traits>(S, q, o);
    quad_sum<Traits, M>(o);
}

// ---- state matrices in memory ----------------------------------------------------------------------

// A state element S[i][j] of one (sequence, head) lies at i * KEY_STRIDE + j * VALUE_STRIDE from
// the start of its matrix: [.., K, V] in the dense forward's layout, [.., V, K] in the packed
// forward's and the decode pool's.
template <int KEY_STRIDE, int VALUE_STRIDE>
struct StateLayout {
    static constexpr int64_t kKeyStride = KEY_STRIDE;
    static constexpr int64_t kValueStride = VALUE_STRIDE;
};

// The lane's slab from the state matrix at `matrix` (converted to FP32), or zeros without a state.
template <class Traits, class Layout, class TS>
__device__ __forceinline__ void load_slab(StateSlab<Traits>& S, const ColumnQuad<Traits>& quad, const TS* state,
                                          int64_t matrix) {
    S.clear();
    if (state == nullptr || !quad.has_columns) return;
    TS raw[Traits::kKeyRowsPerLane][Traits::kColumnsPerQuad];
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r)
#pragma unroll
        for (int m = 0; m < Traits::kColumnsPerQuad; ++m)
            raw[r][m] =
                state[matrix + quad.key_row(r) * Layout::kKeyStride + quad.value_column(m) * Layout::kValueStride];
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r) widen(raw[r], S.s[r]);
}

// The lane's slab stored to the state matrix at `matrix`, rounded to the state's type.
template <class Traits, class Layout, class TS>
__device__ __forceinline__ void store_slab(const StateSlab<Traits>& S, const ColumnQuad<Traits>& quad, TS* state,
                                           int64_t matrix) {
    if (state == nullptr || !quad.has_columns) return;
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r)
#pragma unroll
        for (int m = 0; m < Traits::kColumnsPerQuad; ++m)
            store_float(state,
                        matrix + quad.key_row(r) * Layout::kKeyStride + quad.value_column(m) * Layout::kValueStride,
                        S.s[r][m]);
}

// ---- launch geometry ------------------------------------------------------------------------------

// cg warps of one column group each; the z slices together hold exactly the 32 quads of V = 128.
inline dim3 gdn_block(int column_groups) { return dim3(32u, static_cast<unsigned>(column_groups), 1u); }
inline dim3 gdn_grid(int value_heads, int rows, int column_groups) {
    const int slices = (2 * column_groups + 31) / (2 * column_groups);
    return dim3(static_cast<unsigned>(value_heads), static_cast<unsigned>(rows), static_cast<unsigned>(slices));
}

}  // namespace quessel

// The forward recurrence kernels of the gated delta rule, dense (gdn_forward_kernel) and packed
// variable-length (gdn_forward_vlk_varlen_kernel), and their launch steps. Included by the instance
// files only; everyone else uses gdn_launch.h.
//
// One block serves one (value head, sequence, column slice) and keeps its slab of the 128 x 128
// state in registers from the first token to the last. Per token (gdn_numerics.cuh has the step):
// decay d = exp(gate) or gate itself, kS = S^T k, u = beta (v - d kS), S <- d S + k u^T,
// o = scale S^T q. The next token's inputs are loaded while the current one is computed.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "gdn_launch.h"
#include "gdn_numerics.cuh"
#include "gdn_types.cuh"

namespace quessel {

namespace forward_detail {

// What one lane reads of one token, in the tensors' element types.
template <class Traits, class TA, class TG, class TB>
struct TokenInputs {
    TA k[Traits::kKeyRowsPerLane];
    TA q[Traits::kKeyRowsPerLane];
    TA v[Traits::kColumnsPerQuad];  // writer lanes
    TG gate[1];                     // warp leader
    TB beta[1];                     // warp leader
};

// The token's rows: q and k of query/key head hq, v, gate and beta of value head h. `row` is the
// token's index in the flattened token axis (b * T + t in the dense batch).
template <class Traits, class TA, class TG, class TB>
__device__ __forceinline__ void load_token(TokenInputs<Traits, TA, TG, TB>& in, const ColumnQuad<Traits>& quad,
                                           const TA* q, const TA* k, const TA* v, const TG* gate, const TB* beta,
                                           int64_t row, int Hq, int Hv, int hq, int h) {
    const int64_t qk_row = (row * Hq + hq) * Traits::K;
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r) {
        in.k[r] = k[qk_row + quad.key_row(r)];
        in.q[r] = q[qk_row + quad.key_row(r)];
    }
    const int64_t head_row = row * Hv + h;
#pragma unroll
    for (int m = 0; m < Traits::kColumnsPerQuad; ++m)
        in.v[m] = quad.writer ? v[head_row * Traits::V + quad.value_column(m)] : from_float<TA>(0.0f);
    in.gate[0] = quad.warp_leader ? gate[head_row] : from_float<TG>(0.0f);
    in.beta[0] = quad.warp_leader ? beta[head_row] : from_float<TB>(0.0f);
}

template <bool GATE_IS_LINEAR>
__device__ __forceinline__ float decay_of(float gate) {
    return GATE_IS_LINEAR ? gate : fast_exp(gate);
}

// The recurrence over the tokens [row_begin, row_end) of one sequence, from the lane's slab S. The
// inputs of the next token are read while the current one is computed (one load site, so each
// instance carries the conversions once).
template <class Traits, bool GATE_IS_LINEAR, class TA, class TG, class TB>
__device__ __forceinline__ void run_recurrence(StateSlab<Traits>& S, const ColumnQuad<Traits>& quad, const TA* q,
                                               const TA* k, const TA* v, const TG* gate, const TB* beta, TA* output,
                                               int64_t row_begin, int64_t row_end, int Hq, int Hv, int hq, int h,
                                               float scale) {
    constexpr int R = Traits::kKeyRowsPerLane, M = Traits::kColumnsPerQuad;
    TokenInputs<Traits, TA, TG, TB> current, next = {};
    for (int64_t row = row_begin - 1; row < row_end; ++row) {
        if (row + 1 < row_end) load_token(next, quad, q, k, v, gate, beta, row + 1, Hq, Hv, hq, h);
        if (row >= row_begin) {
            float k_row[R], q_row[R], v_cols[M], gate_t[1], beta_t[1];
            widen(current.k, k_row);
            widen(current.q, q_row);
            widen(current.v, v_cols);
            widen(current.gate, gate_t);
            widen(current.beta, beta_t);
            const float d = warp_broadcast<Traits>(quad.warp_leader ? decay_of<GATE_IS_LINEAR>(gate_t[0]) : 0.0f);
            float o[M];
            delta_rule_token<Traits>(S, k_row, q_row, v_cols, d, warp_broadcast<Traits>(beta_t[0]), quad.writer, o);
            if (quad.writer) {
                const int64_t out_row = (row * Hv + h) * Traits::V;
#pragma unroll
                for (int m = 0; m < Traits::kColumnsPerQuad; ++m)
                    store_float(output, out_row + quad.value_column(m), scale * o[m]);
            }
        }
        current = next;
    }
}

}  // namespace forward_detail

// Dense batch: block (h, b, z) runs tokens b*T .. b*T + T - 1; the state is [B, Hv, K, V].
// B is not read (the sequence comes from the grid), nor is the runtime flag (the template's rules).
template <class TA, class TG, class TB, class TS, int K, int V, int COLUMNS, int LANES, bool GATE_IS_LINEAR>
__global__ void __launch_bounds__(GdnTraits<K, V, COLUMNS, LANES>::kMaxThreads)
    gdn_forward_kernel(
        const TA* __restrict__ q, const TA* __restrict__ k, const TA* __restrict__ v, const TG* __restrict__ gate,
        const TB* __restrict__ beta, const TS* __restrict__ initial_state, TA* __restrict__ output,
        float* __restrict__ final_state, int B, int T, int Hq, int Hv, float scale, bool gate_is_linear) {
    using Traits = GdnTraits<K, V, COLUMNS, LANES>;
    using Layout = StateLayout<V, 1>;
    (void)B;
    (void)gate_is_linear;
    const ColumnQuad<Traits> quad = column_quad<Traits>();
    const int h = static_cast<int>(blockIdx.x);
    const int b = static_cast<int>(blockIdx.y);
    const int hq = h / (Hv / Hq);
    const int64_t matrix = (static_cast<int64_t>(b) * Hv + h) * K * V;
    StateSlab<Traits> S;
    load_slab<Traits, Layout>(S, quad, initial_state, matrix);
    const int64_t row_begin = static_cast<int64_t>(b) * T;
    forward_detail::run_recurrence<Traits, GATE_IS_LINEAR>(S, quad, q, k, v, gate, beta, output, row_begin,
                                                           row_begin + T, Hq, Hv, hq, h, scale);
    store_slab<Traits, Layout>(S, quad, final_state, matrix);
}

// Packed batch: block (h, n, z) runs tokens cu_seqlens[n] .. cu_seqlens[n + 1] - 1 of the T
// flattened ones; the state is [N, Hv, V, K]. Both offsets are clamped to [0, T] and a range that
// ends before it starts is empty, so no offset moves an access outside the tensors.
template <class TA, class TG, class TB, class TS, int K, int V, int COLUMNS, int LANES, bool GATE_IS_LINEAR>
__global__ void __launch_bounds__(GdnTraits<K, V, COLUMNS, LANES>::kMaxThreads)
    gdn_forward_vlk_varlen_kernel(
        const TA* __restrict__ q, const TA* __restrict__ k, const TA* __restrict__ v, const TG* __restrict__ gate,
        const TB* __restrict__ beta, const TS* __restrict__ initial_state, const int* __restrict__ cu_seqlens,
        TA* __restrict__ output, float* __restrict__ final_state, int T, int Hq, int Hv, float scale,
        bool gate_is_linear) {
    using Traits = GdnTraits<K, V, COLUMNS, LANES>;
    using Layout = StateLayout<1, K>;
    (void)gate_is_linear;
    const ColumnQuad<Traits> quad = column_quad<Traits>();
    const int h = static_cast<int>(blockIdx.x);
    const int n = static_cast<int>(blockIdx.y);
    const int hq = h / (Hv / Hq);
    const int start = min(max(cu_seqlens[n], 0), T);
    const int end = min(max(cu_seqlens[n + 1], 0), T);
    const int64_t matrix = (static_cast<int64_t>(n) * Hv + h) * K * V;
    StateSlab<Traits> S;
    load_slab<Traits, Layout>(S, quad, initial_state, matrix);
    forward_detail::run_recurrence<Traits, GATE_IS_LINEAR>(S, quad, q, k, v, gate, beta, output, start, end, Hq, Hv,
                                                           hq, h, scale);
    store_slab<Traits, Layout>(S, quad, final_state, matrix);
}

namespace forward_detail {

// The instance of each family for one (state type, flag) pair.
template <class TA, class TG, class TB, class TS, bool FLAG>
struct DenseKernel {
    static constexpr auto kKernel = &gdn_forward_kernel<TA, TG, TB, TS, 128, 128, 4, 16, FLAG>;
};
template <class TA, class TG, class TB, class TS, bool FLAG>
struct VarlenKernel {
    static constexpr auto kKernel = &gdn_forward_vlk_varlen_kernel<TA, TG, TB, TS, 128, 128, 4, 16, FLAG>;
};

}  // namespace forward_detail

template <class TA, class TG, class TB>
void launch_gdn_forward_kv(const TA* q, const TA* k, const TA* v, const TG* gate, const TB* beta,
                           const void* initial_state, GdnDtype state_dtype, TA* output, float* final_state, int B,
                           int T, int Hq, int Hv, int K, int V, float scale, bool gate_is_linear, int column_groups,
                           cudaStream_t stream) {
    if (K != 128 || V != 128) refuse_launch("SM70 Quessel backend currently supports K=V=128");
    const dim3 grid = gdn_grid(Hv, B, column_groups), block = gdn_block(column_groups);
    // The six kernels of the triple: state type x flag.
    auto launch = [&](auto state_tag, auto flag_tag) {
        using TS = typename decltype(state_tag)::type;
        constexpr bool kFlag = decltype(flag_tag)::value;
        gpu::launch<forward_detail::DenseKernel<TA, TG, TB, TS, kFlag>::kKernel>(
            grid, block, 0, stream, q, k, v, gate, beta, static_cast<const TS*>(initial_state), output, final_state,
            B, T, Hq, Hv, scale, gate_is_linear);
    };
    dispatch_state_and_flag(state_dtype, gate_is_linear, launch);
}

template <class TA, class TG, class TB>
void launch_gdn_forward_vlk_varlen_kv(const TA* q, const TA* k, const TA* v, const TG* gate, const TB* beta,
                                      const void* initial_state, GdnDtype state_dtype, const int* cu_seqlens,
                                      TA* output, float* final_state, int N, int T, int Hq, int Hv, int K, int V,
                                      float scale, bool gate_is_linear, int column_groups, cudaStream_t stream) {
    if (K != 128 || V != 128) refuse_launch("SM70 Quessel backend currently supports K=V=128");
    const dim3 grid = gdn_grid(Hv, N, column_groups), block = gdn_block(column_groups);
    auto launch = [&](auto state_tag, auto flag_tag) {
        using TS = typename decltype(state_tag)::type;
        constexpr bool kFlag = decltype(flag_tag)::value;
        gpu::launch<forward_detail::VarlenKernel<TA, TG, TB, TS, kFlag>::kKernel>(
            grid, block, 0, stream, q, k, v, gate, beta, static_cast<const TS*>(initial_state), cu_seqlens, output,
            final_state, T, Hq, Hv, scale, gate_is_linear);
    };
    dispatch_state_and_flag(state_dtype, gate_is_linear, launch);
}

// The forward steps of one activation type: every gate and beta type.
template <GdnDtype ACTIVATION>
void dispatch_gdn_forward_for(const GdnForwardArgs& p, cudaStream_t stream) {
    using TA = ElementType<ACTIVATION>;
    with_element_types(p.gate_dtype, p.beta_dtype, [&](auto gate, auto beta) {
        using TG = Elem<decltype(gate)>;
        using TB = Elem<decltype(beta)>;
        launch_gdn_forward_kv<TA, TG, TB>(static_cast<const TA*>(p.q), static_cast<const TA*>(p.k),
                                          static_cast<const TA*>(p.v), static_cast<const TG*>(p.gate),
                                          static_cast<const TB*>(p.beta), p.initial_state, p.state_dtype,
                                          static_cast<TA*>(p.output), p.final_state, p.rows, p.T, p.Hq, p.Hv, p.K,
                                          p.V, p.scale, p.gate_is_linear, p.column_groups, stream);
    });
}

template <GdnDtype ACTIVATION>
void dispatch_gdn_forward_vlk_varlen_for(const GdnForwardArgs& p, cudaStream_t stream) {
    using TA = ElementType<ACTIVATION>;
    with_element_types(p.gate_dtype, p.beta_dtype, [&](auto gate, auto beta) {
        using TG = Elem<decltype(gate)>;
        using TB = Elem<decltype(beta)>;
        launch_gdn_forward_vlk_varlen_kv<TA, TG, TB>(
            static_cast<const TA*>(p.q), static_cast<const TA*>(p.k), static_cast<const TA*>(p.v),
            static_cast<const TG*>(p.gate), static_cast<const TB*>(p.beta), p.initial_state, p.state_dtype,
            p.cu_seqlens, static_cast<TA*>(p.output), p.final_state, p.rows, p.T, p.Hq, p.Hv, p.K, p.V, p.scale,
            p.gate_is_linear, p.column_groups, stream);
    });
}

}  // namespace quessel

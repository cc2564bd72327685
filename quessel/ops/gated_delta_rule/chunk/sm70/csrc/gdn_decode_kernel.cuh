// The decode kernels of the gated delta rule over a pooled state: one step per token on the slot
// state_indices[t] (gdn_decode_mixed_qkv_global_state_kernel), and the walk over the nodes of a
// draft tree, each continuing its parent's state from the pool (gdn_decode_mixed_qkv_ddtree_state_
// kernel); and their launch steps. Included by the instance files only.
//
// Both read q, k and v of a token from one packed row of mixed_qkv ([q of H heads | k of H heads |
// v of HV heads]), compute the gate and write strength from a, b, A_log and dt_bias:
//   decay = exp(-exp(A_log) softplus(a + dt_bias)),  beta = sigmoid(b),
// optionally L2-normalise q and k, and run the delta-rule step of gdn_numerics.cuh. A page of the
// pool is [HV, V, K] (key index fastest); a slot outside [0, num_slots) names no page.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "gdn_launch.h"
#include "gdn_numerics.cuh"
#include "gdn_types.cuh"

namespace quessel {

namespace decode_detail {

constexpr float kSoftplusLinearAbove = 20.0f;
constexpr float kL2Epsilon = 0.000001f;

// The pool page layout: S[i][j] of head h at page + (h V + j) K + i.
template <class Traits>
using PageLayout = StateLayout<1, Traits::K>;

// What one lane reads of one token, widened to FP32.
template <class Traits>
struct TokenInputs {
    float q[Traits::kKeyRowsPerLane];
    float k[Traits::kKeyRowsPerLane];
    float v[Traits::kColumnsPerQuad];  // writer lanes
    float a, b, A_log, dt_bias;        // warp leader
};

// The same, as loaded. A kernel issues the token's loads and its state's before it widens either,
// so that the warp waits for memory once.
template <class Traits, class TA, class TB>
struct TokenLoads {
    TA q[Traits::kKeyRowsPerLane];
    TA k[Traits::kKeyRowsPerLane];
    TA v[Traits::kColumnsPerQuad];
    TA a[1], b[1];
    float A_log;
    TB dt_bias[1];
};

// Issues the loads of token t: q and k of query/key head qh (every lane), v of value head h (writer
// lanes), the gate inputs (warp leader).
template <class Traits, class TA, class TB>
__device__ __forceinline__ void load_token(TokenLoads<Traits, TA, TB>& raw, const ColumnQuad<Traits>& quad,
                                           const TA* mixed_qkv, const TA* a, const TA* b, const float* A_log,
                                           const TB* dt_bias, int t, int H, int HV, int qh, int h,
                                           int qkv_row_stride) {
    const int64_t row = static_cast<int64_t>(t) * qkv_row_stride;
    const int64_t q_head = row + static_cast<int64_t>(qh) * Traits::K;
    const int64_t k_head = q_head + static_cast<int64_t>(H) * Traits::K;
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r) {
        raw.q[r] = mixed_qkv[q_head + quad.key_row(r)];
        raw.k[r] = mixed_qkv[k_head + quad.key_row(r)];
    }
    const int64_t v_head = row + 2 * static_cast<int64_t>(H) * Traits::K + static_cast<int64_t>(h) * Traits::V;
#pragma unroll
    for (int m = 0; m < Traits::kColumnsPerQuad; ++m)
        raw.v[m] = quad.writer ? mixed_qkv[v_head + quad.value_column(m)] : from_float<TA>(0.0f);
    const int64_t gate_index = static_cast<int64_t>(t) * HV + h;
    raw.a[0] = quad.warp_leader ? a[gate_index] : from_float<TA>(0.0f);
    raw.b[0] = quad.warp_leader ? b[gate_index] : from_float<TA>(0.0f);
    raw.A_log = quad.warp_leader ? A_log[h] : 0.0f;
    raw.dt_bias[0] = quad.warp_leader ? dt_bias[h] : from_float<TB>(0.0f);
}

template <class Traits, class TA, class TB>
__device__ __forceinline__ void widen_token(const TokenLoads<Traits, TA, TB>& raw, TokenInputs<Traits>& in) {
    widen(raw.q, in.q);
    widen(raw.k, in.k);
    widen(raw.v, in.v);
    in.a = to_float(raw.a[0]);
    in.b = to_float(raw.b[0]);
    in.A_log = raw.A_log;
    in.dt_bias = to_float(raw.dt_bias[0]);
}

// x <- x / sqrt(sum of x^2 over the quad + 1e-6) for q and k, each sum a per-lane chain of fused
// multiply-adds, then the quad's tree, then lane 0's total for every lane.
template <class Traits>
__device__ __forceinline__ void l2_normalize(TokenInputs<Traits>& in) {
    float sums[2] = {0.0f, 0.0f};
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r) {
        sums[0] = fmaf(in.q[r], in.q[r], sums[0]);
        sums[1] = fmaf(in.k[r], in.k[r], sums[1]);
    }
    quad_sum<Traits, 2>(sums);
    const float q_scale = rsqrt_keep_subnormal(quad_broadcast<Traits>(sums[0]) + kL2Epsilon);
    const float k_scale = rsqrt_keep_subnormal(quad_broadcast<Traits>(sums[1]) + kL2Epsilon);
#pragma unroll
    for (int r = 0; r < Traits::kKeyRowsPerLane; ++r) {
        in.q[r] = in.q[r] * q_scale;
        in.k[r] = in.k[r] * k_scale;
    }
}

// Decay and write strength of the token (warp leader), for every lane of the warp. The softplus is
// the identity above 20 (and for a NaN argument), log1p(e^x) up to 20 included.
template <class Traits>
__device__ __forceinline__ void gate_and_beta(const TokenInputs<Traits>& in, const ColumnQuad<Traits>& quad,
                                              float& decay, float& beta) {
    decay = 0.0f;
    beta = 0.0f;
    if (quad.warp_leader) {
        const float x = in.a + in.dt_bias;
        const float softplus = x <= kSoftplusLinearAbove ? log1pf(fast_exp(x)) : x;
        decay = fast_exp(-(fast_exp(in.A_log) * softplus));
        beta = __frcp_rn(1.0f + fast_exp(-in.b));
    }
    decay = warp_broadcast<Traits>(decay);
    beta = warp_broadcast<Traits>(beta);
}

// One decode step of token t on the lane's slab, from the token's loads: the optional
// normalisation, the gate, the delta rule, and the scaled output row written by the writer lanes.
template <class Traits, class TA, class TB>
__device__ __forceinline__ void decode_step(StateSlab<Traits>& S, const ColumnQuad<Traits>& quad,
                                            const TokenLoads<Traits, TA, TB>& raw, TA* output, int t, int HV, int h,
                                            float scale, bool l2_normalize_qk) {
    TokenInputs<Traits> in;
    widen_token(raw, in);
    if (l2_normalize_qk) l2_normalize(in);
    float decay, beta;
    gate_and_beta(in, quad, decay, beta);
    float o[Traits::kColumnsPerQuad];
    delta_rule_token<Traits>(S, in.k, in.q, in.v, decay, beta, quad.writer, o);
    if (quad.writer) {
        const int64_t out_row = (static_cast<int64_t>(t) * HV + h) * Traits::V;
#pragma unroll
        for (int m = 0; m < Traits::kColumnsPerQuad; ++m)
            store_float(output, out_row + quad.value_column(m), scale * o[m]);
    }
}

template <class Traits>
__device__ __forceinline__ int64_t page_of(int slot, int64_t slot_stride, int h) {
    return static_cast<int64_t>(slot) * slot_stride + static_cast<int64_t>(h) * Traits::V * Traits::K;
}

__device__ __forceinline__ bool valid_slot(int slot, int num_slots) { return slot >= 0 && slot < num_slots; }

// The slab of head h from `slot`, or zeros when the slot names no page.
template <class Traits, class TS>
__device__ __forceinline__ void load_slot(StateSlab<Traits>& S, const ColumnQuad<Traits>& quad, const TS* state,
                                          int slot, int num_slots, int64_t slot_stride, int h) {
    if (valid_slot(slot, num_slots)) {
        load_slab<Traits, PageLayout<Traits>>(S, quad, state, page_of<Traits>(slot, slot_stride, h));
    } else {
        S.clear();
    }
}

}  // namespace decode_detail

// Block (h, t, z): token t's step on value head h, in place on the page of slot state_indices[t];
// a token without a valid slot gets a zero output row and touches no page.
template <class TA, class TB, class TS, int K, int V, int COLUMNS, int LANES>
__global__ void __launch_bounds__(GdnTraits<K, V, COLUMNS, LANES>::kMaxThreads)
    gdn_decode_mixed_qkv_global_state_kernel(
        const TA* __restrict__ mixed_qkv, const TA* __restrict__ a, const TA* __restrict__ b,
        const float* __restrict__ A_log, const TB* __restrict__ dt_bias, TS* __restrict__ state,
        const int* __restrict__ state_indices, TA* __restrict__ output, int num_slots, int64_t slot_stride, int H,
        int HV, int qkv_row_stride, float scale, bool l2_normalize_qk) {
    using Traits = GdnTraits<K, V, COLUMNS, LANES>;
    using Layout = decode_detail::PageLayout<Traits>;
    const ColumnQuad<Traits> quad = column_quad<Traits>();
    const int h = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(blockIdx.y);
    const int qh = h / (HV / H);
    const int slot = state_indices[t];
    if (!decode_detail::valid_slot(slot, num_slots)) {
        if (quad.writer) {
            const int64_t out_row = (static_cast<int64_t>(t) * HV + h) * V;
#pragma unroll
            for (int m = 0; m < COLUMNS; ++m) store_float(output, out_row + quad.value_column(m), 0.0f);
        }
        return;
    }
    decode_detail::TokenLoads<Traits, TA, TB> token;
    decode_detail::load_token(token, quad, mixed_qkv, a, b, A_log, dt_bias, t, H, HV, qh, h, qkv_row_stride);
    const int64_t page = decode_detail::page_of<Traits>(slot, slot_stride, h);
    StateSlab<Traits> S;
    load_slab<Traits, Layout>(S, quad, state, page);
    decode_detail::decode_step(S, quad, token, output, t, HV, h, scale, l2_normalize_qk);
    store_slab<Traits, Layout>(S, quad, state, page);
}

// Block (h, n, z): the nodes j = 0, 1, .. of sequence n (token rows cu_seqlens[n] + j, at most C),
// in order. Node 0 starts from the slot of the root column num_accepted_tokens[n] - 1, node j > 0
// from the slot of its parent column parent_ids[n, j] (both clamped to [0, C - 1]), read back from
// the pool, so that a child continues from its parent's state as stored (rounded to the pool's
// type); an invalid source slot gives a zero state. Each node writes its output row and stores its
// state to its own slot state_indices[n, j] when that is valid. A sequence whose offsets leave
// [0, tokens] or hold no token is skipped whole.
template <class TA, class TB, class TS, int K, int V, int COLUMNS, int LANES>
__global__ void __launch_bounds__(GdnTraits<K, V, COLUMNS, LANES>::kMaxThreads)
    gdn_decode_mixed_qkv_ddtree_state_kernel(
        const TA* __restrict__ mixed_qkv, const TA* __restrict__ a, const TA* __restrict__ b,
        const float* __restrict__ A_log, const TB* __restrict__ dt_bias, TS* __restrict__ state,
        const int* __restrict__ state_indices, const int* __restrict__ parent_ids,
        const int* __restrict__ num_accepted_tokens, const int* __restrict__ cu_seqlens, TA* __restrict__ output, int N,
        int C, int tokens, int num_slots, int64_t slot_stride, int H, int HV, int qkv_row_stride, float scale,
        bool l2_normalize_qk) {
    using Traits = GdnTraits<K, V, COLUMNS, LANES>;
    using Layout = decode_detail::PageLayout<Traits>;
    const ColumnQuad<Traits> quad = column_quad<Traits>();
    const int h = static_cast<int>(blockIdx.x);
    const int n = static_cast<int>(blockIdx.y);
    if (n >= N) return;
    const int first = cu_seqlens[n], end = cu_seqlens[n + 1];
    // A length below 1 is tested as end <= first: end - first itself does not fit in 32 bits for
    // every pair (first >= 0, end = INT_MIN). Once the sequence is kept, 0 <= first < end <= tokens,
    // so its length and every row first + j below are in range.
    if (first < 0 || end > tokens || end <= first) return;
    if (C < 1) return;
    const int qh = h / (HV / H);
    const int64_t columns = static_cast<int64_t>(n) * C;
    const int accepted = num_accepted_tokens[n];
    const int root = accepted < 1 ? 0 : min(accepted - 1, C - 1);
    StateSlab<Traits> S;
    decode_detail::load_slot(S, quad, state, state_indices[columns + root], num_slots, slot_stride, h);
    const int nodes = min(end - first, C);
    for (int j = 0; j < nodes; ++j) {
        decode_detail::TokenLoads<Traits, TA, TB> token;
        decode_detail::load_token(token, quad, mixed_qkv, a, b, A_log, dt_bias, first + j, H, HV, qh, h,
                                  qkv_row_stride);
        if (j > 0) {
            const int parent = min(max(parent_ids[columns + j], 0), C - 1);
            decode_detail::load_slot(S, quad, state, state_indices[columns + parent], num_slots, slot_stride, h);
        }
        decode_detail::decode_step(S, quad, token, output, first + j, HV, h, scale, l2_normalize_qk);
        const int target = state_indices[columns + j];
        if (decode_detail::valid_slot(target, num_slots))
            store_slab<Traits, Layout>(S, quad, state, decode_detail::page_of<Traits>(target, slot_stride, h));
    }
}

template <class TA, class TB, class TS, int K, int V>
void launch_gdn_decode_mixed_qkv_global_state_typed(const TA* mixed_qkv, const TA* a, const TA* b, const float* A_log,
                                                    const TB* dt_bias, TS* state, const int* state_indices,
                                                    TA* output, int tokens, int num_slots, int64_t slot_stride, int H,
                                                    int HV, int qkv_row_stride, float scale, bool l2_normalize_qk,
                                                    int column_groups, cudaStream_t stream) {
    gpu::launch<&gdn_decode_mixed_qkv_global_state_kernel<TA, TB, TS, K, V, 4, 16>>(
        gdn_grid(HV, tokens, column_groups), gdn_block(column_groups), 0, stream, mixed_qkv, a, b, A_log, dt_bias,
        state, state_indices, output, num_slots, slot_stride, H, HV, qkv_row_stride, scale, l2_normalize_qk);
}

template <class TA, class TB, class TS>
void launch_gdn_decode_mixed_qkv_global_state_kv(const TA* mixed_qkv, const TA* a, const TA* b, const float* A_log,
                                                 const TB* dt_bias, TS* state, const int* state_indices, TA* output,
                                                 int tokens, int num_slots, int64_t slot_stride, int H, int HV,
                                                 int K, int V, int qkv_row_stride, float scale, bool l2_normalize_qk,
                                                 int column_groups, cudaStream_t stream) {
    if (K != 128 || V != 128) refuse_launch("SM70 Quessel decode currently supports K=V=128");
    launch_gdn_decode_mixed_qkv_global_state_typed<TA, TB, TS, 128, 128>(
        mixed_qkv, a, b, A_log, dt_bias, state, state_indices, output, tokens, num_slots, slot_stride, H, HV,
        qkv_row_stride, scale, l2_normalize_qk, column_groups, stream);
}

template <class TA, class TB, class TS>
void launch_gdn_decode_mixed_qkv_ddtree_state_kv(const TA* mixed_qkv, const TA* a, const TA* b, const float* A_log,
                                                 const TB* dt_bias, TS* state, const int* state_indices,
                                                 const int* parent_ids, const int* num_accepted_tokens,
                                                 const int* cu_seqlens, TA* output, int N, int C, int tokens,
                                                 int num_slots, int64_t slot_stride, int H, int HV, int K, int V,
                                                 int qkv_row_stride, float scale, bool l2_normalize_qk,
                                                 int column_groups, cudaStream_t stream) {
    if (K != 128 || V != 128) refuse_launch("SM70 Quessel DDTree decode currently supports K=V=128");
    gpu::launch<&gdn_decode_mixed_qkv_ddtree_state_kernel<TA, TB, TS, 128, 128, 4, 16>>(
        gdn_grid(HV, N, column_groups), gdn_block(column_groups), 0, stream, mixed_qkv, a, b, A_log, dt_bias, state,
        state_indices, parent_ids, num_accepted_tokens, cu_seqlens, output, N, C, tokens, num_slots, slot_stride, H,
        HV, qkv_row_stride, scale, l2_normalize_qk);
}

// The decode steps of one activation type: every dt_bias and state type.
template <GdnDtype ACTIVATION>
void dispatch_gdn_decode_mixed_qkv_global_state_for(const GdnDecodeArgs& p, cudaStream_t stream) {
    using TA = ElementType<ACTIVATION>;
    with_element_types(p.dt_bias_dtype, p.state_dtype, [&](auto bias, auto state) {
        using TB = Elem<decltype(bias)>;
        using TS = Elem<decltype(state)>;
        launch_gdn_decode_mixed_qkv_global_state_kv<TA, TB, TS>(
            static_cast<const TA*>(p.mixed_qkv), static_cast<const TA*>(p.a), static_cast<const TA*>(p.b), p.A_log,
            static_cast<const TB*>(p.dt_bias), static_cast<TS*>(p.state), p.state_indices,
            static_cast<TA*>(p.output), p.tokens, p.num_slots, p.slot_stride, p.H, p.HV, p.K, p.V,
            p.qkv_row_stride, p.scale, p.l2_normalize_qk, p.column_groups, stream);
    });
}

template <GdnDtype ACTIVATION>
void dispatch_gdn_decode_mixed_qkv_ddtree_state_for(const GdnDecodeArgs& p, cudaStream_t stream) {
    using TA = ElementType<ACTIVATION>;
    with_element_types(p.dt_bias_dtype, p.state_dtype, [&](auto bias, auto state) {
        using TB = Elem<decltype(bias)>;
        using TS = Elem<decltype(state)>;
        launch_gdn_decode_mixed_qkv_ddtree_state_kv<TA, TB, TS>(
            static_cast<const TA*>(p.mixed_qkv), static_cast<const TA*>(p.a), static_cast<const TA*>(p.b), p.A_log,
            static_cast<const TB*>(p.dt_bias), static_cast<TS*>(p.state), p.state_indices, p.parent_ids,
            p.num_accepted_tokens, p.cu_seqlens, static_cast<TA*>(p.output), p.N, p.C, p.tokens, p.num_slots,
            p.slot_stride, p.H, p.HV, p.K, p.V, p.qkv_row_stride, p.scale, p.l2_normalize_qk, p.column_groups,
            stream);
    });
}

}  // namespace quessel

// The instance tables of the four launch steps: each runtime element type selects a template
// argument (gdn_types.cuh), so every combination is reached and each one is one instantiation in
// instances/.
#include <gpu/cuda.h>

#include "gdn_launch.h"
#include "gdn_launchers.h"
#include "gdn_types.cuh"

namespace quessel {

namespace {

// Calls fn(TypeTag<T1>{}, TypeTag<T2>{}, TypeTag<T3>{}) for the three element types.
template <class Fn>
void with_element_types(GdnDtype first, GdnDtype second, GdnDtype third, Fn&& fn) {
    with_element_type(first, [&](auto t1) {
        with_element_type(second, [&](auto t2) { with_element_type(third, [&](auto t3) { fn(t1, t2, t3); }); });
    });
}

template <class Tag>
using Elem = typename Tag::type;

}  // namespace

void dispatch_gdn_forward(const GdnForwardArgs& p, cudaStream_t stream) {
    with_element_types(p.activation, p.gate_dtype, p.beta_dtype, [&](auto act, auto gate, auto beta) {
        using TA = Elem<decltype(act)>;
        using TG = Elem<decltype(gate)>;
        using TB = Elem<decltype(beta)>;
        launch_gdn_forward_kv<TA, TG, TB>(static_cast<const TA*>(p.q), static_cast<const TA*>(p.k),
                                          static_cast<const TA*>(p.v), static_cast<const TG*>(p.gate),
                                          static_cast<const TB*>(p.beta), p.initial_state, p.state_dtype,
                                          static_cast<TA*>(p.output), p.final_state, p.rows, p.T, p.Hq, p.Hv, p.K,
                                          p.V, p.scale, p.gate_is_linear, p.column_groups, stream);
    });
}

void dispatch_gdn_forward_vlk_varlen(const GdnForwardArgs& p, cudaStream_t stream) {
    with_element_types(p.activation, p.gate_dtype, p.beta_dtype, [&](auto act, auto gate, auto beta) {
        using TA = Elem<decltype(act)>;
        using TG = Elem<decltype(gate)>;
        using TB = Elem<decltype(beta)>;
        launch_gdn_forward_vlk_varlen_kv<TA, TG, TB>(
            static_cast<const TA*>(p.q), static_cast<const TA*>(p.k), static_cast<const TA*>(p.v),
            static_cast<const TG*>(p.gate), static_cast<const TB*>(p.beta), p.initial_state, p.state_dtype,
            p.cu_seqlens, static_cast<TA*>(p.output), p.final_state, p.rows, p.T, p.Hq, p.Hv, p.K, p.V, p.scale,
            p.gate_is_linear, p.column_groups, stream);
    });
}

void dispatch_gdn_decode_mixed_qkv_global_state(const GdnDecodeArgs& p, cudaStream_t stream) {
    with_element_types(p.activation, p.dt_bias_dtype, p.state_dtype, [&](auto act, auto bias, auto st) {
        using TA = Elem<decltype(act)>;
        using TB = Elem<decltype(bias)>;
        using TS = Elem<decltype(st)>;
        launch_gdn_decode_mixed_qkv_global_state_kv<TA, TB, TS>(
            static_cast<const TA*>(p.mixed_qkv), static_cast<const TA*>(p.a), static_cast<const TA*>(p.b), p.A_log,
            static_cast<const TB*>(p.dt_bias), static_cast<TS*>(p.state), p.state_indices,
            static_cast<TA*>(p.output), p.tokens, p.num_slots, p.slot_stride, p.H, p.HV, p.K, p.V,
            p.qkv_row_stride, p.scale, p.l2_normalize_qk, p.column_groups, stream);
    });
}

void dispatch_gdn_decode_mixed_qkv_ddtree_state(const GdnDecodeArgs& p, cudaStream_t stream) {
    with_element_types(p.activation, p.dt_bias_dtype, p.state_dtype, [&](auto act, auto bias, auto st) {
        using TA = Elem<decltype(act)>;
        using TB = Elem<decltype(bias)>;
        using TS = Elem<decltype(st)>;
        launch_gdn_decode_mixed_qkv_ddtree_state_kv<TA, TB, TS>(
            static_cast<const TA*>(p.mixed_qkv), static_cast<const TA*>(p.a), static_cast<const TA*>(p.b), p.A_log,
            static_cast<const TB*>(p.dt_bias), static_cast<TS*>(p.state), p.state_indices, p.parent_ids,
            p.num_accepted_tokens, p.cu_seqlens, static_cast<TA*>(p.output), p.N, p.C, p.tokens, p.num_slots,
            p.slot_stride, p.H, p.HV, p.K, p.V, p.qkv_row_stride, p.scale, p.l2_normalize_qk, p.column_groups,
            stream);
    });
}

}  // namespace quessel

// The first level of the instance tables: the activation type selects the part of a table that
// one instance file holds (gdn_launch.h).
#include "gdn_launch.h"

namespace quessel {

namespace {

// The signature shared by every launch step for one argument struct, so each table below holds
// plain function pointers.
template <class Args>
using Dispatch = void (*)(const Args&, cudaStream_t);

// Indexed by GdnDtype.
template <template <GdnDtype> class Row, class Args>
constexpr Dispatch<Args> kByActivation[] = {Row<GdnDtype::kHalf>::call, Row<GdnDtype::kBFloat16>::call,
                                            Row<GdnDtype::kFloat>::call};

// Each row template exposes, as `call`, the instance-file step for activation A; kByActivation
// lists the rows in GdnDtype order, so the enum values 0, 1, 2 are the array indices.
template <GdnDtype A>
struct ForwardRow {
    static constexpr Dispatch<GdnForwardArgs> call = &dispatch_gdn_forward_for<A>;
};
template <GdnDtype A>
struct VarlenRow {
    static constexpr Dispatch<GdnForwardArgs> call = &dispatch_gdn_forward_vlk_varlen_for<A>;
};
// Decode rows take GdnDecodeArgs; the dt_bias and state types are chosen later, inside the
// instance step.
template <GdnDtype A>
struct GlobalStateRow {
    static constexpr Dispatch<GdnDecodeArgs> call = &dispatch_gdn_decode_mixed_qkv_global_state_for<A>;
};
template <GdnDtype A>
struct DdtreeRow {
    static constexpr Dispatch<GdnDecodeArgs> call = &dispatch_gdn_decode_mixed_qkv_ddtree_state_for<A>;
};

}  // namespace

void dispatch_gdn_forward(const GdnForwardArgs& args, cudaStream_t stream) {
    // The enum value indexes the table directly: kBFloat16 = 1 picks ForwardRow<kBFloat16>::call,
    // which enqueues the kernel on `stream`; activation comes from gdn_dtype_of(q).
    kByActivation<ForwardRow, GdnForwardArgs>[static_cast<int>(args.activation)](args, stream);
}

void dispatch_gdn_forward_vlk_varlen(const GdnForwardArgs& args, cudaStream_t stream) {
    // Same lookup over the varlen steps; cu_seqlens travels inside args.
    kByActivation<VarlenRow, GdnForwardArgs>[static_cast<int>(args.activation)](args, stream);
}

void dispatch_gdn_decode_mixed_qkv_global_state(const GdnDecodeArgs& args, cudaStream_t stream) {
    // Here activation is mixed_qkv's type, set in decode_args.
    kByActivation<GlobalStateRow, GdnDecodeArgs>[static_cast<int>(args.activation)](args, stream);
}

void dispatch_gdn_decode_mixed_qkv_ddtree_state(const GdnDecodeArgs& args, cudaStream_t stream) {
    kByActivation<DdtreeRow, GdnDecodeArgs>[static_cast<int>(args.activation)](args, stream);
}

}  // namespace quessel

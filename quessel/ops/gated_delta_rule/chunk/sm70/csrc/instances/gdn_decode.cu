// The decode launch steps, pooled-state and draft-tree: every activation x dt_bias x state type,
// each launching its kernel; 54 kernels.
#include "../gdn_decode_kernel.cuh"

namespace quessel {

#define QUESSEL_DECODE_INSTANCES(ACTIVATION)                                                                  \
    template void dispatch_gdn_decode_mixed_qkv_global_state_for<ACTIVATION>(const GdnDecodeArgs&, cudaStream_t); \
    template void dispatch_gdn_decode_mixed_qkv_ddtree_state_for<ACTIVATION>(const GdnDecodeArgs&, cudaStream_t);

QUESSEL_DECODE_INSTANCES(GdnDtype::kHalf)
QUESSEL_DECODE_INSTANCES(GdnDtype::kBFloat16)
QUESSEL_DECODE_INSTANCES(GdnDtype::kFloat)

}  // namespace quessel

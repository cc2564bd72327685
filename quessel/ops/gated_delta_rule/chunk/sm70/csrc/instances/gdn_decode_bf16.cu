// Decode launch steps with __nv_bfloat16 activations, pooled-state and draft-tree: every dt_bias x state
// type, each launching its kernel.
#include "../gdn_decode_kernel.cuh"

namespace quessel {

QUESSEL_DECODE_INSTANCES(__nv_bfloat16, __half, __half)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, __half, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, __half, float)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, __nv_bfloat16, __half)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, __nv_bfloat16, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, __nv_bfloat16, float)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, float, __half)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, float, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(__nv_bfloat16, float, float)

}  // namespace quessel

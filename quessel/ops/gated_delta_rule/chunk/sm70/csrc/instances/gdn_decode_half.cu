// Decode launch steps with __half activations, pooled-state and draft-tree: every dt_bias x state
// type, each launching its kernel.
#include "../gdn_decode_kernel.cuh"

namespace quessel {

QUESSEL_DECODE_INSTANCES(__half, __half, __half)
QUESSEL_DECODE_INSTANCES(__half, __half, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(__half, __half, float)
QUESSEL_DECODE_INSTANCES(__half, __nv_bfloat16, __half)
QUESSEL_DECODE_INSTANCES(__half, __nv_bfloat16, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(__half, __nv_bfloat16, float)
QUESSEL_DECODE_INSTANCES(__half, float, __half)
QUESSEL_DECODE_INSTANCES(__half, float, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(__half, float, float)

}  // namespace quessel

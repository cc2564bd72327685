// Decode launch steps with float activations, pooled-state and draft-tree: every dt_bias x state
// type, each launching its kernel.
#include "../gdn_decode_kernel.cuh"

namespace quessel {

QUESSEL_DECODE_INSTANCES(float, __half, __half)
QUESSEL_DECODE_INSTANCES(float, __half, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(float, __half, float)
QUESSEL_DECODE_INSTANCES(float, __nv_bfloat16, __half)
QUESSEL_DECODE_INSTANCES(float, __nv_bfloat16, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(float, __nv_bfloat16, float)
QUESSEL_DECODE_INSTANCES(float, float, __half)
QUESSEL_DECODE_INSTANCES(float, float, __nv_bfloat16)
QUESSEL_DECODE_INSTANCES(float, float, float)

}  // namespace quessel

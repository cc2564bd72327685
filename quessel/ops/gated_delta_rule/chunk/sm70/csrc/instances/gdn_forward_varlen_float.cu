// Variable-length forward launch steps with float activations: every gate x beta type, each
// launching its six gdn_forward_vlk_varlen_kernel members (state type x gate_is_linear).
#include "../gdn_forward_kernel.cuh"

namespace quessel {

QUESSEL_VARLEN_INSTANCES(float, __half, __half)
QUESSEL_VARLEN_INSTANCES(float, __half, __nv_bfloat16)
QUESSEL_VARLEN_INSTANCES(float, __half, float)
QUESSEL_VARLEN_INSTANCES(float, __nv_bfloat16, __half)
QUESSEL_VARLEN_INSTANCES(float, __nv_bfloat16, __nv_bfloat16)
QUESSEL_VARLEN_INSTANCES(float, __nv_bfloat16, float)
QUESSEL_VARLEN_INSTANCES(float, float, __half)
QUESSEL_VARLEN_INSTANCES(float, float, __nv_bfloat16)
QUESSEL_VARLEN_INSTANCES(float, float, float)

}  // namespace quessel

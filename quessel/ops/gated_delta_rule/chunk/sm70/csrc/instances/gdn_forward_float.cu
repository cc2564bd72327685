// The forward launch steps with float activations, dense and variable-length: every gate x beta type
// (9 steps each), each launching one of its six kernels (state type x gate_is_linear); 108 kernels.
#include "../gdn_forward_kernel.cuh"

namespace quessel {

template void dispatch_gdn_forward_for<GdnDtype::kFloat>(const GdnForwardArgs&, cudaStream_t);
template void dispatch_gdn_forward_vlk_varlen_for<GdnDtype::kFloat>(const GdnForwardArgs&, cudaStream_t);

}  // namespace quessel

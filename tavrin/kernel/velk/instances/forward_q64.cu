// The dense instances with 64 queries per CTA.
#include "forward_kernel.cuh"

namespace velk {
template cudaError_t launch_velk_tavrin_d128<64, 64, false>(const AttentionOperands&, cudaStream_t);
template cudaError_t launch_velk_tavrin_d128<64, 128, false>(const AttentionOperands&, cudaStream_t);
template cudaError_t launch_velk_tavrin_d128<64, 128, true>(const AttentionOperands&, cudaStream_t);
}  // namespace velk

// Dense forward launchers for head dimension 256 with Q.K^T on CUDA cores
// (TAVRIN_DENSE_D256_WMMA_QK=0), in the 32-row and the 16-row (LOW_SMEM) tile.
#include "../dense_forward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_FORWARD_INSTANCE(256, false, false)
TAVRIN_DENSE_FORWARD_INSTANCE(256, true, false)

}  // namespace tavrin

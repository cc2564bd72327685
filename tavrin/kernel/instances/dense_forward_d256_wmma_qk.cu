// Dense forward launchers for head dimension 256 with Q.K^T on tensor cores (default), in the
// 32-row and the 16-row (LOW_SMEM) tile.
#include "../dense_forward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_FORWARD_INSTANCE(256, false, true)
TAVRIN_DENSE_FORWARD_INSTANCE(256, true, true)

}  // namespace tavrin

// Dense backward dq launcher for head dimension 32.
#include "../dense_backward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_BACKWARD_DQ_INSTANCE(32)

}  // namespace tavrin

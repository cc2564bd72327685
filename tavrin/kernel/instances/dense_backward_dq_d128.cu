// Dense backward dq launcher for head dimension 128.
#include "../dense_backward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_BACKWARD_DQ_INSTANCE(128)

}  // namespace tavrin

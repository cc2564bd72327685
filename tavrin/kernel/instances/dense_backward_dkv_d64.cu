// Dense backward dk/dv launcher for head dimension 64.
#include "../dense_backward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_BACKWARD_DKV_INSTANCE(64)

}  // namespace tavrin

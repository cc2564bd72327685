// Dense backward dk/dv launcher for head dimension 16.
#include "../dense_backward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_BACKWARD_DKV_INSTANCE(16)

}  // namespace tavrin

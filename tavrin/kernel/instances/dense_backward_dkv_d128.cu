// Dense backward dk/dv launcher for head dimension 128.
#include "../dense_backward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_BACKWARD_DKV_INSTANCE(128)

}  // namespace tavrin

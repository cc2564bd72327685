// Dense forward launcher for head dimension 64.
#include "../dense_forward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_FORWARD_INSTANCE(64, false, false)

}  // namespace tavrin

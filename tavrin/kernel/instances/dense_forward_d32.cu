// Dense forward launcher for head dimension 32.
#include "../dense_forward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_FORWARD_INSTANCE(32, false, false)

}  // namespace tavrin

// Dense forward launcher for head dimension 16.
#include "../dense_forward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_FORWARD_INSTANCE(16, false, false)

}  // namespace tavrin

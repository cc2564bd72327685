// Dense forward launcher for head dimension 128.
#include "../dense_forward_launcher.cuh"

namespace tavrin {

TAVRIN_DENSE_FORWARD_INSTANCE(128, false, false)

}  // namespace tavrin

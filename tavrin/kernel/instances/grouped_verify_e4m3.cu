// Grouped verification over E4M3 caches (one request of 8 query rows, one pass) and the three half-path combine kernels of verification.
#include "../flash_decode_grouped_launcher.cuh"

namespace tavrin {

TAVRIN_GROUPED_PARTIAL_INSTANCE(8, false, 0, false, false, false, 1, false, __half, false, false)
TAVRIN_GROUPED_COMBINE_INSTANCE(8, false, __half, false)
TAVRIN_GROUPED_COMBINE_INSTANCE(8, true, __half, false)
TAVRIN_GROUPED_COMBINE_INSTANCE(16, false, __half, false)

}  // namespace tavrin

// Grouped verification over E5M2 caches, 9 to 16 query rows, one pass: the seven page variants.
#include "../flash_decode_grouped_launcher.cuh"

namespace tavrin {

TAVRIN_GROUPED_VERIFY_E5M2_INSTANCES(16, false, false)

}  // namespace tavrin

// Grouped verification over E5M2 caches, a single query row, two passes: the seven page variants.
#include "../flash_decode_grouped_launcher.cuh"

namespace tavrin {

TAVRIN_GROUPED_VERIFY_E5M2_INSTANCES(8, true, true)

}  // namespace tavrin

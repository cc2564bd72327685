// Grouped verification over E5M2 caches, 2 to 8 query rows (or 8 per request of a batch), two passes: the seven page variants.
#include "../flash_decode_grouped_launcher.cuh"

namespace tavrin {

TAVRIN_GROUPED_VERIFY_E5M2_INSTANCES(8, true, false)

}  // namespace tavrin

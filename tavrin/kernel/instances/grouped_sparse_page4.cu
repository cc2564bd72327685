// QSA page4 decode over FP16 and E4M3 caches (one pass over a whole group, no combine).
#include "../flash_decode_grouped_launcher.cuh"

namespace tavrin {

TAVRIN_GROUPED_PARTIAL_INSTANCE(8, false, 4, false, false, false, 0, true, __half, false, false)
TAVRIN_GROUPED_PARTIAL_INSTANCE(8, false, 4, false, false, false, 1, true, __half, false, false)

}  // namespace tavrin

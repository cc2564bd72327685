// E4M3 small-query attention with FP32 partials and per-row key counts: its partial and combine kernels.
#include "../flash_decode_grouped_launcher.cuh"

namespace tavrin {

TAVRIN_GROUPED_PARTIAL_INSTANCE(8, false, 0, false, false, false, 1, false, float, true, true)
TAVRIN_GROUPED_COMBINE_INSTANCE(8, false, float, true)

}  // namespace tavrin

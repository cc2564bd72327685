// Low-shared-memory D = 256 prefill launchers: scalar scores, 32 query rows, block-table or
// contiguous addressing.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(256, 0, true, false, true, true, false, false, false)
TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(256, 0, true, true, true, true, false, false, false)

}  // namespace tavrin

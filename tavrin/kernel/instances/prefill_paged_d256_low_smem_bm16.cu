// Low-shared-memory D = 256 prefill launchers: tensor-core scores, 16 query rows, block-table or
// contiguous addressing.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(256, 0, true, false, false, false, false, false, false)
TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(256, 0, true, true, false, false, false, false, false)

}  // namespace tavrin

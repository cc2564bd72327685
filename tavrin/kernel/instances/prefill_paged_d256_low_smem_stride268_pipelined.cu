// Low-shared-memory D = 256 prefill launchers with the 268-float accumulator stride and the
// pipelined score loop.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(256, 0, true, false, false, false, true, true, false)
TAVRIN_PREFILL_PAGED_LAUNCHER_INSTANCE(256, 0, true, false, false, false, true, true, true)

}  // namespace tavrin

// Fixed page-784 D = 256 BM32 phase prefill, non-causal instances.
#include "../fused_mha_forward_paged_d256_bm32_phase.cuh"

namespace tavrin {

TAVRIN_PREFILL_D256_BM32_PHASE_INSTANCE(false, true, true)
TAVRIN_PREFILL_D256_BM32_PHASE_INSTANCE(false, true, false)
TAVRIN_PREFILL_D256_BM32_PHASE_INSTANCE(false, false, false)

}  // namespace tavrin

// Paged prefill launchers of head dimension 64 for FP16, E4M3 and E5M2 caches.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_GENERIC_INSTANCES(64)

}  // namespace tavrin

// Split-partial paged prefill kernels of the low-shared-memory D = 256 family over FP16 caches
// (tensor-core scores), launched by the split-KV prefill.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_SPLIT_PARTIAL_INSTANCES(true, false, false, 0)
TAVRIN_PREFILL_PAGED_SPLIT_PARTIAL_INSTANCES(true, true, false, 0)

}  // namespace tavrin

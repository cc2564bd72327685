// Split-KV prefill over FP16 caches, the low-shared-memory D = 256 family with tensor-core scores:
// the launchers and their split-partial kernels.
#include "../fused_mha_forward_paged_splitkv.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_SPLITKV_INSTANCES(true, false, false, 0)
TAVRIN_PREFILL_PAGED_SPLITKV_INSTANCES(true, true, false, 0)

}  // namespace tavrin

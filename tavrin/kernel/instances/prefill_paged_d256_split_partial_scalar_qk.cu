// Split-KV prefill over FP16 caches, the low-shared-memory D = 256 family with scalar scores: the
// launchers and their split-partial kernels.
#include "../fused_mha_forward_paged_splitkv.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_SPLITKV_INSTANCES(true, false, true, 0)
TAVRIN_PREFILL_PAGED_SPLITKV_INSTANCES(true, true, true, 0)

}  // namespace tavrin

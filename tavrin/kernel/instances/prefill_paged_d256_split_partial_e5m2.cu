// Split-partial paged prefill kernels over E5M2 caches (the generic D = 256 kernel), launched by
// the split-KV prefill.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_SPLIT_PARTIAL_INSTANCES(false, false, false, 2)

}  // namespace tavrin

// Split-partial paged prefill kernels over E5M2 caches (the generic D = 256 kernel), launched by
// the split-KV prefill.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, false, false, false, false, true, false, 2, false, false, false, false)
TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, false, false, false, false, true, true, 2, false, false, false, false)

}  // namespace tavrin

// Split-partial paged prefill kernels of the low-shared-memory D = 256 family over FP16 caches
// (scalar scores), launched by the split-KV prefill.
#include "../fused_mha_forward_paged_launcher.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, true, false, true, false, true, false, 0, false, false, false, false)
TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, true, false, true, false, true, true, 0, false, false, false, false)
TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, true, true, true, false, true, false, 0, false, false, false, false)
TAVRIN_PREFILL_PAGED_KERNEL_INSTANCE(256, true, true, true, false, true, true, 0, false, false, false, false)

}  // namespace tavrin

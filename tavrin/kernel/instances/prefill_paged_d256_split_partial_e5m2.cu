// Split-KV prefill over E5M2 caches (the generic D = 256 kernel): the launcher and its
// split-partial kernels.
#include "../fused_mha_forward_paged_splitkv.cuh"

namespace tavrin {

TAVRIN_PREFILL_PAGED_SPLITKV_INSTANCES(false, false, false, 2)

}  // namespace tavrin

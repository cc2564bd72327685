// XQA wide launchers: FP16 / E5M2 dual-CTA, 256-token partitions, 784-token pages.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_DUAL_P256_PAGE784(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

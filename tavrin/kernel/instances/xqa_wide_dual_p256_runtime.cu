// XQA wide launchers: FP16 / E5M2 dual-CTA, 256-token partitions, run-time pages.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_DUAL_P256_RUNTIME(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

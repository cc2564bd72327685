// XQA wide launchers: FP16 / E5M2 saw-tooth partition-256 range.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P256_S5(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

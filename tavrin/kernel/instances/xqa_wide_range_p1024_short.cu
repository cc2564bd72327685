// XQA wide launchers: FP16 / E5M2 single-sequence partition-1024 short range.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P1024_SHORT(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

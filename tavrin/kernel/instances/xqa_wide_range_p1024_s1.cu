// XQA wide launchers: FP16 / E5M2 partition-1024 long range.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P1024_S1(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

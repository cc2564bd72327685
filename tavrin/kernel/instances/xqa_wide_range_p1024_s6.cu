// XQA wide launchers: FP16 / E5M2 partition-1024 middle range.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P1024_S6(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

// XQA wide launchers: FP16 / E5M2 saw-tooth final range.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P1024_FINAL(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

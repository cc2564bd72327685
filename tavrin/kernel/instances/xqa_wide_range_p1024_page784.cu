// XQA wide launchers: FP16 / E5M2 partition-1024 ranges on 784-token pages.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P1024_PAGE784(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

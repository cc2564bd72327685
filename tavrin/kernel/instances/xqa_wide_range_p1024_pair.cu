// XQA wide launchers: E5M2 partition-1024 ranges with paired loads.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_RANGE_P1024_PAIR(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

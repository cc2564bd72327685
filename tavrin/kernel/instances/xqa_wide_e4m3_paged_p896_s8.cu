// XQA wide launchers: E4M3 page-specialised single-sequence instances (p896_s8).
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_PAGED_P896_S8(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

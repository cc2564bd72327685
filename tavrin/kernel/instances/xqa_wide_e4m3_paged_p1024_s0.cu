// XQA wide launchers: E4M3 page-specialised single-sequence instances (p1024_s0).
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_PAGED_P1024_S0(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

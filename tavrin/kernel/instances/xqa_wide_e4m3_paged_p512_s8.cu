// XQA wide launchers: E4M3 page-specialised single-sequence instances (p512_s8).
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_PAGED_P512_S8(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

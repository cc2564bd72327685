// XQA wide launchers: E4M3 merged long range on 800-token pages.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_WAVE_PAGE800(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

// XQA wide launchers: E4M3 merged long range on 1568-token pages.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_WAVE_PAGE1568(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

// XQA wide launchers: E4M3 with per-sequence partition sizes on run-time pages.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_RUNTIME_SIZES(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

// XQA wide launchers: E4M3, 128-token partitions.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_E4M3_P128(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

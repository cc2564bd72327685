// XQA wide launchers: QK-pipeline middle range, 192 threads.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_QK_PIPELINE_192(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

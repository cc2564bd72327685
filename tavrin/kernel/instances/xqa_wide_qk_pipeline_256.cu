// XQA wide launchers: QK-pipeline middle range, 256 threads.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_QK_PIPELINE_256(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

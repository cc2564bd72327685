// XQA wide launchers: FP16 / E5M2 generic family, 1024-token partitions, 6 query heads per KV head.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_GENERIC_P1024_Q6(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

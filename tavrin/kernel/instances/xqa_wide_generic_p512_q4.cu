// XQA wide launchers: FP16 / E5M2 generic family, 512-token partitions, 4 query heads per KV head.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_GENERIC_P512_Q4(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

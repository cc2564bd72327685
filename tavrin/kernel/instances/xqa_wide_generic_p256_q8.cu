// XQA wide launchers: FP16 / E5M2 generic family, 256-token partitions, 8 query heads per KV head.
#include "../flash_decode_xqa_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_WIDE_GENERIC_P256_Q8(TAVRIN_XQA_WIDE_INSTANCE)

}  // namespace tavrin

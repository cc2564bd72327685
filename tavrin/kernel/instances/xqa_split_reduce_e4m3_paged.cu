// XQA split-reduce instances of the E4M3 page-specialised launchers.
#include "../flash_decode_xqa_split_reduce_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_SPLIT_REDUCE_E4M3_PAGED(TAVRIN_XQA_SPLIT_REDUCE_INSTANCE)

}  // namespace tavrin

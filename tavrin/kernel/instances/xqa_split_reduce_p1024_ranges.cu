// XQA split-reduce instances of the partition-1024 ranges.
#include "../flash_decode_xqa_split_reduce_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_SPLIT_REDUCE_P1024_RANGES(TAVRIN_XQA_SPLIT_REDUCE_INSTANCE)

}  // namespace tavrin

// XQA split-reduce instances of 1024-token partitions and the partition-256 ranges.
#include "../flash_decode_xqa_split_reduce_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_SPLIT_REDUCE_P1024_P256_RANGES(TAVRIN_XQA_SPLIT_REDUCE_INSTANCE)

}  // namespace tavrin

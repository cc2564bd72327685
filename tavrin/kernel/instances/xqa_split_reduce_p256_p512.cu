// XQA split-reduce instances of 256- and 512-token partitions, and of the saw-tooth routes.
#include "../flash_decode_xqa_split_reduce_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_SPLIT_REDUCE_P256_P512(TAVRIN_XQA_SPLIT_REDUCE_INSTANCE)

}  // namespace tavrin

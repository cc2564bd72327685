// XQA split-reduce instances of E4M3 launchers with 896, 1664, 64, 128 and per-sequence partitions.
#include "../flash_decode_xqa_split_reduce_launcher.cuh"

namespace tavrin {

TAVRIN_XQA_SPLIT_REDUCE_E4M3_RANGES(TAVRIN_XQA_SPLIT_REDUCE_INSTANCE)

}  // namespace tavrin

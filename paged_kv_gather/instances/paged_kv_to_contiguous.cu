// The key/value pair gather, one instance per access width.
#include "../paged_to_contiguous_kernel.cuh"

namespace fennix {

FENNIX_PAGED_KV_TO_CONTIGUOUS_INSTANCE(8)
FENNIX_PAGED_KV_TO_CONTIGUOUS_INSTANCE(4)
FENNIX_PAGED_KV_TO_CONTIGUOUS_INSTANCE(2)
FENNIX_PAGED_KV_TO_CONTIGUOUS_INSTANCE(1)

}  // namespace fennix

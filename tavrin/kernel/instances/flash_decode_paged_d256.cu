// Split-K decode launchers and their reduce instances for head dimension 256.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

TAVRIN_DECODE_ENTRY_INSTANCES(256, 256)
TAVRIN_DECODE_ENTRY_INSTANCES(256, 512)
TAVRIN_DECODE_ENTRY_INSTANCES(256, 1024)

// Short-sequence E5M2 route of the grouped-query decode.
TAVRIN_DECODE_LAUNCHER_INSTANCE(256, 256, 2, -1, __half)

}  // namespace tavrin

// Split-K decode launchers and their reduce instances for head dimension 64.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

TAVRIN_DECODE_ENTRY_INSTANCES(64, 256)
TAVRIN_DECODE_ENTRY_INSTANCES(64, 512)
TAVRIN_DECODE_ENTRY_INSTANCES(64, 1024)

}  // namespace tavrin

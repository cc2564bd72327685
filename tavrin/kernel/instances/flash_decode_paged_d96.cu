// Split-K decode launchers and their reduce instances for head dimension 96.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

TAVRIN_DECODE_ENTRY_INSTANCES(96, 256)
TAVRIN_DECODE_ENTRY_INSTANCES(96, 512)
TAVRIN_DECODE_ENTRY_INSTANCES(96, 1024)

}  // namespace tavrin

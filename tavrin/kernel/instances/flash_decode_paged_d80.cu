// Split-K decode launchers and their reduce instances for head dimension 80.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

TAVRIN_DECODE_ENTRY_INSTANCES(80, 256)
TAVRIN_DECODE_ENTRY_INSTANCES(80, 512)
TAVRIN_DECODE_ENTRY_INSTANCES(80, 1024)

}  // namespace tavrin

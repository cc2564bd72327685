// Split-K decode launchers and their reduce instances for head dimension 128.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

TAVRIN_DECODE_ENTRY_INSTANCES(128, 256)
TAVRIN_DECODE_ENTRY_INSTANCES(128, 512)
TAVRIN_DECODE_ENTRY_INSTANCES(128, 1024)

}  // namespace tavrin

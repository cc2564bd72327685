// Split-K decode launchers and their reduce instances for head dimension 112.
#include "../flash_decode_paged_launcher.cuh"

namespace tavrin {

TAVRIN_DECODE_ENTRY_INSTANCES(112, 256)
TAVRIN_DECODE_ENTRY_INSTANCES(112, 512)
TAVRIN_DECODE_ENTRY_INSTANCES(112, 1024)

}  // namespace tavrin

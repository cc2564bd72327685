// TurboQuant decode launchers of head dimension 112 and partition size 256, and their reduce instance.
#include "../flash_decode_turboquant_launcher.cuh"

namespace tavrin {

TAVRIN_TURBOQUANT_INSTANCES(112, 256)

}  // namespace tavrin

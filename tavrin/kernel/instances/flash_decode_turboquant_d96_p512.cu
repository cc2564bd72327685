// TurboQuant decode launchers of head dimension 96 and partition size 512, and their reduce instance.
#include "../flash_decode_turboquant_launcher.cuh"

namespace tavrin {

TAVRIN_TURBOQUANT_INSTANCES(96, 512)

}  // namespace tavrin

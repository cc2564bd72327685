// TurboQuant decode launchers of head dimension 80 and partition size 1024, and their reduce instance.
#include "../flash_decode_turboquant_launcher.cuh"

namespace tavrin {

TAVRIN_TURBOQUANT_INSTANCES(80, 1024)

}  // namespace tavrin

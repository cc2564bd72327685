// CUTLASS on the host layer: CUTLASS's architecture tags, plus the lane and SM queries that it
// defines only for device compilers.
#pragma once

#include <gpu/host/core.h>

#include_next <cutlass/arch/arch.h>

namespace cutlass {
namespace arch {

CUTLASS_DEVICE int LaneId() { return static_cast<int>(::gpu::host::lane_id()); }
CUTLASS_DEVICE int SmId() { return 0; }

}  // namespace arch
}  // namespace cutlass

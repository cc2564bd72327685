// FP8 paged cache expansion: the E4M3 and E5M2 kernels, scaled and unit-scale.
#include "../fp8_kv_bridge_kernel.cuh"

namespace tavrin {

TAVRIN_FP8_KV_BRIDGE_INSTANCE(kFp8BridgeE4m3, false)
TAVRIN_FP8_KV_BRIDGE_INSTANCE(kFp8BridgeE4m3, true)
TAVRIN_FP8_KV_BRIDGE_INSTANCE(kFp8BridgeE5m2, false)
TAVRIN_FP8_KV_BRIDGE_INSTANCE(kFp8BridgeE5m2, true)

}  // namespace tavrin

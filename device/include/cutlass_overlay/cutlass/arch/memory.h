// CUTLASS on the host layer: its global and shared memory accesses without PTX.
//
// Stands in for CUTLASS's own cutlass/arch/memory.h (this folder comes first on the include path of
// the host build's CUTLASS translation units). The GPU's predicated vector load leaves the
// destination as it was when the predicate is false, and a predicated store writes nothing: plain
// accesses under the predicate do the same. Loads and stores by 32-bit shared-memory address have
// no meaning where shared memory is ordinary memory; no Volta path of CUTLASS takes them, and one
// that did stops its launch with a fault instead of reading a wrong address.
#pragma once

#include <cstring>

#include "cutlass/cutlass.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/platform/platform.h"

namespace cutlass {
namespace arch {

template <typename AccessType, int LoadBytes, CacheOperation::Kind cache_op = CacheOperation::Always>
struct global_load {
    static_assert(sizeof(AccessType) == LoadBytes, "an access loads its whole fragment");
    CUTLASS_DEVICE
    global_load(AccessType& D, void const* ptr, bool pred_guard) {
        if (pred_guard) std::memcpy(&D, ptr, LoadBytes);
    }
};

template <typename AccessType, int StoreBytes>
struct global_store {
    static_assert(sizeof(AccessType) == StoreBytes, "an access stores its whole fragment");
    CUTLASS_DEVICE
    global_store(AccessType const& D, void* ptr, bool pred_guard) {
        if (pred_guard) std::memcpy(ptr, &D, StoreBytes);
    }
};

template <int Bytes>
CUTLASS_DEVICE void shared_load(void*, uint32_t) {
    ::gpu::host::kernel_fault("CUTLASS shared_load by 32-bit shared address has no host form");
}

template <int Bytes>
CUTLASS_DEVICE void shared_store(uint32_t, void const*) {
    ::gpu::host::kernel_fault("CUTLASS shared_store by 32-bit shared address has no host form");
}

}  // namespace arch
}  // namespace cutlass

#include "cutlass/arch/memory_sm75.h"
#include "cutlass/arch/memory_sm80.h"

// Launcher of ostrane's kernel (the kernel's only instance).
#include <gpu/cuda.h>

#include "velk_noncausal_launch.h"
#include "velk_noncausal_sm70.cuh"

namespace ostrane {

static_assert(VelkNoncausalTraits::kSharedBytes == kVelkNoncausalSharedBytes, "launch size and kernel layout agree");

cudaError_t launch_velk_noncausal(const void* q, const void* k, const void* v, void* out, int seq_len, int heads,
                                  int batch_heads, float scale, cudaStream_t stream) {
    using T = VelkNoncausalTraits;
    // Above the 48 KB default: the opt-in is set on every call.
    const cudaError_t raised =
        cudaFuncSetAttribute(&velk_noncausal, cudaFuncAttributeMaxDynamicSharedMemorySize, kVelkNoncausalSharedBytes);
    if (raised != cudaSuccess) {
        (void)cudaGetLastError();
        return raised;
    }
    const unsigned query_tiles = static_cast<unsigned>((static_cast<int64_t>(seq_len) + T::BQ - 1) / T::BQ);
    gpu::launch<&velk_noncausal>(dim3(query_tiles, static_cast<unsigned>(batch_heads), 1), dim3(T::THREADS, 1, 1),
                                 static_cast<size_t>(kVelkNoncausalSharedBytes), stream, static_cast<const __half*>(q),
                                 static_cast<const __half*>(k), static_cast<const __half*>(v),
                                 static_cast<__half*>(out), seq_len, heads, scale);
    return cudaGetLastError();
}

}  // namespace ostrane

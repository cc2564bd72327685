// Dispatch of the paged cache gather: the access width from the caches' layout, then the instance
// of that width for one cache or a pair.
#include <cstdint>

#include "paged_to_contiguous_launch.h"

namespace fennix {

namespace {

using Launcher = cudaError_t (*)(const PagedGatherArgs&, cudaStream_t);

struct WidthRow {
    int vec;  // FP16 elements per access
    Launcher single;
    Launcher pair;
};

// Widest first; the last row reads any layout.
constexpr WidthRow kWidths[] = {
    {8, &launch_paged_to_contiguous<8>, &launch_paged_kv_to_contiguous<8>},
    {4, &launch_paged_to_contiguous<4>, &launch_paged_kv_to_contiguous<4>},
    {2, &launch_paged_to_contiguous<2>, &launch_paged_kv_to_contiguous<2>},
    {1, &launch_paged_to_contiguous<1>, &launch_paged_kv_to_contiguous<1>},
};

// Whether every access of `vec` elements to this cache starts on a multiple of its size: the data
// address, each stride and head_dim in whole accesses. (The outputs are fresh dense allocations,
// whose rows and heads start on multiples of head_dim.)
bool readable_in(const GatherSource& cache, int head_dim, int vec) {
    const auto address = reinterpret_cast<std::uintptr_t>(cache.data);
    return address % (2u * static_cast<unsigned>(vec)) == 0 && head_dim % vec == 0 && cache.stride[0] % vec == 0 &&
           cache.stride[1] % vec == 0 && cache.stride[2] % vec == 0;
}

}  // namespace

cudaError_t dispatch_paged_gather(const PagedGatherArgs& args, cudaStream_t stream) {
    for (const WidthRow& row : kWidths) {
        bool fits = true;
        for (int i = 0; i < args.num_caches; ++i) fits = fits && readable_in(args.cache[i], args.head_dim, row.vec);
        if (fits) return (args.num_caches == 2 ? row.pair : row.single)(args, stream);
    }
    return cudaErrorInvalidValue;  // not reached: every layout reads in single elements
}

}  // namespace fennix

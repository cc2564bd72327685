// The launch of reduce_rows (its one instance).
#include "reduce_rows_kernel.cuh"

namespace pomrel {

void launch_reduce_rows(const Peers& peers, const uint8_t* codes, float* output, int64_t count, int64_t base, int rank,
                        unsigned int epoch, cudaStream_t stream) {
    gpu::launch<&reduce_rows>(dim3(ReduceRowsTraits::kGrid), dim3(ReduceRowsTraits::kThreads), 0, stream, peers, codes,
                              output, count, base, rank, epoch);
}

}  // namespace pomrel

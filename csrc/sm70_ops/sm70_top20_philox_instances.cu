// The launch of the top-20 sampling kernel and its three instances (sorted with metadata, sorted
// token only, chunked token only).
#include "sm70_top20_philox_kernel.cuh"

namespace calvor {

template <bool EmitMetadata, bool ChunkedIndices>
void launch_sm70_top20_philox_kernel(const Top20PhiloxParams& p, cudaStream_t stream) {
    gpu::launch<&sm70_sample_sorted_top20_philox_kernel<EmitMetadata, ChunkedIndices>>(
        dim3(1), dim3(Top20SamplerTraits::kThreads), 0, stream, p.sampled_token_out, p.sparse_ids_out,
        p.sparse_probs_out, p.top_values, p.top_indices, p.local_indices, p.global_positions, p.local_candidate_count,
        p.chunk_size, p.vocab_size, p.total_threads, p.top_p, p.philox_args);
}

template void launch_sm70_top20_philox_kernel<true, false>(const Top20PhiloxParams&, cudaStream_t);
template void launch_sm70_top20_philox_kernel<false, false>(const Top20PhiloxParams&, cudaStream_t);
template void launch_sm70_top20_philox_kernel<false, true>(const Top20PhiloxParams&, cudaStream_t);

}  // namespace calvor

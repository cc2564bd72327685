// The library's registration: when `calvor` is loaded, the three sampling operators join the `_C`
// namespace (a fragment, so other libraries may add to it), each schema defined before its device
// implementation is registered; PyTorch checks the functions' types against the schemas.
#include <gpu/operator_library.h>
#include <torch/library.h>

#include "sm70_top20_philox_sampler.h"

TORCH_LIBRARY_FRAGMENT(_C, library) {
    library.def(
        "sm70_sample_sorted_top20_philox_out(Tensor(a!) sampled_token_out, Tensor(b!) sparse_ids_out, "
        "Tensor(c!) sparse_probs_out, Tensor top_values, Tensor top_indices, Generator? generator, int vocab_size, "
        "float top_p) -> ()");
    gpu::register_device_implementation(library, "sm70_sample_sorted_top20_philox_out",
                                        &sm70_sample_sorted_top20_philox_out);
    library.def(
        "sm70_sample_sorted_top20_philox_token_out(Tensor(a!) sampled_token_out, Tensor top_values, "
        "Tensor top_indices, Generator? generator, int vocab_size, float top_p) -> ()");
    gpu::register_device_implementation(library, "sm70_sample_sorted_top20_philox_token_out",
                                        &sm70_sample_sorted_top20_philox_token_out);
    library.def(
        "sm70_sample_chunked_top20_philox_token_out(Tensor(a!) sampled_token_out, Tensor global_values, "
        "Tensor local_indices, Tensor global_positions, Generator? generator, int vocab_size, float top_p, "
        "int chunk_size) -> ()");
    gpu::register_device_implementation(library, "sm70_sample_chunked_top20_philox_token_out",
                                        &sm70_sample_chunked_top20_philox_token_out);
}

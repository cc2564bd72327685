// The three sampling operators and their launcher. Each operator checks its arguments in a fixed
// order (the first failure raises its literal message and nothing is reserved or launched), makes
// the device of its logits current and hands the data pointers to the launcher, which reserves the
// generator's Philox offset for a full-vocabulary draw and launches the one-warp kernel
// (sm70_top20_philox_kernel.cuh). No compute-capability gate; the tensors need not share a device.
//
// Beyond the checks each operator states, vocab_size (and chunk_size) must be below 2^31: the
// kernel carries candidate ids in 32 bits, and a larger vocabulary would wrap them.

#include <ATen/ATen.h>
#include <gpu/checks.h>
#include <gpu/generator.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>

#include "sm70_top20_philox_launch.h"
#include "sm70_top20_philox_sampler.h"

namespace {

using calvor::kTop20Candidates;

// The messages of one operator, in the order its checks run.
struct CheckMessages {
    const char* not_on_device;
    const char* dtype;
    const char* shape;
    const char* contiguous;
    const char* parameters;
};

constexpr CheckMessages kSortedOutMessages{
    "sm70_sample_sorted_top20_philox_out: tensors must be CUDA",
    "sm70_sample_sorted_top20_philox_out: dtype mismatch",
    "sm70_sample_sorted_top20_philox_out: shape mismatch",
    "sm70_sample_sorted_top20_philox_out: tensors must be contiguous",
    "sm70_sample_sorted_top20_philox_out: invalid parameters",
};
constexpr CheckMessages kSortedTokenMessages{
    "sm70_sample_sorted_top20_philox_token_out: tensors must be CUDA",
    "sm70_sample_sorted_top20_philox_token_out: dtype mismatch",
    "sm70_sample_sorted_top20_philox_token_out: shape mismatch",
    "sm70_sample_sorted_top20_philox_token_out: tensors must be contiguous",
    "sm70_sample_sorted_top20_philox_token_out: invalid parameters",
};
constexpr CheckMessages kChunkedTokenMessages{
    "sm70_sample_chunked_top20_philox_token_out: tensors must be CUDA",
    "sm70_sample_chunked_top20_philox_token_out: dtype mismatch",
    "sm70_sample_chunked_top20_philox_token_out: shape mismatch",
    "sm70_sample_chunked_top20_philox_token_out: tensors must be contiguous",
    "sm70_sample_chunked_top20_philox_token_out: invalid parameters",
};

// A tensor argument of checks 1 to 4: its element type and the number of elements it must hold,
// or kCandidateRows for a two-dimensional [E, 20] tensor.
constexpr int64_t kCandidateRows = -1;

struct Operand {
    const at::Tensor* tensor;
    at::ScalarType dtype;
    int64_t elements;
};

bool has_required_shape(const Operand& operand) {
    const at::Tensor& t = *operand.tensor;
    if (operand.elements == kCandidateRows) return t.dim() == 2 && t.size(1) == kTop20Candidates;
    return t.numel() == operand.elements;
}

// Checks 1 to 4, each over all operands in order: on the device, element types, sizes, contiguity.
void check_operands(const CheckMessages& messages, std::initializer_list<Operand> operands) {
    for (const Operand& o : operands) check(gpu::is_device_tensor(*o.tensor), messages.not_on_device);
    for (const Operand& o : operands) check(o.tensor->scalar_type() == o.dtype, messages.dtype);
    for (const Operand& o : operands) check(has_required_shape(o), messages.shape);
    for (const Operand& o : operands) check(o.tensor->is_contiguous(), messages.contiguous);
}

// A NaN top_p fails both comparisons.
bool valid_sampling_parameters(int64_t vocab_size, double top_p) {
    return vocab_size >= kTop20Candidates && top_p > 0.0 && top_p <= 1.0;
}

bool fits_32_bits(int64_t value) { return value <= std::numeric_limits<int32_t>::max(); }

// Reserves the generator's Philox offset exactly as a full-vocabulary exponential draw over
// vocab_size float32 elements would, then launches the kernel on the current stream of the current
// device (the operators' guard made it the device of the logits).
template <bool EmitMetadata, bool ChunkedIndices>
void launch_sm70_sample_sorted_top20_philox(const at::Tensor& sampled_token_out, int64_t* sparse_ids_out,
                                            float* sparse_probs_out, const at::Tensor& top_values,
                                            const int64_t* top_indices, const int64_t* local_indices,
                                            const int64_t* global_positions, int64_t local_candidate_count,
                                            int32_t chunk_size, const std::optional<at::Generator>& generator,
                                            int64_t vocab_size, double top_p) {
    const cudaDeviceProp& properties = gpu::device_properties();
    const calvor::VirtualDistributionLaunch virtual_launch = calvor::virtual_distribution_launch(
        vocab_size, properties.multiProcessorCount, properties.maxThreadsPerMultiProcessor);
    // A device that fits no block of the distribution launch: refused as that launch would be, and
    // before the reservation, so the generator and the outputs are left as they were.
    if (virtual_launch.grid_blocks == 0) check_cuda_status(cudaErrorInvalidConfiguration);

    // The current device's default generator is looked up on every call.
    const at::Generator& default_generator = gpu::default_device_generator();
    gpu::DeviceGeneratorImpl* cuda_generator =
        at::get_generator_or_default<gpu::DeviceGeneratorImpl>(generator, default_generator);
    at::PhiloxCudaState philox_args;
    {
        // The lock covers the reservation only.
        std::lock_guard<std::mutex> lock(cuda_generator->mutex_);
        philox_args = gpu::philox_cuda_state(cuda_generator, virtual_launch.counter_offset);
    }

    calvor::Top20PhiloxParams params{};
    params.sampled_token_out = sampled_token_out.data_ptr<int64_t>();
    params.sparse_ids_out = sparse_ids_out;
    params.sparse_probs_out = sparse_probs_out;
    params.top_values = top_values.data_ptr<float>();
    params.top_indices = top_indices;
    params.local_indices = local_indices;
    params.global_positions = global_positions;
    params.local_candidate_count = local_candidate_count;
    params.chunk_size = chunk_size;
    params.vocab_size = vocab_size;
    params.total_threads = virtual_launch.total_threads;
    params.top_p = static_cast<float>(top_p);
    params.philox_args = philox_args;
    calvor::launch_sm70_top20_philox_kernel<EmitMetadata, ChunkedIndices>(params, gpu::current_stream());
    // The offset stays reserved when the launch fails.
    check_cuda_status(cudaGetLastError());
}

}  // namespace

void sm70_sample_sorted_top20_philox_out(at::Tensor sampled_token_out, at::Tensor sparse_ids_out,
                                         at::Tensor sparse_probs_out, at::Tensor top_values, at::Tensor top_indices,
                                         const std::optional<at::Generator>& generator, int64_t vocab_size,
                                         double top_p) {
    const CheckMessages& messages = kSortedOutMessages;
    check_operands(messages, {{&sampled_token_out, at::kLong, 1},
                              {&sparse_ids_out, at::kLong, kTop20Candidates},
                              {&sparse_probs_out, at::kFloat, kTop20Candidates},
                              {&top_values, at::kFloat, kTop20Candidates},
                              {&top_indices, at::kLong, kTop20Candidates}});
    check(valid_sampling_parameters(vocab_size, top_p), messages.parameters);
    check(fits_32_bits(vocab_size), messages.parameters);

    gpu::OptionalDeviceGuard device_guard(top_values.device());
    launch_sm70_sample_sorted_top20_philox<true, false>(
        sampled_token_out, sparse_ids_out.data_ptr<int64_t>(), sparse_probs_out.data_ptr<float>(), top_values,
        top_indices.data_ptr<int64_t>(), nullptr, nullptr, 0, 0, generator, vocab_size, top_p);
}

void sm70_sample_sorted_top20_philox_token_out(at::Tensor sampled_token_out, at::Tensor top_values,
                                               at::Tensor top_indices, const std::optional<at::Generator>& generator,
                                               int64_t vocab_size, double top_p) {
    const CheckMessages& messages = kSortedTokenMessages;
    check_operands(messages, {{&sampled_token_out, at::kLong, 1},
                              {&top_values, at::kFloat, kTop20Candidates},
                              {&top_indices, at::kLong, kTop20Candidates}});
    check(valid_sampling_parameters(vocab_size, top_p), messages.parameters);
    check(fits_32_bits(vocab_size), messages.parameters);

    gpu::OptionalDeviceGuard device_guard(top_values.device());
    launch_sm70_sample_sorted_top20_philox<false, false>(sampled_token_out, nullptr, nullptr, top_values,
                                                         top_indices.data_ptr<int64_t>(), nullptr, nullptr, 0, 0,
                                                         generator, vocab_size, top_p);
}

void sm70_sample_chunked_top20_philox_token_out(at::Tensor sampled_token_out, at::Tensor global_values,
                                                at::Tensor local_indices, at::Tensor global_positions,
                                                const std::optional<at::Generator>& generator, int64_t vocab_size,
                                                double top_p, int64_t chunk_size) {
    const CheckMessages& messages = kChunkedTokenMessages;
    check_operands(messages, {{&sampled_token_out, at::kLong, 1},
                              {&global_values, at::kFloat, kTop20Candidates},
                              {&local_indices, at::kLong, kCandidateRows},
                              {&global_positions, at::kLong, kTop20Candidates}});
    // The product in 64 bits; one that overflows cannot equal vocab_size.
    int64_t chunked_vocab_size = 0;
    const bool product_fits = !__builtin_mul_overflow(chunk_size, local_indices.size(0), &chunked_vocab_size);
    check(chunk_size > 0 && product_fits && vocab_size == chunked_vocab_size &&
              valid_sampling_parameters(vocab_size, top_p),
          messages.parameters);
    check(fits_32_bits(chunk_size) && fits_32_bits(vocab_size), messages.parameters);

    gpu::OptionalDeviceGuard device_guard(global_values.device());
    launch_sm70_sample_sorted_top20_philox<false, true>(
        sampled_token_out, nullptr, nullptr, global_values, nullptr, local_indices.data_ptr<int64_t>(),
        global_positions.data_ptr<int64_t>(), local_indices.numel(), static_cast<int32_t>(chunk_size), generator,
        vocab_size, top_p);
}

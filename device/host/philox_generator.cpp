// The host backend's stand-in for the Philox state of PyTorch's CUDA generator: a CPU generator's
// current seed is the Philox seed, and the offset is kept here, per generator (see <gpu/generator.h>).
#include <gpu/generator.h>
#include <gpu/host/generator_control.h>
#include <gpu/host/runtime_api.h>

#include <c10/util/Exception.h>
#include <c10/util/intrusive_ptr.h>

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace gpu::host {
namespace {

struct PhiloxGeneratorState {
    c10::weak_intrusive_ptr<c10::GeneratorImpl> generator;
    uint64_t seed = 0;
    uint64_t offset = 0;
    // The captured form: kernels read the seed and the base offset through pointers to these.
    bool capturing = false;
    int64_t captured_seed = 0;
    int64_t captured_offset = 0;
    uint32_t offset_intragraph = 0;

    explicit PhiloxGeneratorState(c10::GeneratorImpl* impl)
        : generator(c10::intrusive_ptr<c10::GeneratorImpl>::unsafe_reclaim_from_nonowning(impl)) {}
};

struct PhiloxRegistry {
    std::mutex mutex;
    std::unordered_map<const c10::GeneratorImpl*, std::unique_ptr<PhiloxGeneratorState>> states;
};

PhiloxRegistry& registry() {
    static PhiloxRegistry* r = new PhiloxRegistry;
    return *r;
}

// The state of `impl`, with the registry's mutex held. The weak reference keeps a destroyed
// generator's memory until its entry is dropped here, so a new generator never inherits an entry.
PhiloxGeneratorState& state_of(PhiloxRegistry& r, c10::GeneratorImpl* impl) {
    for (auto it = r.states.begin(); it != r.states.end();) {
        it = it->second->generator.expired() ? r.states.erase(it) : std::next(it);
    }
    std::unique_ptr<PhiloxGeneratorState>& state = r.states[impl];
    if (!state) state = std::make_unique<PhiloxGeneratorState>(impl);
    const uint64_t seed = impl->current_seed();
    if (state->seed != seed) {
        state->seed = seed;
        state->offset = 0;
    }
    return *state;
}

// The capture status of the current stream (the simulated device's one stream; asked directly, so
// that the query is not recorded as an entry function's stream request).
bool stream_capturing() {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    return cudaStreamIsCapturing(nullptr, &status) == cudaSuccess && status == cudaStreamCaptureStatusActive;
}

}  // namespace

uint64_t philox_offset(const at::Generator& generator) {
    PhiloxRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return state_of(r, generator.unsafeGetGeneratorImpl()).offset;
}

void set_philox_offset(const at::Generator& generator, uint64_t offset) {
    PhiloxRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    state_of(r, generator.unsafeGetGeneratorImpl()).offset = offset;
}

std::optional<PhiloxCapture> philox_capture(const at::Generator& generator) {
    PhiloxRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const PhiloxGeneratorState& state = state_of(r, generator.unsafeGetGeneratorImpl());
    if (!state.capturing) return std::nullopt;
    return PhiloxCapture{state.captured_seed, state.captured_offset, state.offset_intragraph};
}

void set_philox_capture_values(const at::Generator& generator, int64_t seed, int64_t offset) {
    PhiloxRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    PhiloxGeneratorState& state = state_of(r, generator.unsafeGetGeneratorImpl());
    state.captured_seed = seed;
    state.captured_offset = offset;
}

}  // namespace gpu::host

namespace gpu {

at::PhiloxCudaState philox_cuda_state(DeviceGeneratorImpl* generator, uint64_t increment) {
    host::PhiloxRegistry& r = host::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    host::PhiloxGeneratorState& state = host::state_of(r, generator);
    // Offsets advance in whole Philox calls of four values, as the CUDA generator's do.
    increment = (increment + 3) / 4 * 4;
    if (host::stream_capturing()) {
        // The first reservation of a capture takes the generator's state as the capture's base.
        if (!state.capturing) {
            state.capturing = true;
            state.captured_seed = static_cast<int64_t>(state.seed);
            state.captured_offset = static_cast<int64_t>(state.offset);
            state.offset_intragraph = 0;
        }
        const uint32_t offset = state.offset_intragraph;
        TORCH_CHECK(offset <= std::numeric_limits<uint32_t>::max() - increment,
                    "Increment causes overflow in the offset value.");
        state.offset_intragraph = static_cast<uint32_t>(offset + increment);
        return at::PhiloxCudaState(&state.captured_seed, &state.captured_offset, offset);
    }
    state.capturing = false;
    const uint64_t offset = state.offset;
    state.offset += increment;
    return at::PhiloxCudaState(state.seed, offset);
}

}  // namespace gpu

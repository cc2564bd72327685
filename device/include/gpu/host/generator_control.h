// Controls of the host backend's stand-in for the CUDA generator's Philox state (<gpu/generator.h>),
// for tests: the offset the layer keeps per generator, and the captured form of the state.
#pragma once

#include <ATen/core/Generator.h>

#include <cstdint>
#include <optional>

namespace gpu::host {

// The Philox offset kept for `generator` (0 for a generator not yet used, or whose seed changed).
uint64_t philox_offset(const at::Generator& generator);
void set_philox_offset(const at::Generator& generator, uint64_t offset);

// The state behind the captured form while a capture is under way for the generator: the values
// the seed and base-offset pointers point at, and the offset within the capture.
struct PhiloxCapture {
    int64_t seed;
    int64_t offset;
    uint32_t offset_intragraph;
};
std::optional<PhiloxCapture> philox_capture(const at::Generator& generator);
// Writes new values behind the captured pointers, as the replay of a graph does.
void set_philox_capture_values(const at::Generator& generator, int64_t seed, int64_t offset);

}  // namespace gpu::host

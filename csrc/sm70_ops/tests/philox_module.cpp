// Test module `_calvor_philox_test` (host builds): the sampler's Philox stream and noise functions,
// run on the CPU, for known-answer and skip-ahead tests against a reference written apart.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <vector>

#include "philox4x32_10.cuh"
#include "sm70_top20_philox_kernel.cuh"

namespace py = pybind11;

namespace {

// Unpacks a block into an array in x, y, z, w order; pybind11's STL casters then hand it to Python
// as a list of four integers.
std::array<uint32_t, 4> words(uint4 w) { return {w.x, w.y, w.z, w.w}; }

// The stream initialised for (seed, subsequence, offset), `skip` draws on.
calvor::PhiloxStream stream_after(uint64_t seed, uint64_t subsequence, uint64_t offset, uint64_t skip) {
    calvor::PhiloxStream stream = calvor::philox_stream(seed, subsequence, offset);
    // The skip is applied before any draw, so `draws` and `draw_word` given the same arguments
    // start from the same stream position, and each binding call builds its stream afresh.
    calvor::skip_draws(stream, skip);
    return stream;
}

}  // namespace

// No binding keeps state between calls: every call derives its stream from its own arguments.
PYBIND11_MODULE(_calvor_philox_test, m) {
    m.def(
        "philox4x32_10",
        [](std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key) {
            // counter[0] becomes x and key[0] the low key word, the order the docstring promises.
            return words(calvor::philox4x32_10(make_uint4(counter[0], counter[1], counter[2], counter[3]),
                                               make_uint2(key[0], key[1])));
        },
        "The block of Philox4x32-10 at a counter (x, y, z, w) under a key (low, high).");
    m.def(
        "draws",
        [](uint64_t seed, uint64_t subsequence, uint64_t offset, uint64_t skip, int count) {
            calvor::PhiloxStream stream = stream_after(seed, subsequence, offset, skip);
            std::vector<std::array<uint32_t, 4>> out;
            // Draws are consecutive, each advancing the stream; a count of zero or less returns an
            // empty list.
            for (int i = 0; i < count; ++i) out.push_back(words(calvor::draw4(stream)));
            return out;
        },
        "Four-value draws of the stream initialised for (seed, subsequence, offset), after skipping `skip` draws.");
    m.def(
        "draw_word",
        [](uint64_t seed, uint64_t subsequence, uint64_t offset, uint64_t skip, int component) {
            // The stream is built with the same helper as `draws`, so this value can be compared
            // with element `component` of the first block that `draws` returns for the same
            // arguments.
            return calvor::draw_word(stream_after(seed, subsequence, offset, skip), component);
        },
        "Word `component` of the four-value draw after skipping `skip` draws, computed alone.");
    // These three are bound directly, so their Python argument and result types are those of the
    // library functions' signatures.
    m.def("uniform", &calvor::uniform_from_word, "The uniform value of a 32-bit word.");
    m.def("exponential_noise", &calvor::exponential_noise, "The Exp(1) noise of a uniform value.");
    m.def("noise_at", &calvor::exponential_noise_at,
          "The noise of a token in the virtual launch of total_threads threads, for (seed, offset).");
}

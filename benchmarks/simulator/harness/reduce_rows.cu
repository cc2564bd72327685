// Exact row reduction: one rank's reduce_rows on one simulated device, through the module's own
// launcher. The three peers' data buffers and flag arrays lie in the device's own memory: the
// peers' inputs are already published there, and every slot of this rank's flag array already
// holds the epoch (all peer blocks have arrived at both barriers), so the kernel's time is what
// one rank spends on a row block once its peers are there: the barrier exchange, the element loop
// over its chunk (four L2-only loads, one code byte, one store per element) and the exit.
//
// The publication copy of this rank's input into its own buffer is made with cudaMemcpyAsync before
// the launch, as run makes it (the simulator does not time copies).
//
// Checks: the output bit for bit against the 15 summation trees written out on the CPU in FP32
// (subnormals kept; where an add of infinities of opposite sign makes a NaN, only NaN-ness is
// fixed), codes from 15 on giving the NaN 0x7FFFFFFF; and the signals this rank stored into each
// peer's flag array: the epoch in its entry and exit slot of every block, nothing elsewhere.
//
// Arguments: n (elements of the row block this rank reduces), rank (0 to 3).
#include "harness.h"
#include "reduce_rows_launch.h"

namespace {

constexpr unsigned int kEpoch = 7;

float tree(int code, float a, float b, float c, float d) {
    switch (code) {
        case 0: return a + (b + (c + d));
        case 1: return a + ((b + c) + d);
        case 2: return a + ((b + d) + c);
        case 3: return (a + b) + (c + d);
        case 4: return (a + c) + (b + d);
        case 5: return (a + d) + (b + c);
        case 6: return (a + (b + c)) + d;
        case 7: return ((a + b) + c) + d;
        case 8: return ((a + c) + b) + d;
        case 9: return (a + (b + d)) + c;
        case 10: return ((a + b) + d) + c;
        case 11: return ((a + d) + b) + c;
        case 12: return (a + (c + d)) + b;
        case 13: return ((a + c) + d) + b;
        case 14: return ((a + d) + c) + b;
    }
    uint32_t bits = 0x7FFFFFFFu;
    float nan;
    std::memcpy(&nan, &bits, sizeof nan);
    return nan;
}

uint32_t bits_of(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Values of mixed sign over 2^-30 .. 2^30, with about 5 % subnormals and 1 % infinities.
std::vector<float> random_values(harness::Random& random, size_t count) {
    std::vector<float> values(count);
    for (float& v : values) {
        const double sign = random.below(2) ? 1.0 : -1.0;
        const double pick = random.uniform(0.0, 1.0);
        if (pick < 0.05) {
            const uint32_t bits = static_cast<uint32_t>(1 + random.below((1 << 23) - 1));
            std::memcpy(&v, &bits, sizeof v);
            v = static_cast<float>(sign) * v;
        } else if (pick < 0.06) {
            v = static_cast<float>(sign * INFINITY);
        } else {
            v = static_cast<float>(sign * random.uniform(0.5, 1.5) * std::ldexp(1.0, static_cast<int>(random.below(61)) - 30));
        }
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int64_t n = args.integer("n", 1 << 20);
    const int rank = static_cast<int>(args.integer("rank", 1));
    if (n < 0 || rank < 0 || rank >= pomrel::kRanks) {
        std::printf("harness: n must be >= 0 and rank in 0..3\n");
        return 1;
    }
    const size_t values_per_rank = static_cast<size_t>(4 * n);

    harness::Random random(1234);
    std::vector<std::vector<float>> inputs(pomrel::kRanks);
    for (auto& input : inputs) input = random_values(random, values_per_rank);
    std::vector<uint8_t> codes(static_cast<size_t>(n));
    for (auto& code : codes) code = static_cast<uint8_t>(random.below(8) == 0 ? 15 + random.below(241) : random.below(15));

    pomrel::Peers peers{};
    std::vector<unsigned int> own_flags(pomrel::kFlagWords, kEpoch), zero_flags(pomrel::kFlagWords, 0u);
    for (int q = 0; q < pomrel::kRanks; ++q) {
        // This rank's own buffer is filled by the publication copy below; the peers' hold their inputs.
        peers.data[q] = static_cast<float*>(q == rank ? harness::device_filled(values_per_rank * 4, 0xff)
                                                      : harness::to_device(inputs[q]));
        peers.flags[q] = static_cast<unsigned int*>(harness::to_device(q == rank ? own_flags : zero_flags));
    }
    void* d_input = harness::to_device(inputs[rank]);
    void* d_codes = harness::to_device(codes);
    void* d_output = harness::device_filled(static_cast<size_t>(n) * 4, 0xff);
    harness::check_cuda(cudaMemcpyAsync(peers.data[rank], d_input, values_per_rank * 4, cudaMemcpyDeviceToDevice, 0),
                        "publication copy");
    harness::finish("publication copy");

    pomrel::launch_reduce_rows(peers, static_cast<const uint8_t*>(d_codes), static_cast<float*>(d_output), n,
                               static_cast<int64_t>(rank) * n, rank, kEpoch, /*stream=*/0);
    harness::finish("reduce_rows");

    std::printf("harness: rank %d reduces %lld elements (grid %d x %d threads)\n", rank, static_cast<long long>(n),
                pomrel::GRID, pomrel::kThreads);
    // Per element: the four ranks' values, its code and the output; plus the flag words.
    harness::report_work(21.0 * static_cast<double>(n) + 2.0 * 4 * pomrel::kFlagWords, 0.0);

    const std::vector<float> output = harness::to_host<float>(d_output, static_cast<size_t>(n));
    std::vector<uint32_t> got(static_cast<size_t>(n)), expected(static_cast<size_t>(n));
    size_t nan_tolerant = 0;
    for (int64_t i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>(rank * n + i);
        const float value = tree(codes[i], inputs[0][at], inputs[1][at], inputs[2][at], inputs[3][at]);
        got[i] = bits_of(output[i]);
        expected[i] = bits_of(value);
        // A NaN an add makes (infinities of opposite sign) is the device's own NaN.
        if (codes[i] < 15 && std::isnan(value) && std::isnan(output[i])) got[i] = expected[i], ++nan_tolerant;
    }
    if (nan_tolerant) std::printf("harness: %zu NaNs of adds taken as matching\n", nan_tolerant);
    const bool output_ok = harness::compare_exact("output", got, expected);

    bool flags_ok = true;
    for (int q = 0; q < pomrel::kRanks; ++q) {
        const std::vector<unsigned int> words = harness::to_host<unsigned int>(peers.flags[q], pomrel::kFlagWords);
        std::vector<unsigned int> want = q == rank ? own_flags : zero_flags;
        if (q != rank) {
            for (int slot = rank; slot < pomrel::kFlagWords; slot += pomrel::kRanks) want[slot] = kEpoch;
        }
        const std::string name = "flags_of_rank_" + std::to_string(q);
        flags_ok = harness::compare_exact(name.c_str(), words, want) && flags_ok;
    }
    return harness::conclude(output_ok && flags_ok);
}

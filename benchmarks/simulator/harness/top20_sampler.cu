// Top-20 Philox sampling: one launch of the one-warp sampling kernel (the instance CASE_INSTANCE:
// 0 the sorted operator with metadata, 1 sorted token only, 2 chunked token only) for one token of
// a V100's virtual full-vocabulary draw over `vocab` tokens; the figure is the launch's latency.
//
// The vocabulary's logits: 20 candidates drawn from N(0, 1.5) at random ids (the largest id and
// one in the last draw of its virtual thread among them when the vocabulary is larger than four
// times the virtual launch), every other token 30 to 40 below, so that the candidates carry all
// but a negligible part of the probability. Chunked: the vocabulary in `chunks` chunks, each with a
// row of 20 local candidate indices that holds its candidates among others.
//
// The reference is full-vocabulary sampling in FP64 from the same generator state: softmax over
// every token, top-p cut on the running sum before each token in rank order, renormalisation,
// division by the Exp(1) noise of every token (from its own Philox4x32-10, written apart from the
// kernel's, at the token's place in the virtual launch), arg-max. The token must be the same; with
// metadata the ids in rank order too, and the probabilities within FP32 rounding (the GPU's
// approximate exp2 and log2 are within a few ulp).
//
// Arguments: vocab, top_p_per_mille, chunks (CASE_INSTANCE 2), seed, offset.
#include "harness.h"
#include "sm70_top20_philox_launch.h"

#include <cfloat>
#include <numeric>

#ifndef CASE_INSTANCE
#define CASE_INSTANCE 0
#endif
static_assert(CASE_INSTANCE >= 0 && CASE_INSTANCE <= 2, "0 sorted with metadata, 1 sorted token, 2 chunked");

namespace {

constexpr int kCandidates = calvor::kTop20Candidates;

uint32_t philox_word(uint64_t seed, uint64_t subsequence, uint64_t word) {
    uint64_t x[4] = {(word / 4) & 0xFFFFFFFFu, (word / 4) >> 32, subsequence & 0xFFFFFFFFu, subsequence >> 32};
    uint64_t k0 = seed & 0xFFFFFFFFu, k1 = seed >> 32;
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k0 = (k0 + 0x9E3779B9u) & 0xFFFFFFFFu;
            k1 = (k1 + 0xBB67AE85u) & 0xFFFFFFFFu;
        }
        const uint64_t p0 = 0xD2511F53u * x[0], p1 = 0xCD9E8D57u * x[2];
        const uint64_t y[4] = {(p1 >> 32) ^ x[1] ^ k0, p1 & 0xFFFFFFFFu, (p0 >> 32) ^ x[3] ^ k1, p0 & 0xFFFFFFFFu};
        std::copy(y, y + 4, x);
    }
    return static_cast<uint32_t>(x[word % 4]);
}

// The Exp(1) noise PyTorch's element-wise draw of `total_threads` threads gives token t.
double reference_noise(uint64_t seed, uint64_t offset, int64_t t, int64_t total_threads) {
    const int64_t stride = 4 * total_threads, draw = t / stride, rest = t % stride;
    const uint32_t n = philox_word(seed, static_cast<uint64_t>(rest % total_threads),
                                   offset + 4 * static_cast<uint64_t>(draw) + static_cast<uint64_t>(rest / total_threads));
    const float u = static_cast<float>(static_cast<double>(static_cast<float>(n)) * 0x1p-32 + 0x1p-33);
    return u >= 1.0f - 0x1p-24f ? 0x1p-24 : -std::log(static_cast<double>(u));
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int64_t vocab = args.integer("vocab", 128256);
    const double top_p = args.integer("top_p_per_mille", 900) / 1000.0;
    const int64_t chunks = args.integer("chunks", 8);
    const uint64_t seed = static_cast<uint64_t>(args.integer("seed", 20240601));
    const uint64_t offset = static_cast<uint64_t>(args.integer("offset", 1204));
    const calvor::VirtualDistributionLaunch launch = calvor::virtual_distribution_launch(vocab, 80, 2048);

    harness::Random random(2718);
    std::vector<double> logits(static_cast<size_t>(vocab));
    for (double& v : logits) v = static_cast<float>(random.uniform(-40.0, -30.0));
    std::vector<int64_t> ids;
    ids.push_back(vocab - 1);
    if (vocab > 4 * launch.total_threads) ids.push_back(4 * launch.total_threads + random.below(vocab - 4 * launch.total_threads - 1));
    while (static_cast<int>(ids.size()) < kCandidates) {
        const int64_t id = random.below(vocab);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::shuffle(ids.begin(), ids.end(), random.engine());
    std::normal_distribution<double> normal(0.0, 1.5);
    std::vector<float> values(kCandidates);
    for (int n = 0; n < kCandidates; ++n) {
        values[n] = static_cast<float>(normal(random.engine()));
        logits[static_cast<size_t>(ids[n])] = values[n];
    }

    // Chunked: row e of local_indices holds chunk e's candidates at random slots among other tokens.
    const int64_t chunk_size = vocab / chunks;
    std::vector<int64_t> local_indices, positions(kCandidates);
    if (CASE_INSTANCE == 2) {
        if (chunk_size * chunks != vocab) {
            std::printf("harness: vocab %lld is not %lld chunks\n", static_cast<long long>(vocab), static_cast<long long>(chunks));
            return 1;
        }
        local_indices.resize(static_cast<size_t>(chunks * kCandidates));
        std::vector<int> used(static_cast<size_t>(chunks), 0);
        for (int64_t& local : local_indices) local = random.below(chunk_size);
        for (int n = 0; n < kCandidates; ++n) {
            const int64_t chunk = ids[n] / chunk_size;
            const int64_t position = chunk * kCandidates + used[static_cast<size_t>(chunk)]++;
            local_indices[static_cast<size_t>(position)] = ids[n] % chunk_size;
            positions[n] = position;
        }
    }

    // The reference: full-vocabulary sampling from (seed, offset).
    std::vector<int64_t> order(static_cast<size_t>(vocab));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return logits[a] > logits[b]; });
    const double max_logit = logits[static_cast<size_t>(order[0])];
    double sum = 0.0;
    for (double v : logits) sum += std::exp(v - max_logit);
    double before = 0.0, kept_sum = 0.0;
    std::vector<double> kept(static_cast<size_t>(vocab));
    for (size_t i = 0; i < order.size(); ++i) {
        const double p = std::exp(logits[static_cast<size_t>(order[i])] - max_logit) / sum;
        kept[i] = i == 0 || before < top_p ? p : 0.0;
        before += p;
        kept_sum += kept[i];
    }
    int64_t expected_token = order[0];
    double best = -1.0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (kept[i] == 0.0) continue;
        const double ratio = kept[i] / kept_sum / reference_noise(seed, offset, order[i], launch.total_threads);
        if (ratio > best) {
            best = ratio;
            expected_token = order[i];
        }
    }

    void* d_token = harness::device_filled(sizeof(int64_t), 0xff);
    void* d_ids = harness::device_filled(kCandidates * sizeof(int64_t), 0xff);
    void* d_probs = harness::device_filled(kCandidates * sizeof(float), 0xff);
    void* d_values = harness::to_device(values);
    void* d_top_indices = harness::to_device(ids);
    void* d_local = CASE_INSTANCE == 2 ? harness::to_device(local_indices) : nullptr;
    void* d_positions = CASE_INSTANCE == 2 ? harness::to_device(positions) : nullptr;

    calvor::Top20PhiloxParams params{};
    params.sampled_token_out = static_cast<int64_t*>(d_token);
    params.top_values = static_cast<const float*>(d_values);
    params.vocab_size = vocab;
    params.total_threads = launch.total_threads;
    params.top_p = static_cast<float>(top_p);
    params.philox_args = at::PhiloxCudaState(seed, offset);
    if (CASE_INSTANCE == 0) {
        params.sparse_ids_out = static_cast<int64_t*>(d_ids);
        params.sparse_probs_out = static_cast<float*>(d_probs);
        params.top_indices = static_cast<const int64_t*>(d_top_indices);
        calvor::launch_sm70_top20_philox_kernel<true, false>(params, nullptr);
    } else if (CASE_INSTANCE == 1) {
        params.top_indices = static_cast<const int64_t*>(d_top_indices);
        calvor::launch_sm70_top20_philox_kernel<false, false>(params, nullptr);
    } else {
        params.local_indices = static_cast<const int64_t*>(d_local);
        params.global_positions = static_cast<const int64_t*>(d_positions);
        params.local_candidate_count = chunks * kCandidates;
        params.chunk_size = static_cast<int>(chunk_size);
        calvor::launch_sm70_top20_philox_kernel<false, true>(params, nullptr);
    }
    harness::finish("sampling kernel");

    // Traffic is a few hundred bytes; the figure is the time.
    harness::report_work(0.0, 0.0);
    bool ok = harness::compare_exact("token", harness::to_host<int64_t>(d_token, 1), std::vector<int64_t>{expected_token});
    if (CASE_INSTANCE == 0) {
        std::vector<int64_t> expected_ids(order.begin(), order.begin() + kCandidates);
        std::vector<double> expected_probs(kCandidates);
        for (int i = 0; i < kCandidates; ++i) expected_probs[i] = kept[i] / kept_sum;
        const std::vector<float> probs = harness::to_host<float>(d_probs, kCandidates);
        ok = harness::compare_exact("sparse_ids", harness::to_host<int64_t>(d_ids, kCandidates), expected_ids) && ok;
        ok = harness::compare("sparse_probs", std::vector<double>(probs.begin(), probs.end()), expected_probs, 1e-5, 1e-7) &&
             ok;
    }
    return harness::conclude(ok);
}

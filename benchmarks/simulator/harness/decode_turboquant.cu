// TurboQuant split-K decode over a paged cache of TurboQuant slots: one decode step (partition
// kernel, then reduce kernel) through the launcher instance that the entry dispatches to for
// <HEAD_DIM, PARTITION_SIZE, MSE_BITS, VALUE_BITS, RENORMALIZE_KEYS>, with a workspace of
// ceil(context / PARTITION_SIZE) partitions.
//
// Slot of one token and KV head: key codes (MSE_BITS each, least significant bit first), FP16 key
// norm, value codes (VALUE_BITS each), FP16 value scale, FP16 value offset. The key is the norm
// times the codebook vector its codes select (divided by that vector's length when keys are
// renormalised); value component d is code_d * scale + offset.
//
// Compile-time: CASE_HEAD_DIM, CASE_PARTITION_SIZE, CASE_MSE_BITS, CASE_VALUE_BITS (3 or 4),
// CASE_RENORMALIZE (0 or 1).
// Arguments: batch, heads, kv_heads, context (tokens of every sequence), page (tokens per block).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "flash_decode_turboquant_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif
#ifndef CASE_PARTITION_SIZE
#define CASE_PARTITION_SIZE 512
#endif
#ifndef CASE_MSE_BITS
#define CASE_MSE_BITS 4
#endif
#ifndef CASE_VALUE_BITS
#define CASE_VALUE_BITS 4
#endif
#ifndef CASE_RENORMALIZE
#define CASE_RENORMALIZE 1
#endif

namespace {

constexpr int D = CASE_HEAD_DIM;
using Slot = tavrin::TurboQuantSlotLayout<D, CASE_MSE_BITS, CASE_VALUE_BITS>;

// Code i of a field of `bits`-bit codes packed least significant bit first.
int code_at(const uint8_t* field, int bits, int i) {
    int code = 0;
    for (int b = 0; b < bits; ++b) {
        const int bit = i * bits + b;
        code |= ((field[bit / 8] >> (bit % 8)) & 1) << b;
    }
    return code;
}

double fp16_at(const uint8_t* p) { return harness::half_value(static_cast<uint16_t>(p[0] | p[1] << 8)); }

void put_fp16(uint8_t* p, double value) {
    const uint16_t bits = harness::half_bits(value);
    p[0] = static_cast<uint8_t>(bits & 0xff);
    p[1] = static_cast<uint8_t>(bits >> 8);
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 8));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 8));
    const int context = static_cast<int>(args.integer("context", 16384));
    const int page = static_cast<int>(args.integer("page", 16));
    const int blocks_per_seq = (context + page - 1) / page;
    const int num_blocks = batch * blocks_per_seq;
    const int partitions = (context + CASE_PARTITION_SIZE - 1) / CASE_PARTITION_SIZE;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));
    constexpr int kCentroids = 1 << CASE_MSE_BITS;

    harness::Random random(4680);
    std::vector<float> q(static_cast<size_t>(batch) * heads * D);
    for (float& x : q) x = static_cast<float>(random.uniform(-2.0, 2.0));
    // A codebook with entries of both signs, sorted as a quantiser's would be.
    std::vector<float> centroids(kCentroids);
    for (float& c : centroids) c = static_cast<float>(random.uniform(-0.3, 0.3));
    std::sort(centroids.begin(), centroids.end());
    // Every byte pattern of a code field is valid codes; the FP16 fields get values of the kind a
    // quantiser writes (positive norms and scales).
    std::vector<uint8_t> cache(static_cast<size_t>(num_blocks) * page * kv_heads * Slot::kBytes);
    for (size_t slot = 0; slot < cache.size(); slot += Slot::kBytes) {
        uint8_t* s = &cache[slot];
        for (int i = Slot::kKeyCodes; i < Slot::kKeyNorm; ++i) s[i] = static_cast<uint8_t>(random.below(256));
        put_fp16(s + Slot::kKeyNorm, random.uniform(0.5, 2.0));
        for (int i = Slot::kValueCodes; i < Slot::kValueScale; ++i) s[i] = static_cast<uint8_t>(random.below(256));
        put_fp16(s + Slot::kValueScale, random.uniform(0.02, 0.2));
        put_fp16(s + Slot::kValueOffset, random.uniform(-1.0, 0.0));
    }
    const std::vector<int> block_table = harness::scattered_block_table(random, num_blocks);
    const std::vector<int> seq_lens(batch, context);

    void* d_q = harness::to_device(q);
    void* d_cache = harness::to_device(cache);
    void* d_table = harness::to_device(block_table);
    void* d_lens = harness::to_device(seq_lens);
    void* d_centroids = harness::to_device(centroids);
    void* d_out = harness::device_filled(static_cast<size_t>(batch) * heads * D * 2, 0xff);
    const size_t workspace = static_cast<size_t>(batch) * heads * partitions;
    void* d_tmp = harness::device_filled(workspace * D * sizeof(float), 0xff);
    void* d_max = harness::device_filled(workspace * sizeof(float), 0xff);
    void* d_sums = harness::device_filled(workspace * sizeof(float), 0xff);

    tavrin::launch_flash_attention_turboquant_decode_paged<D, CASE_PARTITION_SIZE, CASE_MSE_BITS, CASE_VALUE_BITS,
                                                           CASE_RENORMALIZE != 0>(
        harness::dense_view(d_q, {batch, heads, D}),
        harness::dense_view(d_cache, {num_blocks, page, kv_heads, Slot::kBytes}),
        harness::dense_view(d_out, {batch, heads, D}), harness::dense_view(d_table, {batch, blocks_per_seq}),
        harness::dense_view(d_lens, {batch}), harness::dense_view(d_tmp, {batch, heads, partitions, D}),
        harness::dense_view(d_max, {batch, heads, partitions}), harness::dense_view(d_sums, {batch, heads, partitions}),
        harness::dense_view(d_centroids, {kCentroids}), softmax_scale, /*stream=*/0);
    harness::finish("TurboQuant decode step");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, static_cast<size_t>(batch) * heads * D);

    // The slot of every token once per KV head, q (FP32) and out.
    harness::report_work(static_cast<double>(batch) * kv_heads * context * Slot::kBytes +
                             batch * heads * D * (4.0 + 2.0),
                         4.0 * batch * heads * static_cast<double>(context) * D);

    // FP64 reference: softmax(scale * q.k) v with keys and values decoded from the slots; query
    // head h reads KV head h / (heads / kv_heads).
    auto slot_of = [&](int b, int t, int kv) {
        const size_t block = static_cast<size_t>(block_table[static_cast<size_t>(b) * blocks_per_seq + t / page]);
        return &cache[((block * page + t % page) * kv_heads + kv) * Slot::kBytes];
    };
    std::vector<double> expected(out.size());
    std::vector<double> logits(context);
    double value_bound = 0.0;
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const int kv = h / (heads / kv_heads);
            const float* q_row = &q[(static_cast<size_t>(b) * heads + h) * D];
            double max_logit = -INFINITY;
            for (int t = 0; t < context; ++t) {
                const uint8_t* s = slot_of(b, t, kv);
                double qc = 0.0, cc = 0.0;
                for (int i = 0; i < D; ++i) {
                    const double c = centroids[code_at(s + Slot::kKeyCodes, CASE_MSE_BITS, i)];
                    qc += q_row[i] * c;
                    cc += c * c;
                }
                double logit = qc * fp16_at(s + Slot::kKeyNorm) * softmax_scale;
                if (CASE_RENORMALIZE) logit /= std::sqrt(cc + 1e-16);
                logits[t] = logit;
                max_logit = std::max(max_logit, logit);
            }
            double sum = 0.0;
            for (int t = 0; t < context; ++t) sum += (logits[t] = std::exp(logits[t] - max_logit));
            double* acc = &expected[(static_cast<size_t>(b) * heads + h) * D];
            for (int t = 0; t < context; ++t) {
                const uint8_t* s = slot_of(b, t, kv);
                const double scale = fp16_at(s + Slot::kValueScale), offset = fp16_at(s + Slot::kValueOffset);
                for (int d = 0; d < D; ++d) {
                    const double v = code_at(s + Slot::kValueCodes, CASE_VALUE_BITS, d) * scale + offset;
                    value_bound = std::max(value_bound, std::fabs(v));
                    acc[d] += logits[t] / sum * v;
                }
            }
        }
    }
    return harness::conclude(
        harness::compare("out", harness::halves_as_double(out), expected, 4e-3, 3e-3 * value_bound));
}

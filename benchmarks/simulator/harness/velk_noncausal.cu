// ostrane's non-causal WMMA attention: one launch of velk_noncausal through its launcher, over
// q, k, v [B, S, H, 128] FP16 (k and v optionally starting 2 bytes past a 16-byte boundary, which
// sends the later key tiles through the 2-byte prefetch path), out = softmax(scale q k^T) v
// against an FP64 reference.
//
// Arguments: batch, seq, heads, misaligned (0 or 1).
#include "harness.h"
#include "velk_noncausal_launch.h"

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int seq = static_cast<int>(args.integer("seq", 384));
    const int heads = static_cast<int>(args.integer("heads", 40));
    const bool misaligned = args.integer("misaligned", 0) != 0;
    constexpr int D = 128;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));

    harness::Random random(2718);
    const size_t elements = static_cast<size_t>(batch) * seq * heads * D;
    const std::vector<uint16_t> q = harness::random_halves(random, elements, -2.0, 2.0);
    const std::vector<uint16_t> k = harness::random_halves(random, elements, -1.0, 1.0);
    const std::vector<uint16_t> v = harness::random_halves(random, elements, -1.0, 1.0);

    // k and v one element into a buffer of their own when misaligned (cudaMalloc aligns to 256).
    auto operand = [&](const std::vector<uint16_t>& host) -> const void* {
        if (!misaligned) return harness::to_device(host);
        std::vector<uint16_t> shifted(host.size() + 1, 0);
        std::copy(host.begin(), host.end(), shifted.begin() + 1);
        return static_cast<const uint16_t*>(harness::to_device(shifted)) + 1;
    };
    const void* d_q = harness::to_device(q);
    const void* d_k = operand(k);
    const void* d_v = operand(v);
    void* d_out = harness::device_filled(elements * 2, 0xff);

    const cudaError_t status = ostrane::launch_velk_noncausal(d_q, d_k, d_v, d_out, seq, heads, batch * heads, scale,
                                                              /*stream=*/0);
    harness::check_cuda(status, "velk_noncausal launch");
    harness::finish("velk_noncausal");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, elements);
    harness::report_work(4.0 * 2.0 * elements, 4.0 * batch * heads * static_cast<double>(seq) * seq * D);

    // FP64 reference per (batch, head): element (b, s, h, d) at ((b S + s) H + h) D + d.
    std::vector<double> expected(elements, 0.0);
    std::vector<double> qf(D), kf(static_cast<size_t>(seq) * D), vf(static_cast<size_t>(seq) * D), logits(seq);
    auto at = [&](int b, int s, int h) { return ((static_cast<size_t>(b) * seq + s) * heads + h) * D; };
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            for (int j = 0; j < seq; ++j)
                for (int d = 0; d < D; ++d) {
                    kf[static_cast<size_t>(j) * D + d] = harness::half_value(k[at(b, j, h) + d]);
                    vf[static_cast<size_t>(j) * D + d] = harness::half_value(v[at(b, j, h) + d]);
                }
            for (int i = 0; i < seq; ++i) {
                for (int d = 0; d < D; ++d) qf[d] = harness::half_value(q[at(b, i, h) + d]);
                double max_logit = -INFINITY;
                for (int j = 0; j < seq; ++j) {
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += qf[d] * kf[static_cast<size_t>(j) * D + d];
                    logits[j] = dot * scale;
                    max_logit = std::max(max_logit, logits[j]);
                }
                double sum = 0.0;
                for (int j = 0; j < seq; ++j) sum += (logits[j] = std::exp(logits[j] - max_logit));
                double* acc = &expected[at(b, i, h)];
                for (int j = 0; j < seq; ++j)
                    for (int d = 0; d < D; ++d) acc[d] += logits[j] / sum * vf[static_cast<size_t>(j) * D + d];
            }
        }
    }
    // Probabilities rounded to FP16 for the value product (relative 2^-11, against values below 1),
    // the result rounded to FP16, ex2.approx within 2 ulp.
    const bool ok = harness::compare("out", harness::halves_as_double(out), expected, 2e-3, 2e-3);
    return harness::conclude(ok);
}

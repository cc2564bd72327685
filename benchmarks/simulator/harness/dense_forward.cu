// Dense attention forward: one launch through the launcher the forward entry dispatches to for
// head dimension CASE_HEAD_DIM (below 256: <D, false, false>), with P.V on tensor cores (the
// default), no window. Writes out [B, H, Sq, D] and softmax_lse [B, H, Sq].
//
// Compile-time: CASE_HEAD_DIM (16, 32, 64 or 128).
// Arguments: batch, heads, kv_heads, seq_q, seq_k, causal (0 or 1; rows aligned to the end of the
// keys as in the entry's reference).
#include "dense_forward_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif
static_assert(CASE_HEAD_DIM < 256, "D = 256 has a variant chooser of its own");

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 16));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 16));
    const int seq_q = static_cast<int>(args.integer("seq_q", 1024));
    const int seq_k = static_cast<int>(args.integer("seq_k", 1024));
    const bool causal = args.integer("causal", 0) != 0;
    constexpr int D = CASE_HEAD_DIM;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));

    harness::Random random(4321);
    const size_t q_elements = static_cast<size_t>(batch) * heads * seq_q * D;
    const size_t kv_elements = static_cast<size_t>(batch) * kv_heads * seq_k * D;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    const std::vector<uint16_t> k = harness::random_halves(random, kv_elements, -1.0, 1.0);
    const std::vector<uint16_t> v = harness::random_halves(random, kv_elements, -1.0, 1.0);

    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_out = harness::device_filled(q_elements * 2, 0xff);
    void* d_lse = harness::device_filled(static_cast<size_t>(batch) * heads * seq_q * 4, 0xff);

    const cudaError_t status = tavrin::launcher_flash_attention_forward_impl<D, false, false>(
        harness::dense_view(d_q, {batch, heads, seq_q, D}), harness::dense_view(d_k, {batch, kv_heads, seq_k, D}),
        harness::dense_view(d_v, {batch, kv_heads, seq_k, D}), harness::dense_view(d_out, {batch, heads, seq_q, D}),
        harness::dense_view(d_lse, {batch, heads, seq_q}), softmax_scale, causal, /*use_scalar_pv=*/false,
        /*window_size_left=*/-1, /*window_size_right=*/-1, /*stream=*/0);
    harness::check_cuda(status, "dense forward launch");
    harness::finish("dense forward");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, q_elements);
    const std::vector<float> lse = harness::to_host<float>(d_lse, static_cast<size_t>(batch) * heads * seq_q);
    harness::report_digest("out", out);
    harness::report_digest("softmax_lse", lse);

    // Query row i sees key j when j <= i + (seq_k - seq_q) (causal) or always.
    auto visible = [&](int i, int j) { return !causal || j <= i + (seq_k - seq_q); };
    double pairs = 0.0;
    for (int i = 0; i < seq_q; ++i)
        for (int j = 0; j < seq_k; ++j) pairs += visible(i, j) ? 1.0 : 0.0;
    harness::report_work(2.0 * (q_elements + kv_elements) * 2 + 4.0 * lse.size(), 4.0 * batch * heads * pairs * D);

    // FP64 reference: out = softmax(scale q k^T) v, lse = ln sum exp(scale q.k).
    std::vector<double> expected_out(q_elements), expected_lse(lse.size());
    std::vector<double> kf(kv_elements), vf(kv_elements);
    for (size_t i = 0; i < kv_elements; ++i) {
        kf[i] = harness::half_value(k[i]);
        vf[i] = harness::half_value(v[i]);
    }
    std::vector<double> logits(seq_k), qf(D);
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const size_t kv_base = (static_cast<size_t>(b) * kv_heads + h / (heads / kv_heads)) * seq_k * D;
            for (int i = 0; i < seq_q; ++i) {
                const size_t row = (static_cast<size_t>(b) * heads + h) * seq_q + i;
                for (int d = 0; d < D; ++d) qf[d] = harness::half_value(q[row * D + d]);
                double max_logit = -INFINITY;
                for (int j = 0; j < seq_k; ++j) {
                    if (!visible(i, j)) continue;
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += qf[d] * kf[kv_base + static_cast<size_t>(j) * D + d];
                    logits[j] = dot * softmax_scale;
                    max_logit = std::max(max_logit, logits[j]);
                }
                double sum = 0.0;
                for (int j = 0; j < seq_k; ++j)
                    if (visible(i, j)) sum += (logits[j] = std::exp(logits[j] - max_logit));
                double* acc = &expected_out[row * D];
                for (int j = 0; j < seq_k; ++j) {
                    if (!visible(i, j)) continue;
                    const double w = logits[j] / sum;
                    for (int d = 0; d < D; ++d) acc[d] += w * vf[kv_base + static_cast<size_t>(j) * D + d];
                }
                expected_lse[row] = max_logit + std::log(sum);
            }
        }
    }
    const bool out_ok = harness::compare("out", harness::halves_as_double(out), expected_out, 3e-3, 3e-3);
    const bool lse_ok = harness::compare("softmax_lse", std::vector<double>(lse.begin(), lse.end()), expected_lse,
                                         1e-5, 1e-4);
    return harness::conclude(out_ok && lse_ok);
}

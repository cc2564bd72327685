// Dense QK-score dump: one launch of the launcher instance that the qk_scores entry dispatches to
// for head dimension CASE_HEAD_DIM, into a scores tensor [B, H, Sq, Sk] FP32 filled with -1e30 as
// the entry fills it. The kernel writes softmax_scale * q.k of every (row, key) pair, -1e30 where
// the causal mask hides the key, and skips the tiles wholly beyond the last key their last row
// sees, which keep the fill: every hidden entry reads -1e30.
//
// Compile-time: CASE_HEAD_DIM (16, 32, 64, 128: tensor cores; 256: FP32 fused multiply-adds).
// Arguments: batch, heads, kv_heads, seq_q, seq_k, causal (0 or 1; rows aligned to the end of the
// keys when seq_k > seq_q).
#include "dense_qk_scores_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif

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
    const float masked = -1e30f;

    harness::Random random(8642);
    const size_t q_elements = static_cast<size_t>(batch) * heads * seq_q * D;
    const size_t k_elements = static_cast<size_t>(batch) * kv_heads * seq_k * D;
    const size_t score_elements = static_cast<size_t>(batch) * heads * seq_q * seq_k;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    const std::vector<uint16_t> k = harness::random_halves(random, k_elements, -1.0, 1.0);
    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_scores = harness::to_device(std::vector<float>(score_elements, masked));

    const cudaError_t status = tavrin::launcher_flash_attention_qk_scores<D>(
        harness::dense_view(d_q, {batch, heads, seq_q, D}), harness::dense_view(d_k, {batch, kv_heads, seq_k, D}),
        harness::dense_view(d_scores, {batch, heads, seq_q, seq_k}), softmax_scale, causal, /*stream=*/0);
    harness::check_cuda(status, "dense QK scores launch");
    harness::finish("dense QK scores");
    const std::vector<float> scores = harness::to_host<float>(d_scores, score_elements);
    harness::report_digest("scores", scores);

    // Row i sees key j when j <= i + max(seq_k - seq_q, 0) (causal) or always.
    const int offset = std::max(seq_k - seq_q, 0);
    auto visible = [&](int i, int j) { return !causal || j <= i + offset; };
    double pairs = 0.0;
    for (int i = 0; i < seq_q; ++i)
        for (int j = 0; j < seq_k; ++j) pairs += visible(i, j) ? 1.0 : 0.0;
    // q and k read once, every score written once (hidden ones too: the result is the whole
    // matrix; the kernel leaves some to the fill, which is not counted here).
    harness::report_work(2.0 * (q_elements + k_elements) + 4.0 * score_elements, 2.0 * batch * heads * pairs * D);

    // FP64 reference: softmax_scale * q.k where visible, -1e30 elsewhere.
    std::vector<double> kf(k_elements), qf(D);
    for (size_t i = 0; i < k_elements; ++i) kf[i] = harness::half_value(k[i]);
    std::vector<double> got_visible, expected_visible, got_hidden;
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const size_t k_base = (static_cast<size_t>(b) * kv_heads + h / (heads / kv_heads)) * seq_k * D;
            for (int i = 0; i < seq_q; ++i) {
                const size_t row = (static_cast<size_t>(b) * heads + h) * seq_q + i;
                for (int d = 0; d < D; ++d) qf[d] = harness::half_value(q[row * D + d]);
                for (int j = 0; j < seq_k; ++j) {
                    const float got = scores[row * seq_k + j];
                    if (!visible(i, j)) {
                        got_hidden.push_back(got);
                        continue;
                    }
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += qf[d] * kf[k_base + static_cast<size_t>(j) * D + d];
                    got_visible.push_back(got);
                    expected_visible.push_back(dot * softmax_scale);
                }
            }
        }
    }
    // Products of FP16 values (|q| < 2, |k| < 1) are exact in FP32; what differs is the FP32 sum
    // of D of them (within D units of 2^-24 of the sum of |q_d k_d| < 2 D).
    const double sum_bound = 2.0 * D * D * std::ldexp(1.0, -24) * softmax_scale;
    const bool visible_ok = harness::compare("scores", got_visible, expected_visible, 1e-6, sum_bound);
    const bool hidden_ok =
        harness::compare("masked", got_hidden, std::vector<double>(got_hidden.size(), masked), 0.0, 0.0);
    return harness::conclude(visible_ok && hidden_ok);
}

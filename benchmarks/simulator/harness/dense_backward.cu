// Dense attention backward: the dq launch, then the dk/dv launch, through the launchers the
// backward entry dispatches to for head dimension CASE_HEAD_DIM, from the forward pass's out and
// softmax_lse (computed here in FP64 and rounded as the forward pass stores them).
//
// Compile-time: CASE_HEAD_DIM (16, 32, 64, 128 or 256).
// Arguments: batch, heads, seq_q, seq_k, causal (key j visible to row i when j <= i).
#include "dense_backward_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 16));
    const int seq_q = static_cast<int>(args.integer("seq_q", 1024));
    const int seq_k = static_cast<int>(args.integer("seq_k", 1024));
    const bool causal = args.integer("causal", 0) != 0;
    constexpr int D = CASE_HEAD_DIM;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));
    const int bh = batch * heads;

    harness::Random random(1357);
    const size_t q_elements = static_cast<size_t>(bh) * seq_q * D;
    const size_t k_elements = static_cast<size_t>(bh) * seq_k * D;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    const std::vector<uint16_t> k = harness::random_halves(random, k_elements, -1.0, 1.0);
    const std::vector<uint16_t> v = harness::random_halves(random, k_elements, -1.0, 1.0);
    const std::vector<uint16_t> dout = harness::random_halves(random, q_elements, -1.0, 1.0);
    const std::vector<double> qf = harness::halves_as_double(q), kf = harness::halves_as_double(k),
                              vf = harness::halves_as_double(v), dof = harness::halves_as_double(dout);
    auto visible = [&](int i, int j) { return !causal || j <= i; };

    // The forward pass's results, as it stores them: out in FP16, lse (natural log) in FP32.
    std::vector<uint16_t> out(q_elements);
    std::vector<float> lse(static_cast<size_t>(bh) * seq_q);
    std::vector<double> scores(static_cast<size_t>(seq_k));
    for (int g = 0; g < bh; ++g) {
        for (int i = 0; i < seq_q; ++i) {
            const size_t row = static_cast<size_t>(g) * seq_q + i;
            double max_logit = -INFINITY;
            for (int j = 0; j < seq_k; ++j) {
                if (!visible(i, j)) continue;
                double dot = 0.0;
                for (int d = 0; d < D; ++d) dot += qf[row * D + d] * kf[(static_cast<size_t>(g) * seq_k + j) * D + d];
                scores[j] = dot * softmax_scale;
                max_logit = std::max(max_logit, scores[j]);
            }
            double sum = 0.0;
            for (int j = 0; j < seq_k; ++j)
                if (visible(i, j)) sum += std::exp(scores[j] - max_logit);
            std::vector<double> acc(D, 0.0);
            for (int j = 0; j < seq_k; ++j) {
                if (!visible(i, j)) continue;
                const double w = std::exp(scores[j] - max_logit) / sum;
                for (int d = 0; d < D; ++d) acc[d] += w * vf[(static_cast<size_t>(g) * seq_k + j) * D + d];
            }
            for (int d = 0; d < D; ++d) out[row * D + d] = harness::half_bits(acc[d]);
            lse[row] = static_cast<float>(max_logit + std::log(sum));
        }
    }

    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_out = harness::to_device(out);
    void* d_dout = harness::to_device(dout);
    void* d_lse = harness::to_device(lse);
    void* d_dq = harness::device_filled(q_elements * 2, 0xff);
    void* d_dk = harness::device_filled(k_elements * 2, 0xff);
    void* d_dv = harness::device_filled(k_elements * 2, 0xff);
    using harness::dense_view;
    const tavrin::TensorView qv = dense_view(d_q, {batch, heads, seq_q, D}), kv = dense_view(d_k, {batch, heads, seq_k, D}),
                             vv = dense_view(d_v, {batch, heads, seq_k, D}), ov = dense_view(d_out, {batch, heads, seq_q, D}),
                             dov = dense_view(d_dout, {batch, heads, seq_q, D}), lv = dense_view(d_lse, {batch, heads, seq_q});
    // As the entry's dispatch: dq first, then dk/dv if it launched.
    cudaError_t status = tavrin::launcher_flash_attention_backward_dq<D>(
        qv, kv, vv, ov, dov, lv, dense_view(d_dq, {batch, heads, seq_q, D}), softmax_scale, causal, 0);
    harness::check_cuda(status, "dq launch");
    status = tavrin::launcher_flash_attention_backward_dkv<D>(qv, kv, vv, ov, dov, lv,
                                                              dense_view(d_dk, {batch, heads, seq_k, D}),
                                                              dense_view(d_dv, {batch, heads, seq_k, D}),
                                                              softmax_scale, causal, 0);
    harness::check_cuda(status, "dk/dv launch");
    harness::finish("dense backward");
    const std::vector<uint16_t> dq = harness::to_host<uint16_t>(d_dq, q_elements);
    const std::vector<uint16_t> dk = harness::to_host<uint16_t>(d_dk, k_elements);
    const std::vector<uint16_t> dv = harness::to_host<uint16_t>(d_dv, k_elements);
    harness::report_digest("dq", dq);
    harness::report_digest("dk", dk);
    harness::report_digest("dv", dv);

    double pairs = 0.0;
    for (int i = 0; i < seq_q; ++i)
        for (int j = 0; j < seq_k; ++j) pairs += visible(i, j) ? 1.0 : 0.0;
    // Minimum traffic: q, k, v, out, dout and lse read once, dq, dk, dv written once. FLOPs: the
    // five products of attention's gradient (S, dP, dV, dQ, dK), 2 * pairs * D each.
    harness::report_work(2.0 * (3.0 * q_elements + 4.0 * k_elements) + 4.0 * lse.size(), 10.0 * bh * pairs * D);

    // FP64 reference from the same out and lse: P = exp(scale q.k - lse), dP = dout.v,
    // Di = dout_i . out_i, dS = P (dP - Di), dq = scale dS k, dk = scale dS^T q, dv = P^T dout.
    std::vector<double> eq(q_elements, 0.0), ek(k_elements, 0.0), ev(k_elements, 0.0);
    for (int g = 0; g < bh; ++g) {
        for (int i = 0; i < seq_q; ++i) {
            const size_t row = static_cast<size_t>(g) * seq_q + i;
            double di = 0.0;
            for (int d = 0; d < D; ++d) di += dof[row * D + d] * harness::half_value(out[row * D + d]);
            for (int j = 0; j < seq_k; ++j) {
                if (!visible(i, j)) continue;
                const size_t key = static_cast<size_t>(g) * seq_k + j;
                double s = 0.0, dp = 0.0;
                for (int d = 0; d < D; ++d) {
                    s += qf[row * D + d] * kf[key * D + d];
                    dp += dof[row * D + d] * vf[key * D + d];
                }
                const double p = std::exp(s * softmax_scale - static_cast<double>(lse[row]));
                const double ds = p * (dp - di);
                for (int d = 0; d < D; ++d) {
                    eq[row * D + d] += softmax_scale * ds * kf[key * D + d];
                    ek[key * D + d] += softmax_scale * ds * qf[row * D + d];
                    ev[key * D + d] += p * dof[row * D + d];
                }
            }
        }
    }
    // FP16 gradients built from FP16-rounded probabilities: compared relative to the largest entry.
    auto bound = [](const std::vector<double>& x) {
        double m = 1e-3;
        for (double e : x) m = std::max(m, std::fabs(e));
        return 4e-3 * m;
    };
    const bool dq_ok = harness::compare("dq", harness::halves_as_double(dq), eq, 0.0, bound(eq));
    const bool dk_ok = harness::compare("dk", harness::halves_as_double(dk), ek, 0.0, bound(ek));
    const bool dv_ok = harness::compare("dv", harness::halves_as_double(dv), ev, 0.0, bound(ev));
    return harness::conclude(dq_ok && dk_ok && dv_ok);
}

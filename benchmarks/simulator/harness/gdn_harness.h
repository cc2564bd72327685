// What the gated-delta-rule harnesses share: the launch steps' refusal, the head size and the FP64
// step of the recurrence that their references walk; for the two decode harnesses (pooled state and
// draft tree), the inputs of a decode call, the reference of one token's step from them, the pool's
// page layout and the checks of a call's results.
#pragma once

#include <cuda_fp16.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gdn_launch.h"
#include "harness.h"

// The launch steps refuse K or V other than 128 through this; here a refusal ends the run.
[[noreturn]] void quessel::refuse_launch(const char* message) {
    std::printf("harness: launch refused: %s\n", message);
    std::exit(1);
}

namespace gdn_harness {

constexpr int kHead = 128;

// One token of the gated delta rule in FP64 on S [K][V] (key index first): kS = S^T k,
// u = beta (v - decay kS), S <- decay S + k u^T, o = scale S^T q.
inline void delta_rule_step(std::vector<double>& S, const double* k, const double* q, const double* v, double decay,
                            double beta, double scale, double* o) {
    std::vector<double> kS(kHead, 0.0), u(kHead);
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) kS[j] += k[i] * S[i * kHead + j];
    for (int j = 0; j < kHead; ++j) u[j] = beta * (v[j] - decay * kS[j]);
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) S[i * kHead + j] = decay * S[i * kHead + j] + k[i] * u[j];
    for (int j = 0; j < kHead; ++j) o[j] = 0.0;
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) o[j] += q[i] * S[i * kHead + j];
    for (int j = 0; j < kHead; ++j) o[j] *= scale;
}

// ---- decode ---------------------------------------------------------------------------------

// The per-token inputs of a decode call and their device copies: packed rows [tokens, W] of FP16
// q, k (H heads each) and v (HV heads), FP16 a and b [tokens, HV] in [-3, 3), FP32 A_log in
// [-3, 0.5) and dt_bias in [-1, 1) per value head, drawn from `random` in that order.
struct DecodeInputs {
    int tokens = 0, H = 0, HV = 0, W = 0;
    std::vector<uint16_t> mixed_qkv, a, b;
    std::vector<float> A_log, dt_bias;
    void *d_mixed = nullptr, *d_a = nullptr, *d_b = nullptr, *d_A_log = nullptr, *d_dt_bias = nullptr;

    DecodeInputs(harness::Random& random, int tokens_, int H_, int HV_)
        : tokens(tokens_), H(H_), HV(HV_), W(2 * H_ * kHead + HV_ * kHead) {
        mixed_qkv = harness::random_halves(random, static_cast<size_t>(tokens) * W, -1.0, 1.0);
        a = harness::random_halves(random, static_cast<size_t>(tokens) * HV, -3.0, 3.0);
        b = harness::random_halves(random, static_cast<size_t>(tokens) * HV, -3.0, 3.0);
        A_log.resize(HV);
        dt_bias.resize(HV);
        for (auto& x : A_log) x = static_cast<float>(random.uniform(-3.0, 0.5));
        for (auto& x : dt_bias) x = static_cast<float>(random.uniform(-1.0, 1.0));
        d_mixed = harness::to_device(mixed_qkv);
        d_a = harness::to_device(a);
        d_b = harness::to_device(b);
        d_A_log = harness::to_device(A_log);
        d_dt_bias = harness::to_device(dt_bias);
    }

    const __half* mixed_qkv_ptr() const { return static_cast<const __half*>(d_mixed); }
    const __half* a_ptr() const { return static_cast<const __half*>(d_a); }
    const __half* b_ptr() const { return static_cast<const __half*>(d_b); }
    const float* A_log_ptr() const { return static_cast<const float*>(d_A_log); }
    const float* dt_bias_ptr() const { return static_cast<const float*>(d_dt_bias); }

    // What a decode call cannot avoid moving for `steps` token rows: each row's packed q, k, v and
    // a, b read and its output row written (FP16), and A_log and dt_bias read once.
    double row_bytes(int steps) const { return 2.0 * steps * (W + 2 * HV + HV * kHead) + 8.0 * HV; }

    // The step of token t on value head h in FP64 on S [K][V], with L2-normalised q and k:
    // q and k scaled by 1/sqrt(sum of squares + 1e-6), decay = exp(-exp(A_log) softplus(a + dt_bias)),
    // beta = sigmoid(b); writes the output row o [V].
    void step(int t, int h, std::vector<double>& S, double scale, double* o) const {
        std::vector<double> q(kHead), k(kHead), v(kHead);
        const uint16_t* row = &mixed_qkv[static_cast<size_t>(t) * W];
        const int qh = h / (HV / H);
        double q_norm = 0.0, k_norm = 0.0;
        for (int i = 0; i < kHead; ++i) {
            q[i] = harness::half_value(row[qh * kHead + i]);
            k[i] = harness::half_value(row[(H + qh) * kHead + i]);
            v[i] = harness::half_value(row[(2 * H + h) * kHead + i]);
            q_norm += q[i] * q[i];
            k_norm += k[i] * k[i];
        }
        // The kernel's constant is 1e-6 as rounded to FP32.
        const double epsilon = static_cast<double>(0.000001f);
        for (int i = 0; i < kHead; ++i) {
            q[i] /= std::sqrt(q_norm + epsilon);
            k[i] /= std::sqrt(k_norm + epsilon);
        }
        const size_t gate = static_cast<size_t>(t) * HV + h;
        const double x = harness::half_value(a[gate]) + dt_bias[h];
        const double softplus = x > 20.0 ? x : std::log1p(std::exp(x));
        const double decay = std::exp(-std::exp(static_cast<double>(A_log[h])) * softplus);
        const double beta = 1.0 / (1.0 + std::exp(-harness::half_value(b[gate])));
        delta_rule_step(S, k.data(), q.data(), v.data(), decay, beta, scale, o);
    }
};

// A pool of `slots` FP32 pages [HV, V, K] (key index fastest), each entry drawn from [-0.5, 0.5).
inline std::vector<float> random_pool(harness::Random& random, int slots, size_t page) {
    std::vector<float> pool(static_cast<size_t>(slots) * page);
    for (auto& s : pool) s = static_cast<float>(random.uniform(-0.5, 0.5));
    return pool;
}

// The elements of one slot's page [HV, V, K].
inline size_t page_elements(int HV) { return static_cast<size_t>(HV) * kHead * kHead; }

// Head h of the page at `page` ([V][K]) as S [K][V], and back.
inline void load_state(const double* page, int h, std::vector<double>& S) {
    const double* head = page + static_cast<size_t>(h) * kHead * kHead;
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) S[i * kHead + j] = head[j * kHead + i];
}

inline void store_state(const std::vector<double>& S, int h, double* page) {
    double* head = page + static_cast<size_t>(h) * kHead * kHead;
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) head[j * kHead + i] = S[i * kHead + j];
}

// The checks of a decode call against its FP64 reference: the FP16 output rows and the FP32 pool,
// elementwise. Returns whether both matched.
inline bool compare_decode(const std::vector<uint16_t>& out, const std::vector<double>& expected_out,
                           const std::vector<float>& pool, const std::vector<double>& expected_pool) {
    const bool out_ok = harness::compare("output", harness::halves_as_double(out), expected_out, 2e-3, 2e-3);
    const bool pool_ok =
        harness::compare("pool", std::vector<double>(pool.begin(), pool.end()), expected_pool, 1e-4, 1e-5);
    return out_ok && pool_ok;
}

}  // namespace gdn_harness

// Gated-delta-rule decode step over a pooled state (quessel): one call of the pooled-state decode
// through the launch step the entry dispatches to for FP16 activations, an FP32 dt_bias and an FP32
// pool, launch_gdn_decode_mixed_qkv_global_state_kv<__half, float, float>, with L2-normalised q and
// k, and the column groups the case gives (what the module's rule picks for its shape). Every token
// updates its own slot in place, the slots a shuffled half of a pool twice as large; one token has
// no slot (-1) and gets a zero output row.
//
// The reference is the step in FP64 from the same inputs: q and k scaled by 1/sqrt(sum of squares +
// 1e-6), decay = exp(-exp(A_log) softplus(a + dt_bias)), beta = sigmoid(b), kS = S^T k,
// u = beta (v - decay kS), S <- decay S + k u^T, o = scale S^T q.
//
// Arguments: tokens, q_heads, v_heads, column_groups.
#include "gdn_decode_kernel.cuh"
#include "gdn_harness.h"
#include "harness.h"

using gdn_harness::kHead;

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int tokens = static_cast<int>(args.integer("tokens", 4));
    const int H = static_cast<int>(args.integer("q_heads", 16));
    const int HV = static_cast<int>(args.integer("v_heads", 32));
    const int cg = static_cast<int>(args.integer("column_groups", 4));
    const int slots = 2 * tokens;
    const int W = 2 * H * kHead + HV * kHead;
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHead));
    const size_t page = static_cast<size_t>(HV) * kHead * kHead;

    harness::Random random(47);
    const std::vector<uint16_t> mixed_qkv = harness::random_halves(random, static_cast<size_t>(tokens) * W, -1.0, 1.0);
    const std::vector<uint16_t> a = harness::random_halves(random, static_cast<size_t>(tokens) * HV, -3.0, 3.0);
    const std::vector<uint16_t> b = harness::random_halves(random, static_cast<size_t>(tokens) * HV, -3.0, 3.0);
    std::vector<float> A_log(HV), dt_bias(HV);
    for (auto& x : A_log) x = static_cast<float>(random.uniform(-3.0, 0.5));
    for (auto& x : dt_bias) x = static_cast<float>(random.uniform(-1.0, 1.0));
    std::vector<float> pool(slots * page);
    for (auto& s : pool) s = static_cast<float>(random.uniform(-0.5, 0.5));
    std::vector<int> state_indices(slots);
    for (int s = 0; s < slots; ++s) state_indices[s] = s;
    std::shuffle(state_indices.begin(), state_indices.end(), random.engine());
    state_indices.resize(tokens);
    if (tokens > 1) state_indices[tokens / 2] = -1;

    void* d_mixed = harness::to_device(mixed_qkv);
    void* d_a = harness::to_device(a);
    void* d_b = harness::to_device(b);
    void* d_A_log = harness::to_device(A_log);
    void* d_dt_bias = harness::to_device(dt_bias);
    void* d_pool = harness::to_device(pool);
    void* d_indices = harness::to_device(state_indices);
    void* d_out = harness::device_filled(static_cast<size_t>(tokens) * HV * kHead * 2, 0xff);

    std::printf("harness: %d tokens, H %d, HV %d, %d column groups: grid %d x %d x %d of %d threads\n", tokens, H, HV,
                cg, HV, tokens, (2 * cg + 31) / (2 * cg), 32 * cg);
    quessel::launch_gdn_decode_mixed_qkv_global_state_kv<__half, float, float>(
        static_cast<const __half*>(d_mixed), static_cast<const __half*>(d_a), static_cast<const __half*>(d_b),
        static_cast<const float*>(d_A_log), static_cast<const float*>(d_dt_bias), static_cast<float*>(d_pool),
        static_cast<const int*>(d_indices), static_cast<__half*>(d_out), tokens, slots, static_cast<int64_t>(page), H,
        HV, kHead, kHead, W, scale, /*l2_normalize_qk=*/true, cg, /*stream=*/0);
    harness::finish("gdn decode");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, static_cast<size_t>(tokens) * HV * kHead);
    const std::vector<float> pool_after = harness::to_host<float>(d_pool, pool.size());

    // Read once: the packed rows, a, b, the per-head parameters, the indices and each valid token's
    // page; written once: the output and each valid token's page.
    int valid = 0;
    for (int s : state_indices) valid += s >= 0 ? 1 : 0;
    const double bytes = 2.0 * tokens * (W + 2 * HV + HV * kHead) + 8.0 * HV + 4.0 * tokens + 8.0 * valid * page;
    harness::report_work(bytes, 6.0 * kHead * kHead * static_cast<double>(valid) * HV);

    std::vector<double> expected_out(static_cast<size_t>(tokens) * HV * kHead, 0.0);
    std::vector<double> expected_pool(pool.begin(), pool.end());
    std::vector<double> q(kHead), k(kHead), v(kHead), S(static_cast<size_t>(kHead) * kHead);
    const double epsilon = static_cast<double>(0.000001f);
    for (int t = 0; t < tokens; ++t) {
        const int slot = state_indices[t];
        if (slot < 0) continue;
        const uint16_t* row = &mixed_qkv[static_cast<size_t>(t) * W];
        for (int h = 0; h < HV; ++h) {
            const int qh = h / (HV / H);
            double q_norm = 0.0, k_norm = 0.0;
            for (int i = 0; i < kHead; ++i) {
                q[i] = harness::half_value(row[qh * kHead + i]);
                k[i] = harness::half_value(row[(H + qh) * kHead + i]);
                v[i] = harness::half_value(row[(2 * H + h) * kHead + i]);
                q_norm += q[i] * q[i];
                k_norm += k[i] * k[i];
            }
            for (int i = 0; i < kHead; ++i) {
                q[i] /= std::sqrt(q_norm + epsilon);
                k[i] /= std::sqrt(k_norm + epsilon);
            }
            const double x = harness::half_value(a[static_cast<size_t>(t) * HV + h]) + dt_bias[h];
            const double softplus = x > 20.0 ? x : std::log1p(std::exp(x));
            const double decay = std::exp(-std::exp(static_cast<double>(A_log[h])) * softplus);
            const double beta = 1.0 / (1.0 + std::exp(-harness::half_value(b[static_cast<size_t>(t) * HV + h])));
            double* page_of_head = &expected_pool[slot * page + static_cast<size_t>(h) * kHead * kHead];  // [V][K]
            for (int i = 0; i < kHead; ++i)
                for (int j = 0; j < kHead; ++j) S[i * kHead + j] = page_of_head[j * kHead + i];
            gdn_harness::delta_rule_step(S, k.data(), q.data(), v.data(), decay, beta, scale,
                                         &expected_out[(static_cast<size_t>(t) * HV + h) * kHead]);
            for (int i = 0; i < kHead; ++i)
                for (int j = 0; j < kHead; ++j) page_of_head[j * kHead + i] = S[i * kHead + j];
        }
    }
    const bool out_ok = harness::compare("output", harness::halves_as_double(out), expected_out, 2e-3, 2e-3);
    const bool pool_ok = harness::compare("pool", std::vector<double>(pool_after.begin(), pool_after.end()),
                                          expected_pool, 1e-4, 1e-5);
    return harness::conclude(out_ok && pool_ok);
}

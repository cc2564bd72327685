// Gated-delta-rule forward recurrence (quessel): one dense forward call through the launch step the
// entry dispatches to for FP16 q, k, v, an FP32 gate holding the logarithm of the decay and an FP16
// beta, launch_gdn_forward_kv<__half, float, __half>, with an FP32 initial state and the final
// state returned (the gdn_forward_kernel<__half, float, __half, float, 128, 128, 4, 16, false>
// member), with the column groups the case gives (what the module's rule picks for its shape).
//
// The reference is the recurrence in FP64 from the same inputs: per token d = exp(gate),
// kS = S^T k, u = beta (v - d kS), S <- d S + k u^T, o = scale S^T q. The kernel computes in FP32
// with the hardware's approximate exponential; the output is FP16.
//
// Arguments: batch (sequences), tokens (per sequence), q_heads, v_heads, column_groups.
#include "gdn_forward_kernel.cuh"
#include "gdn_harness.h"
#include "harness.h"

using gdn_harness::kHead;

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int B = static_cast<int>(args.integer("batch", 2));
    const int T = static_cast<int>(args.integer("tokens", 256));
    const int Hq = static_cast<int>(args.integer("q_heads", 16));
    const int Hv = static_cast<int>(args.integer("v_heads", 32));
    const int cg = static_cast<int>(args.integer("column_groups", 4));
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHead));

    harness::Random random(31);
    const size_t qk_elements = static_cast<size_t>(B) * T * Hq * kHead;
    const size_t v_elements = static_cast<size_t>(B) * T * Hv * kHead;
    const size_t gate_elements = static_cast<size_t>(B) * T * Hv;
    const size_t state_elements = static_cast<size_t>(B) * Hv * kHead * kHead;
    // Keys of squared norm about 1 keep the recurrence bounded; decays in [0.8, 1), beta in [0.1, 1).
    const std::vector<uint16_t> q = harness::random_halves(random, qk_elements, -0.15, 0.15);
    const std::vector<uint16_t> k = harness::random_halves(random, qk_elements, -0.15, 0.15);
    const std::vector<uint16_t> v = harness::random_halves(random, v_elements, -1.0, 1.0);
    std::vector<float> gate(gate_elements);
    for (auto& g : gate) g = static_cast<float>(std::log(random.uniform(0.8, 1.0)));
    const std::vector<uint16_t> beta = harness::random_halves(random, gate_elements, 0.1, 1.0);
    std::vector<float> initial(state_elements);
    for (auto& s : initial) s = static_cast<float>(random.uniform(-0.1, 0.1));

    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_gate = harness::to_device(gate);
    void* d_beta = harness::to_device(beta);
    void* d_initial = harness::to_device(initial);
    void* d_out = harness::device_filled(v_elements * 2, 0xff);
    void* d_final = harness::device_filled(state_elements * 4, 0xff);

    std::printf("harness: B %d, T %d, Hq %d, Hv %d, %d column groups: grid %d x %d x %d of %d threads\n", B, T, Hq,
                Hv, cg, Hv, B, (2 * cg + 31) / (2 * cg), 32 * cg);
    quessel::launch_gdn_forward_kv<__half, float, __half>(
        static_cast<const __half*>(d_q), static_cast<const __half*>(d_k), static_cast<const __half*>(d_v),
        static_cast<const float*>(d_gate), static_cast<const __half*>(d_beta), d_initial, quessel::GdnDtype::kFloat,
        static_cast<__half*>(d_out), static_cast<float*>(d_final), B, T, Hq, Hv, kHead, kHead, scale,
        /*gate_is_linear=*/false, cg, /*stream=*/0);
    harness::finish("gdn forward");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, v_elements);
    const std::vector<float> final_state = harness::to_host<float>(d_final, state_elements);

    // Read once: q, k, v, gate, beta and the initial state; written once: the output and the final state.
    const double bytes = 2.0 * (2 * qk_elements + 2 * v_elements + gate_elements) + 4.0 * gate_elements +
                         4.0 * 2 * state_elements;
    // Per token and value head: S^T k, the update and S^T q, 2 K V FLOP each.
    harness::report_work(bytes, 6.0 * kHead * kHead * static_cast<double>(B) * T * Hv);

    std::vector<double> expected_out(v_elements), expected_final(state_elements);
    std::vector<double> S(static_cast<size_t>(kHead) * kHead), k_row(kHead), q_row(kHead), v_row(kHead);
    for (int b = 0; b < B; ++b) {
        for (int h = 0; h < Hv; ++h) {
            const int hq = h / (Hv / Hq);
            const size_t matrix = (static_cast<size_t>(b) * Hv + h) * kHead * kHead;
            for (size_t e = 0; e < S.size(); ++e) S[e] = initial[matrix + e];
            for (int t = 0; t < T; ++t) {
                const size_t token = static_cast<size_t>(b) * T + t;
                for (int i = 0; i < kHead; ++i) {
                    k_row[i] = harness::half_value(k[(token * Hq + hq) * kHead + i]);
                    q_row[i] = harness::half_value(q[(token * Hq + hq) * kHead + i]);
                    v_row[i] = harness::half_value(v[(token * Hv + h) * kHead + i]);
                }
                gdn_harness::delta_rule_step(S, k_row.data(), q_row.data(), v_row.data(),
                                             std::exp(static_cast<double>(gate[token * Hv + h])),
                                             harness::half_value(beta[token * Hv + h]), scale,
                                             &expected_out[(token * Hv + h) * kHead]);
            }
            for (size_t e = 0; e < S.size(); ++e) expected_final[matrix + e] = S[e];
        }
    }
    const bool out_ok = harness::compare("output", harness::halves_as_double(out), expected_out, 2e-3, 2e-3);
    const bool state_ok = harness::compare("final_state", std::vector<double>(final_state.begin(), final_state.end()),
                                           expected_final, 1e-4, 1e-4);
    return harness::conclude(out_ok && state_ok);
}

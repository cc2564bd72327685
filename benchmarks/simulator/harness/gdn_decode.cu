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
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHead));
    const size_t page = gdn_harness::page_elements(HV);

    harness::Random random(47);
    const gdn_harness::DecodeInputs in(random, tokens, H, HV);
    const std::vector<float> pool = gdn_harness::random_pool(random, slots, page);
    std::vector<int> state_indices(slots);
    for (int s = 0; s < slots; ++s) state_indices[s] = s;
    std::shuffle(state_indices.begin(), state_indices.end(), random.engine());
    state_indices.resize(tokens);
    if (tokens > 1) state_indices[tokens / 2] = -1;

    void* d_pool = harness::to_device(pool);
    void* d_indices = harness::to_device(state_indices);
    void* d_out = harness::device_filled(static_cast<size_t>(tokens) * HV * kHead * 2, 0xff);

    std::printf("harness: %d tokens, H %d, HV %d, %d column groups: grid %d x %d x %d of %d threads\n", tokens, H, HV,
                cg, HV, tokens, (2 * cg + 31) / (2 * cg), 32 * cg);
    quessel::launch_gdn_decode_mixed_qkv_global_state_kv<__half, float, float>(
        in.mixed_qkv_ptr(), in.a_ptr(), in.b_ptr(), in.A_log_ptr(), in.dt_bias_ptr(), static_cast<float*>(d_pool),
        static_cast<const int*>(d_indices), static_cast<__half*>(d_out), tokens, slots, static_cast<int64_t>(page), H,
        HV, kHead, kHead, in.W, scale, /*l2_normalize_qk=*/true, cg, /*stream=*/0);
    harness::finish("gdn decode");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, static_cast<size_t>(tokens) * HV * kHead);
    const std::vector<float> pool_after = harness::to_host<float>(d_pool, pool.size());

    // Read once: the packed rows, a, b, the per-head parameters, the indices and each valid token's
    // page; written once: the output and each valid token's page.
    int valid = 0;
    for (int s : state_indices) valid += s >= 0 ? 1 : 0;
    const double bytes = in.row_bytes(tokens) + 4.0 * tokens + 8.0 * valid * page;
    harness::report_work(bytes, 6.0 * kHead * kHead * static_cast<double>(valid) * HV);

    std::vector<double> expected_out(static_cast<size_t>(tokens) * HV * kHead, 0.0);
    std::vector<double> expected_pool(pool.begin(), pool.end());
    std::vector<double> S(static_cast<size_t>(kHead) * kHead);
    for (int t = 0; t < tokens; ++t) {
        const int slot = state_indices[t];
        if (slot < 0) continue;
        double* slot_page = &expected_pool[slot * page];
        for (int h = 0; h < HV; ++h) {
            gdn_harness::load_state(slot_page, h, S);
            in.step(t, h, S, scale, &expected_out[(static_cast<size_t>(t) * HV + h) * kHead]);
            gdn_harness::store_state(S, h, slot_page);
        }
    }
    return harness::conclude(gdn_harness::compare_decode(out, expected_out, pool_after, expected_pool));
}

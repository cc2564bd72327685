// Paged prefill: one launch through the launcher the prefill entry dispatches to for head
// dimension CASE_HEAD_DIM below 256 and cache code CASE_KV_DTYPE (the generic instance
// <D, KV, false x 7>), no window, no mask, no anchor. The M queries of a sequence are its last M
// tokens; the cache holds every token of the sequence in scattered pages.
//
// Compile-time: CASE_HEAD_DIM (16, 32, 64 or 128), CASE_KV_DTYPE (0 FP16, 1 E4M3).
// Arguments: batch, heads, kv_heads, queries (M), context (tokens of every sequence), page, causal.
#include "fused_mha_forward_paged_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif
#ifndef CASE_KV_DTYPE
#define CASE_KV_DTYPE 0
#endif
static_assert(CASE_HEAD_DIM < 256, "D = 256 has a variant selection of its own");

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 16));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 16));
    const int queries = static_cast<int>(args.integer("queries", 1024));
    const int context = static_cast<int>(args.integer("context", 1024));
    const int page = static_cast<int>(args.integer("page", 16));
    const bool causal = args.integer("causal", 0) != 0;
    constexpr int D = CASE_HEAD_DIM;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));

    harness::Random random(2468);
    const size_t q_elements = static_cast<size_t>(batch) * heads * queries * D;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    const harness::PagedCache cache(random, batch, context, page, kv_heads, D, CASE_KV_DTYPE);
    void* d_out = harness::device_filled(q_elements * 2, 0xff);
    void* d_lse = harness::device_filled(static_cast<size_t>(batch) * heads * queries * 4, 0xff);

    tavrin::launcher_flash_attention_forward_paged_impl<D, CASE_KV_DTYPE, false, false, false, false, false, false,
                                                        false>(
        harness::dense_view(d_q, {batch, heads, queries, D}), cache.k_view(), cache.v_view(),
        harness::dense_view(d_out, {batch, heads, queries, D}), harness::dense_view(d_lse, {batch, heads, queries}),
        cache.table_view(), cache.lens_view(),
        /*bfla_block_mask=*/nullptr, /*bfla_mask_block_n=*/0, 0, 0, 0, 0, /*mask tiles=*/0, 0, softmax_scale,
        causal, cache.k_scale, cache.v_scale, /*window_left=*/-1, /*window_right=*/-1, /*stream=*/0,
        /*anchor_lens=*/nullptr, /*anchored_window=*/0);
    harness::finish("paged prefill");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, q_elements);
    const std::vector<float> lse = harness::to_host<float>(d_lse, static_cast<size_t>(batch) * heads * queries);

    // Query m sits at position context - queries + m and sees key t when t <= its position
    // (causal) or always.
    const int offset = context > queries ? context - queries : 0;
    auto visible = [&](int m, int t) { return !causal || t <= offset + m; };
    double pairs = 0.0;
    for (int m = 0; m < queries; ++m)
        for (int t = 0; t < context; ++t) pairs += visible(m, t) ? 1.0 : 0.0;
    harness::report_work(2.0 * q_elements * 2 + 4.0 * lse.size() + cache.bytes(), 4.0 * batch * heads * pairs * D);

    // FP64 reference over the tokens gathered from the pages.
    std::vector<double> expected_out(q_elements), expected_lse(lse.size());
    std::vector<double> keys(static_cast<size_t>(context) * D), values(static_cast<size_t>(context) * D);
    std::vector<double> logits(context), qf(D);
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const int kv = h / (heads / kv_heads);
            for (int t = 0; t < context; ++t) {
                const size_t row = cache.row(b, t, kv);
                for (int d = 0; d < D; ++d) {
                    keys[static_cast<size_t>(t) * D + d] = cache.key(row + d);
                    values[static_cast<size_t>(t) * D + d] = cache.value(row + d);
                }
            }
            for (int m = 0; m < queries; ++m) {
                const size_t row = (static_cast<size_t>(b) * heads + h) * queries + m;
                for (int d = 0; d < D; ++d) qf[d] = harness::half_value(q[row * D + d]);
                double max_logit = -INFINITY;
                for (int t = 0; t < context; ++t) {
                    if (!visible(m, t)) continue;
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += qf[d] * keys[static_cast<size_t>(t) * D + d];
                    logits[t] = dot * softmax_scale;
                    max_logit = std::max(max_logit, logits[t]);
                }
                double sum = 0.0;
                for (int t = 0; t < context; ++t)
                    if (visible(m, t)) sum += (logits[t] = std::exp(logits[t] - max_logit));
                double* acc = &expected_out[row * D];
                for (int t = 0; t < context; ++t) {
                    if (!visible(m, t)) continue;
                    const double w = logits[t] / sum;
                    for (int d = 0; d < D; ++d) acc[d] += w * values[static_cast<size_t>(t) * D + d];
                }
                expected_lse[row] = max_logit + std::log(sum);
            }
        }
    }
    const bool out_ok =
        harness::compare("out", harness::halves_as_double(out), expected_out, 4e-3, 3e-3 * cache.value_bound());
    const bool lse_ok = harness::compare("softmax_lse", std::vector<double>(lse.begin(), lse.end()), expected_lse,
                                         1e-5, 1e-3);
    return harness::conclude(out_ok && lse_ok);
}

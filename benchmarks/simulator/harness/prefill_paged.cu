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
    constexpr size_t kElementBytes = CASE_KV_DTYPE == 0 ? 2 : 1;
    const int blocks_per_seq = (context + page - 1) / page;
    const int num_blocks = batch * blocks_per_seq;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));
    const float k_scale = CASE_KV_DTYPE == 0 ? 1.0f : 0.75f, v_scale = CASE_KV_DTYPE == 0 ? 1.0f : 1.25f;

    harness::Random random(2468);
    const size_t q_elements = static_cast<size_t>(batch) * heads * queries * D;
    const size_t cache_elements = static_cast<size_t>(num_blocks) * page * kv_heads * D;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    std::vector<uint16_t> k16, v16;
    std::vector<uint8_t> k8, v8;
    if (CASE_KV_DTYPE == 0) {
        k16 = harness::random_halves(random, cache_elements, -1.0, 1.0);
        v16 = harness::random_halves(random, cache_elements, -1.0, 1.0);
    } else {
        k8 = harness::random_e4m3(random, cache_elements);
        v8 = harness::random_e4m3(random, cache_elements);
    }
    std::vector<int> block_table(static_cast<size_t>(num_blocks));
    for (int i = 0; i < num_blocks; ++i) block_table[i] = i;
    std::shuffle(block_table.begin(), block_table.end(), random.engine());
    const std::vector<int> seq_lens(batch, context);

    void* d_q = harness::to_device(q);
    void* d_k = CASE_KV_DTYPE == 0 ? harness::to_device(k16) : harness::to_device(k8);
    void* d_v = CASE_KV_DTYPE == 0 ? harness::to_device(v16) : harness::to_device(v8);
    void* d_table = harness::to_device(block_table);
    void* d_lens = harness::to_device(seq_lens);
    void* d_out = harness::device_filled(q_elements * 2, 0xff);
    void* d_lse = harness::device_filled(static_cast<size_t>(batch) * heads * queries * 4, 0xff);

    tavrin::launcher_flash_attention_forward_paged_impl<D, CASE_KV_DTYPE, false, false, false, false, false, false,
                                                        false>(
        harness::dense_view(d_q, {batch, heads, queries, D}), harness::dense_view(d_k, {num_blocks, page, kv_heads, D}),
        harness::dense_view(d_v, {num_blocks, page, kv_heads, D}),
        harness::dense_view(d_out, {batch, heads, queries, D}), harness::dense_view(d_lse, {batch, heads, queries}),
        harness::dense_view(d_table, {batch, blocks_per_seq}), harness::dense_view(d_lens, {batch}),
        /*bfla_block_mask=*/nullptr, /*bfla_mask_block_n=*/0, 0, 0, 0, 0, /*mask tiles=*/0, 0, softmax_scale,
        causal, k_scale, v_scale, /*window_left=*/-1, /*window_right=*/-1, /*stream=*/0, /*anchor_lens=*/nullptr,
        /*anchored_window=*/0);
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
    harness::report_work(2.0 * q_elements * 2 + 4.0 * lse.size() +
                             2.0 * batch * kv_heads * static_cast<double>(context) * D * kElementBytes,
                         4.0 * batch * heads * pairs * D);

    // FP64 reference over the tokens gathered from the pages.
    auto cache_value = [&](bool key, size_t index) {
        if (CASE_KV_DTYPE == 0) return harness::half_value(key ? k16[index] : v16[index]);
        return harness::e4m3_value(key ? k8[index] : v8[index]) * (key ? k_scale : v_scale);
    };
    std::vector<double> expected_out(q_elements), expected_lse(lse.size());
    std::vector<double> keys(static_cast<size_t>(context) * D), values(static_cast<size_t>(context) * D);
    std::vector<double> logits(context), qf(D);
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const int kv = h / (heads / kv_heads);
            for (int t = 0; t < context; ++t) {
                const size_t row =
                    ((static_cast<size_t>(block_table[b * blocks_per_seq + t / page]) * page + t % page) * kv_heads + kv) * D;
                for (int d = 0; d < D; ++d) {
                    keys[static_cast<size_t>(t) * D + d] = cache_value(true, row + d);
                    values[static_cast<size_t>(t) * D + d] = cache_value(false, row + d);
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
    const double value_scale = CASE_KV_DTYPE == 0 ? 1.0 : 2.0 * v_scale;
    const bool out_ok =
        harness::compare("out", harness::halves_as_double(out), expected_out, 4e-3, 3e-3 * value_scale);
    const bool lse_ok = harness::compare("softmax_lse", std::vector<double>(lse.begin(), lse.end()), expected_lse,
                                         1e-5, 1e-3);
    return harness::conclude(out_ok && lse_ok);
}

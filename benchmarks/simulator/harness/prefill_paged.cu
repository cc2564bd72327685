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
    harness::report_digest("out", out);
    harness::report_digest("softmax_lse", lse);

    const harness::PrefillReference ref = harness::prefill_reference(q, cache, heads, queries, causal, softmax_scale);
    harness::report_work(2.0 * q_elements * 2 + 4.0 * lse.size() + cache.bytes(), 4.0 * batch * heads * ref.pairs * D);
    return harness::conclude(harness::compare_prefill(out, lse, ref, cache.value_bound()));
}

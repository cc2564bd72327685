// Split-KV paged prefill (D = 256, FP16 cache): one call of the launcher the split-KV entry
// dispatches to when the keys make more than one split, the low-shared-memory instance
// <256, 0, true, contig_fast, false> (contig_fast for pages of 16, no environment switch set): the
// partial kernel over (M / 16, S, B * H) into FP32 workspaces, then the merge kernel. The M
// queries of a sequence are its last M tokens; the cache holds every token in scattered pages.
//
// Arguments: batch, heads, kv_heads, queries (M), context (tokens of every sequence, also
// max_kv_len), page (a multiple of 16), causal, split_tokens (keys per split, rounded up to whole
// 128-key tiles).
#include "fused_mha_forward_paged_splitkv.cuh"
#include "harness.h"

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 16));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 16));
    const int queries = static_cast<int>(args.integer("queries", 64));
    const int context = static_cast<int>(args.integer("context", 1024));
    const int page = static_cast<int>(args.integer("page", 16));
    const bool causal = args.integer("causal", 0) != 0;
    const int split_tokens = static_cast<int>(args.integer("split_tokens", 256));
    constexpr int D = 256;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));

    // The variant selection of the entry for an FP16 cache: contig_fast for pages of 16.
    const bool contig_fast = page == 16;
    const tavrin::SplitKvGeometry geometry =
        tavrin::splitkv_geometry(tavrin::prefill_paged_block_n(D, true, false), split_tokens, context);
    const int splits = static_cast<int>(geometry.num_splits);
    if (splits <= 1) {
        std::printf("harness: one split: the entry takes the ordinary paged prefill instead\n");
        return 1;
    }

    harness::Random random(1357);
    const size_t q_elements = static_cast<size_t>(batch) * heads * queries * D;
    const size_t rows = static_cast<size_t>(batch) * heads * queries;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    const harness::PagedCache cache(random, batch, context, page, kv_heads, D, /*kv_dtype=*/0);
    void* d_out = harness::device_filled(q_elements * 2, 0xff);
    void* d_lse = harness::device_filled(rows * 4, 0xff);
    // Workspaces [B, H, S, M(, 256)], NaN until the partial kernel writes them.
    void* d_split_out = harness::device_filled(rows * splits * D * 4, 0xff);
    void* d_split_max = harness::device_filled(rows * splits * 4, 0xff);
    void* d_split_sum = harness::device_filled(rows * splits * 4, 0xff);

    const auto launch = contig_fast
                            ? &tavrin::launcher_flash_attention_forward_paged_splitkv_impl<D, 0, true, true, false>
                            : &tavrin::launcher_flash_attention_forward_paged_splitkv_impl<D, 0, true, false, false>;
    launch(harness::dense_view(d_q, {batch, heads, queries, D}), cache.k_view(), cache.v_view(),
           harness::dense_view(d_out, {batch, heads, queries, D}), harness::dense_view(d_lse, {batch, heads, queries}),
           harness::dense_view(d_split_out, {batch, heads, splits, queries, D}),
           harness::dense_view(d_split_max, {batch, heads, splits, queries}),
           harness::dense_view(d_split_sum, {batch, heads, splits, queries}), cache.table_view(), cache.lens_view(),
           softmax_scale, causal, cache.k_scale, cache.v_scale, /*window_left=*/-1, /*window_right=*/-1, split_tokens,
           /*max_kv_len=*/context, /*stream=*/0);
    harness::finish("split-KV prefill");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, q_elements);
    const std::vector<float> lse = harness::to_host<float>(d_lse, rows);
    harness::report_digest("out", out);
    harness::report_digest("softmax_lse", lse);

    // The workspaces are the family's own choice, not part of the minimum.
    const harness::PrefillReference ref = harness::prefill_reference(q, cache, heads, queries, causal, softmax_scale);
    harness::report_work(2.0 * q_elements * 2 + 4.0 * lse.size() + cache.bytes(), 4.0 * batch * heads * ref.pairs * D);
    return harness::conclude(harness::compare_prefill(out, lse, ref, cache.value_bound()));
}

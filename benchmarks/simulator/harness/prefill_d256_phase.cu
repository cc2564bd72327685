// Fixed-length D = 256 paged prefill on FP16 pages of 784 tokens, 32 query rows per CTA.
//   CASE_SPLITKV3 0: the phase kernel, the instance <causal, true, true> that the prefill entry's
//     dispatch takes for these pages with no environment switch set (and that the fixed entry
//     launches, causal), one launch over (M / 32, 1, B * H).
//   CASE_SPLITKV3 1: the three-way split of the fixed entry for one sequence (B = 1, causal, the
//     key length given by the host): the partial kernel over (M / 32, 3, H) into FP32 workspaces,
//     then the merge kernel.
// The M queries of a sequence are its last M tokens; the cache holds every token in scattered
// pages.
//
// Arguments: batch, heads, kv_heads, queries (M, at least 32), context (tokens of every sequence:
// seq_lens, or actual_n of the split), causal (the phase kernel only; the split is causal).
#include "fused_mha_forward_paged_d256_bm32_phase.cuh"
#include "harness.h"

#ifndef CASE_SPLITKV3
#define CASE_SPLITKV3 0
#endif

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 16));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 16));
    const int queries = static_cast<int>(args.integer("queries", 256));
    const int context = static_cast<int>(args.integer("context", 1024));
    const bool causal = CASE_SPLITKV3 || args.integer("causal", 1) != 0;
    constexpr int D = tavrin::D256_BM32_PHASE_D;
    constexpr int kPage = tavrin::D256_BM32_PHASE_PAGE_BLOCK_SIZE;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));
    if (queries < tavrin::D256_BM32_PHASE_BLOCK_M || (CASE_SPLITKV3 && (batch != 1 || context < queries))) {
        std::printf("harness: the fixed path needs M >= 32 (and for the split B = 1, context >= M)\n");
        return 1;
    }

    harness::Random random(8642);
    const size_t q_elements = static_cast<size_t>(batch) * heads * queries * D;
    const size_t rows = static_cast<size_t>(batch) * heads * queries;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    const harness::PagedCache cache(random, batch, context, kPage, kv_heads, D, /*kv_dtype=*/0);
    void* d_out = harness::device_filled(q_elements * 2, 0xff);
    void* d_lse = harness::device_filled(rows * 4, 0xff);
    const tavrin::TensorView q_view = harness::dense_view(d_q, {batch, heads, queries, D});
    const tavrin::TensorView out_view = harness::dense_view(d_out, {batch, heads, queries, D});
    const tavrin::TensorView lse_view = harness::dense_view(d_lse, {batch, heads, queries});

#if CASE_SPLITKV3
    // Workspaces [1, H, 3, M(, 256)], NaN until the partial kernel writes them.
    constexpr int kSplits = tavrin::D256Bm32SplitKv3Traits::kSplits;
    void* d_split_out = harness::device_filled(rows * kSplits * D * 4, 0xff);
    void* d_split_max = harness::device_filled(rows * kSplits * 4, 0xff);
    void* d_split_sum = harness::device_filled(rows * kSplits * 4, 0xff);
    tavrin::launch_flash_attention_forward_paged_d256_bm32_splitkv3_kernel(
        q_view, cache.k_view(), cache.v_view(), out_view, lse_view,
        harness::dense_view(d_split_out, {1, heads, kSplits, queries, D}),
        harness::dense_view(d_split_max, {1, heads, kSplits, queries}),
        harness::dense_view(d_split_sum, {1, heads, kSplits, queries}), cache.table_view(), /*actual_n=*/context,
        softmax_scale, /*stream=*/0);
#else
    const auto launch = causal ? &tavrin::launch_flash_attention_forward_paged_d256_bm32_phase_kernel<true, true, true>
                               : &tavrin::launch_flash_attention_forward_paged_d256_bm32_phase_kernel<false, true, true>;
    launch(q_view, cache.k_view(), cache.v_view(), out_view, lse_view, cache.table_view(), cache.lens_view(),
           softmax_scale, /*stream=*/0);
#endif
    harness::finish("fixed D256 prefill");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, q_elements);
    const std::vector<float> lse = harness::to_host<float>(d_lse, rows);

    const harness::PrefillReference ref = harness::prefill_reference(q, cache, heads, queries, causal, softmax_scale);
    harness::report_work(2.0 * q_elements * 2 + 4.0 * lse.size() + cache.bytes(), 4.0 * batch * heads * ref.pairs * D);
    return harness::conclude(harness::compare_prefill(out, lse, ref, cache.value_bound()));
}

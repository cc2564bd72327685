// Decode QK-score dump over a paged KV cache: one launch of the launcher instance that the
// decode_qk_scores entry dispatches to for <HEAD_DIM, PARTITION_SIZE, KV_DTYPE>, into a scores
// tensor laid out and filled as the entry lays it out: [batch, heads, partitions, PARTITION_SIZE]
// FP32 with partitions = ceil(page * blocks per sequence / PARTITION_SIZE), every entry -1e30
// before the launch. The kernel writes scale * q.k (times k_scale for FP8 caches) of every token
// within its sequence's length, -1e30 for a token whose block lies outside the cache, and nothing
// else: the entries past a sequence's length keep the fill.
//
// Compile-time: CASE_HEAD_DIM, CASE_PARTITION_SIZE, CASE_KV_DTYPE (0 FP16, 1 E4M3).
// Arguments: batch, heads, kv_heads, context (tokens the block table holds per sequence), page
// (tokens per block), shorten (sequence b is context - b * shorten tokens long, so later
// sequences end inside a partition or leave whole partitions unwritten), invalid_block (1: the
// second block-table entry of the first sequence names a block outside the cache).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "decode_qk_scores_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif
#ifndef CASE_PARTITION_SIZE
#define CASE_PARTITION_SIZE 512
#endif
#ifndef CASE_KV_DTYPE
#define CASE_KV_DTYPE 0
#endif

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 32));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 8));
    const int context = static_cast<int>(args.integer("context", 4096));
    const int page = static_cast<int>(args.integer("page", 16));
    const int shorten = static_cast<int>(args.integer("shorten", 0));
    const bool invalid_block = args.integer("invalid_block", 0) != 0;
    constexpr int D = CASE_HEAD_DIM;
    constexpr int P = CASE_PARTITION_SIZE;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    const float masked = -1e30f;

    harness::Random random(2468);
    const std::vector<uint16_t> q = harness::random_halves(random, static_cast<size_t>(batch) * heads * D, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    harness::PagedCache cache(random, batch, context, page, kv_heads, D, CASE_KV_DTYPE);
    for (int b = 0; b < batch; ++b) cache.seq_lens[b] = std::max(0, context - b * shorten);
    harness::check_cuda(cudaMemcpy(cache.d_lens, cache.seq_lens.data(), batch * sizeof(int), cudaMemcpyHostToDevice),
                        "cudaMemcpy");
    // The table the kernel reads; the cache's own table stays whole for the reference's rows.
    std::vector<int> table = cache.block_table;
    if (invalid_block && cache.blocks_per_seq > 1) {
        table[1] = cache.num_blocks;
        harness::check_cuda(cudaMemcpy(cache.d_table, table.data(), table.size() * sizeof(int), cudaMemcpyHostToDevice),
                            "cudaMemcpy");
    }

    const int partitions = (page * cache.blocks_per_seq + P - 1) / P;
    const size_t score_elements = static_cast<size_t>(batch) * heads * partitions * P;
    void* d_scores = harness::to_device(std::vector<float>(score_elements, masked));

    tavrin::launch_flash_attention_decode_qk_scores<D, P, CASE_KV_DTYPE>(
        harness::dense_view(d_q, {batch, heads, D}), cache.k_view(), cache.table_view(), cache.lens_view(),
        harness::dense_view(d_scores, {batch, heads, partitions, P}), scale, cache.k_scale, /*stream=*/0);
    harness::finish("decode QK scores");
    const std::vector<float> scores = harness::to_host<float>(d_scores, score_elements);

    // K of every token once per KV head, q, and the scores of the tokens within the lengths.
    double tokens = 0.0;
    for (int b = 0; b < batch; ++b) tokens += cache.seq_lens[b];
    harness::report_work(static_cast<double>(kv_heads) * tokens * D * cache.element_bytes() + 2.0 * batch * heads * D +
                             4.0 * heads * tokens,
                         2.0 * heads * tokens * D);

    // FP64 reference: scale * k_scale * q.k for a token within the length, -1e30 for one of a
    // block outside the cache and (the fill) for every entry past the length. Query head h reads
    // KV head h / (heads / kv_heads).
    std::vector<double> got_written, expected_written, got_unwritten;
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const int kv = h / (heads / kv_heads);
            const uint16_t* q_row = &q[(static_cast<size_t>(b) * heads + h) * D];
            const float* score_row = &scores[(static_cast<size_t>(b) * heads + h) * partitions * P];
            for (int t = 0; t < partitions * P; ++t) {
                if (t >= cache.seq_lens[b]) {
                    got_unwritten.push_back(score_row[t]);
                    continue;
                }
                double expected = masked;
                const int entry = table[static_cast<size_t>(b) * cache.blocks_per_seq + t / page];
                if (entry >= 0 && entry < cache.num_blocks) {
                    const size_t row = cache.row(b, t, kv);
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += harness::half_value(q_row[d]) * cache.key(row + d);
                    expected = dot * scale;
                }
                got_written.push_back(score_row[t]);
                expected_written.push_back(expected);
            }
        }
    }
    // Products of FP16 queries (|q| < 2) and FP16 or unscaled E4M3 keys (|k| < 2) are exact in FP32;
    // what differs is the FP32 sum of D of them (within D units of 2^-24 of the sum of |q_d k_d| <
    // 4 D) and the rounding of the factor.
    const double sum_bound = 4.0 * D * D * std::ldexp(1.0, -24) * scale * cache.k_scale;
    const bool written_ok = harness::compare("scores", got_written, expected_written, 1e-6, sum_bound);
    const bool unwritten_ok = harness::compare("past_length", got_unwritten,
                                               std::vector<double>(got_unwritten.size(), masked), 0.0, 0.0);
    return harness::conclude(written_ok && unwritten_ok);
}

// Grouped verification over a paged E5M2 cache: one call of the verification operator for one
// request (partial kernel on grid (QTILE / 8, splits, 1), then the combine kernel on grid
// (query, 6, 1)) through the instances the entry picks for `query` draft tokens with a run-time
// page size (page other than 1648 / 3296): partial <QTILE, TWO_PASS, 0, query == 1, no fixed
// layout, no staged ids, E5M2, dense, FP16 partials>, combine <QTILE, query == 1, FP16 partials>,
// with the entry's attribute calls.
//
// The query rows are draft tokens 6 heads wide (head dimension 256) that share the cache's single
// KV head: row r is the token at position length - query + r and sees the keys up to it.
//
// Compile-time: CASE_QUERY (1 .. 16 draft tokens), CASE_TWO_PASS (0: the one-pass variant).
// Arguments: context (keys of the request, the draft tokens included), page (tokens per block).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "flash_decode_grouped_launcher.cuh"
#include "harness.h"

#ifndef CASE_QUERY
#define CASE_QUERY 8
#endif
#ifndef CASE_TWO_PASS
#define CASE_TWO_PASS 0
#endif
static_assert(CASE_QUERY >= 1 && CASE_QUERY <= 16, "1 to 16 draft tokens");

namespace {

constexpr int kHeads = tavrin::kGroupedHeads;
constexpr int D = tavrin::kGroupedHeadDim;
constexpr int kQtile = CASE_QUERY <= 8 ? 8 : 16;
constexpr bool kSingleQuery = CASE_QUERY == 1;

// E5M2 codes of magnitude in [2^-3, 2) with either sign (no infinities or NaN): the FP16 value
// whose high byte is the code.
std::vector<uint8_t> random_e5m2(harness::Random& random, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& code : out) {
        const int exponent = 12 + static_cast<int>(random.below(4));  // 2^-3 .. 2^0
        code = static_cast<uint8_t>((random.below(2) << 7) | (exponent << 2) | random.below(4));
    }
    return out;
}

double e5m2_value(uint8_t code) { return harness::half_value(static_cast<uint16_t>(code << 8)); }

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int context = static_cast<int>(args.integer("context", 8192));
    const int page = static_cast<int>(args.integer("page", 16));
    const int rows = CASE_QUERY;
    const int blocks = (context + page - 1) / page;
    const int splits = tavrin::grouped_split_cap(kQtile);
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));
    const float k_scale = 0.75f, v_scale = 1.25f;

    harness::Random random(5791);
    const std::vector<uint16_t> q = harness::random_halves(random, static_cast<size_t>(rows) * kHeads * D, -2.0, 2.0);
    const std::vector<uint8_t> k = random_e5m2(random, static_cast<size_t>(blocks) * page * D);
    const std::vector<uint8_t> v = random_e5m2(random, static_cast<size_t>(blocks) * page * D);
    const std::vector<int> block_table = harness::scattered_block_table(random, blocks);

    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_table = harness::to_device(block_table);
    void* d_lens = harness::to_device(std::vector<int>{context});
    void* d_out = harness::device_filled(q.size() * 2, 0xff);
    void* d_partial = harness::device_filled(static_cast<size_t>(splits) * kQtile * kHeads * D * 2, 0xff);
    void* d_lse = harness::device_filled(static_cast<size_t>(splits) * kQtile * kHeads * 4, 0xff);

    using Partial = tavrin::GroupedPartialLauncher<kQtile, CASE_TWO_PASS != 0, 0, kSingleQuery, false, false,
                                                   kKvCacheDtypeFp8E5m2, false, __half, false, false>;
    harness::check_cuda(Partial::set_max_dynamic_shared_memory(), "partial kernel shared memory");
    harness::check_cuda(Partial::set_preferred_carveout(100), "partial kernel carveout");
    tavrin::GroupedPartialParams p{};
    p.q = d_q;
    p.k_cache = d_k;
    p.v_cache = d_v;
    p.block_table = static_cast<const int*>(d_table);
    p.seq_lens = static_cast<const int*>(d_lens);
    p.partial_out = d_partial;
    p.partial_lse = static_cast<float*>(d_lse);
    p.query_rows = rows;
    p.max_blocks_per_seq = blocks;
    p.page_size = page;
    p.k_stride_page = static_cast<int64_t>(page) * D;  // cache [blocks, page, 1, 256]
    p.k_stride_slot = D;
    p.k_stride_head = D;
    p.v_stride_page = static_cast<int64_t>(page) * D;
    p.v_stride_slot = D;
    p.v_stride_head = D;
    p.qk_scale = softmax_scale * k_scale;
    p.v_scale = v_scale;
    p.masks = nullptr;
    p.num_requests = 1;
    p.row_lens = nullptr;
    p.num_cache_blocks = blocks;
    Partial::launch(p, dim3(kQtile / 8, splits, 1), /*stream=*/0);
    tavrin::GroupedCombineParams c{};
    c.partial_out = d_partial;
    c.partial_lse = static_cast<const float*>(d_lse);
    c.seq_lens = static_cast<const int*>(d_lens);
    c.out = d_out;
    c.query_rows = rows;
    c.row_lens = nullptr;
    c.kv_capacity = tavrin::paged_table_capacity(page, blocks);
    tavrin::GroupedCombineLauncher<kQtile, kSingleQuery, __half, false>::launch(c, 1, /*stream=*/0);
    harness::finish("grouped verification");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, q.size());

    // K and V of every key once, q and out.
    harness::report_work(2.0 * context * D + 2.0 * q.size() * 2,
                         4.0 * kHeads * D * (static_cast<double>(rows) * context - rows * (rows - 1) / 2.0));

    // FP64 reference: row r sees keys 0 .. context - rows + r.
    auto row_of = [&](int t) {
        return (static_cast<size_t>(block_table[t / page]) * page + t % page) * D;
    };
    std::vector<double> expected(out.size());
    std::vector<double> logits(context);
    for (int r = 0; r < rows; ++r) {
        const int visible = context - rows + r + 1;
        for (int h = 0; h < kHeads; ++h) {
            const uint16_t* q_row = &q[(static_cast<size_t>(r) * kHeads + h) * D];
            double max_logit = -INFINITY;
            for (int t = 0; t < visible; ++t) {
                const size_t row = row_of(t);
                double dot = 0.0;
                for (int d = 0; d < D; ++d) dot += harness::half_value(q_row[d]) * e5m2_value(k[row + d]) * k_scale;
                logits[t] = dot * softmax_scale;
                max_logit = std::max(max_logit, logits[t]);
            }
            double sum = 0.0;
            for (int t = 0; t < visible; ++t) sum += (logits[t] = std::exp(logits[t] - max_logit));
            double* acc = &expected[(static_cast<size_t>(r) * kHeads + h) * D];
            for (int t = 0; t < visible; ++t) {
                const size_t row = row_of(t);
                for (int d = 0; d < D; ++d) acc[d] += logits[t] / sum * e5m2_value(v[row + d]) * v_scale;
            }
        }
    }
    return harness::conclude(
        harness::compare("out", harness::halves_as_double(out), expected, 4e-3, 3e-3 * 2.0 * v_scale));
}

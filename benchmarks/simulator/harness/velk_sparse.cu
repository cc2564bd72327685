// Block-sparse non-causal D128 attention (skelvin): pack_block_map, then sparse_attention (the
// 64 x 64 block-sparse instance of the FMHA template) over FP16 [batch, 64 N, heads, 128] tensors.
// The block map selects each key tile for each query tile with probability `density_percent` (at
// least one per row); tile t holds block_sizes[t] tokens, drawn from [min_size, 64] (the last tile
// at min_size). The output starts as zeros, as the operator allocates it.
//
// Arguments: batch, heads, blocks (N), density_percent, min_size.
#include "harness.h"
#include "velk_launch.h"

constexpr int kHeadDim = 128;
constexpr int kTile = 64;

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 20));
    const int blocks = static_cast<int>(args.integer("blocks", 8));
    const int density = static_cast<int>(args.integer("density_percent", 50));
    const int min_size = static_cast<int>(args.integer("min_size", 40));
    const int tokens = blocks * kTile;
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));

    harness::Random random(77);
    const size_t elements = static_cast<size_t>(batch) * tokens * heads * kHeadDim;
    const std::vector<uint16_t> q = harness::random_halves(random, elements, -2.0, 2.0);
    const std::vector<uint16_t> k = harness::random_halves(random, elements, -1.0, 1.0);
    const std::vector<uint16_t> v = harness::random_halves(random, elements, -1.0, 1.0);
    const size_t rows = static_cast<size_t>(batch) * heads * blocks;
    std::vector<uint8_t> block_map(rows * blocks);
    for (size_t r = 0; r < rows; ++r) {
        for (int j = 0; j < blocks; ++j) block_map[r * blocks + j] = random.below(100) < density ? 1 : 0;
        block_map[r * blocks + random.below(blocks)] = 1;
    }
    std::vector<int> block_sizes(blocks);
    for (int t = 0; t < blocks; ++t) block_sizes[t] = min_size + static_cast<int>(random.below(kTile - min_size + 1));
    block_sizes[blocks - 1] = min_size;

    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_out = harness::device_filled(elements * 2, 0);
    void* d_map = harness::to_device(block_map);
    void* d_sizes = harness::to_device(block_sizes);
    void* d_indices = harness::device_filled(rows * blocks * 4, 0xff);
    void* d_counts = harness::device_filled(rows * 4, 0xff);

    velk::launch_pack_block_map(static_cast<const bool*>(d_map), static_cast<int32_t*>(d_indices),
                                static_cast<int32_t*>(d_counts), blocks, static_cast<int32_t>(rows), 0);
    velk::AttentionOperands operands =
        velk::attention_operands(d_q, d_k, d_v, d_out, tokens, tokens, heads, batch * heads, scale);
    operands.block_indices = static_cast<const int32_t*>(d_indices);
    operands.block_counts = static_cast<const int32_t*>(d_counts);
    operands.block_sizes = static_cast<const int32_t*>(d_sizes);
    operands.blocks = blocks;
    velk::launch_sparse_attention(operands, 0);
    harness::finish("pack_block_map, sparse_attention");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, elements);

    // FP64 reference: query slot i of tile i / 64 (a token when i % 64 < its block size) attends
    // the key slots j of the selected tiles that hold tokens; padding rows stay 0.
    auto is_token = [&](int slot) { return slot % kTile < block_sizes[slot / kTile]; };
    std::vector<double> got, expected;
    std::vector<double> logits(tokens), qf(kHeadDim), acc(kHeadDim);
    double pairs = 0.0, query_rows = 0.0, key_rows = 0.0;
    const size_t row_stride = static_cast<size_t>(heads) * kHeadDim;
    for (int b = 0; b < batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            for (int i = 0; i < tokens; ++i) {
                const size_t q_row = (static_cast<size_t>(b) * tokens + i) * row_stride + h * kHeadDim;
                std::fill(acc.begin(), acc.end(), 0.0);
                if (is_token(i)) {
                    const uint8_t* selects = &block_map[((static_cast<size_t>(b) * heads + h) * blocks + i / kTile) * blocks];
                    auto visible = [&](int j) { return selects[j / kTile] != 0 && is_token(j); };
                    for (int d = 0; d < kHeadDim; ++d) qf[d] = harness::half_value(q[q_row + d]);
                    double max_logit = -INFINITY;
                    for (int j = 0; j < tokens; ++j) {
                        if (!visible(j)) continue;
                        const size_t k_row = (static_cast<size_t>(b) * tokens + j) * row_stride + h * kHeadDim;
                        double dot = 0.0;
                        for (int d = 0; d < kHeadDim; ++d) dot += qf[d] * harness::half_value(k[k_row + d]);
                        logits[j] = dot * scale;
                        max_logit = std::max(max_logit, logits[j]);
                        pairs += 1.0;
                    }
                    double sum = 0.0;
                    for (int j = 0; j < tokens; ++j)
                        if (visible(j)) sum += (logits[j] = std::exp(logits[j] - max_logit));
                    for (int j = 0; j < tokens; ++j) {
                        if (!visible(j)) continue;
                        const size_t v_row = (static_cast<size_t>(b) * tokens + j) * row_stride + h * kHeadDim;
                        for (int d = 0; d < kHeadDim; ++d) acc[d] += logits[j] / sum * harness::half_value(v[v_row + d]);
                    }
                    query_rows += 1.0;
                }
                for (int d = 0; d < kHeadDim; ++d) {
                    got.push_back(harness::half_value(out[q_row + d]));
                    expected.push_back(acc[d]);
                }
            }
        }
    }
    // The token rows of K and V of every key tile some query tile of the (batch, head) selects.
    for (size_t bh = 0; bh < static_cast<size_t>(batch) * heads; ++bh) {
        for (int j = 0; j < blocks; ++j) {
            bool used = false;
            for (int i = 0; i < blocks; ++i) used = used || block_map[(bh * blocks + i) * blocks + j] != 0;
            if (used) key_rows += block_sizes[j];
        }
    }
    harness::report_work(2.0 * query_rows * kHeadDim * 2 + 2.0 * key_rows * kHeadDim * 2, 4.0 * pairs * kHeadDim);
    return harness::conclude(harness::compare("out", got, expected, 0.0, 1.5e-3));
}

// skelvin's VSA tile layout: tile_three gathers q, k and v [batch, tokens, heads, 128] into 64-slot
// tiles by a source map (slots whose source is out of range become zeros), then gate_untiling
// takes a tiled result back to token order, adding the per-tile compressed rows times a per-token
// gate. The source map sends the tokens, in a shuffled order, to the first slots of each tile
// (`fill` of 64 per tile; the rest padding); the untiling map is its inverse, with every 16th
// token sent out of range.
//
// Arguments: batch, tokens, heads, fill.
#include "harness.h"
#include "vsa_layout.h"

constexpr int kHeadDim = 128;
constexpr int kTile = 64;

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int tokens = static_cast<int>(args.integer("tokens", 2000));
    const int heads = static_cast<int>(args.integer("heads", 4));
    const int fill = static_cast<int>(args.integer("fill", 63));
    const int tiles = (tokens + fill - 1) / fill;
    const int tiled = tiles * kTile;
    const int64_t row_vectors = static_cast<int64_t>(heads) * kHeadDim / 8;

    harness::Random random(5);
    const size_t elements = static_cast<size_t>(batch) * tokens * heads * kHeadDim;
    const size_t tiled_elements = static_cast<size_t>(batch) * tiled * heads * kHeadDim;
    const size_t compressed_elements = static_cast<size_t>(batch) * tiles * heads * kHeadDim;
    const std::vector<uint16_t> q = harness::random_halves(random, elements, -1.0, 1.0);
    const std::vector<uint16_t> k = harness::random_halves(random, elements, -1.0, 1.0);
    const std::vector<uint16_t> v = harness::random_halves(random, elements, -1.0, 1.0);
    const std::vector<uint16_t> sparse = harness::random_halves(random, tiled_elements, -1.0, 1.0);
    const std::vector<uint16_t> compressed = harness::random_halves(random, compressed_elements, -1.0, 1.0);
    const std::vector<uint16_t> gate = harness::random_halves(random, elements, -1.0, 1.0);
    std::vector<int> order(tokens);
    for (int s = 0; s < tokens; ++s) order[s] = s;
    std::shuffle(order.begin(), order.end(), random.engine());
    std::vector<int> source(tiled, -1), untile(tokens);
    for (int n = 0; n < tokens; ++n) {
        const int slot = (n / fill) * kTile + n % fill;
        source[slot] = order[n];
        untile[order[n]] = order[n] % 16 == 15 ? tiled : slot;
    }

    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_sparse = harness::to_device(sparse);
    void* d_compressed = harness::to_device(compressed);
    void* d_gate = harness::to_device(gate);
    void* d_source = harness::to_device(source);
    void* d_untile = harness::to_device(untile);
    void* d_tiled = harness::device_filled(3 * tiled_elements * 2, 0xff);
    void* d_result = harness::device_filled(elements * 2, 0xff);

    velk_vsa_layout::launch_tile_three(d_q, d_k, d_v, static_cast<const int32_t*>(d_source), d_tiled,
                                       static_cast<int64_t>(3 * tiled_elements / 8), tokens, tiled, row_vectors, batch,
                                       0);
    velk_vsa_layout::launch_gate_untiling(d_sparse, d_compressed, d_gate, static_cast<const int32_t*>(d_untile),
                                          d_result, static_cast<int64_t>(elements / 8), tokens, tiled, row_vectors, 0);
    harness::finish("tile_three, gate_untiling");
    const std::vector<uint16_t> tiled_out = harness::to_host<uint16_t>(d_tiled, 3 * tiled_elements);
    const std::vector<uint16_t> result = harness::to_host<uint16_t>(d_result, elements);

    // Both kernels move each of their output bytes once and read each input byte they need once.
    harness::report_work(2.0 * (3.0 * tiled_elements + 3.0 * elements) +
                             2.0 * (2.0 * elements + static_cast<double>(tokens) * batch * heads * kHeadDim) +
                             4.0 * (tiled + tokens),
                         0.0);

    // References, exact: the gather copies bits; the combination is the FP16 product rounded,
    // then the FP16 sum rounded (binary16 arithmetic in double, each result rounded once).
    std::vector<uint16_t> tiled_expected(3 * tiled_elements), result_expected(elements);
    const size_t row = static_cast<size_t>(heads) * kHeadDim;
    const std::vector<uint16_t>* inputs[3] = {&q, &k, &v};
    for (int which = 0; which < 3; ++which)
        for (int b = 0; b < batch; ++b)
            for (int t = 0; t < tiled; ++t)
                for (size_t c = 0; c < row; ++c)
                    tiled_expected[((static_cast<size_t>(which) * batch + b) * tiled + t) * row + c] =
                        source[t] < 0 ? 0 : (*inputs[which])[(static_cast<size_t>(b) * tokens + source[t]) * row + c];
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < tokens; ++s)
            for (size_t c = 0; c < row; ++c) {
                const size_t i = (static_cast<size_t>(b) * tokens + s) * row + c;
                const int t = untile[s];
                if (t < 0 || t >= tiled) {
                    result_expected[i] = 0;
                    continue;
                }
                const double a = harness::half_value(sparse[(static_cast<size_t>(b) * tiled + t) * row + c]);
                const double m = harness::half_value(compressed[(static_cast<size_t>(b) * tiles + t / kTile) * row + c]);
                const double product = harness::half_value(harness::half_bits_any(m * harness::half_value(gate[i])));
                result_expected[i] = harness::half_bits_any(a + product);
            }
    const bool tiled_ok = harness::compare_exact("tiled", tiled_out, tiled_expected);
    const bool result_ok = harness::compare_exact("untiled", result, result_expected);
    return harness::conclude(tiled_ok && result_ok);
}

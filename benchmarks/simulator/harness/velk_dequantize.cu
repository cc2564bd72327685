// INT8 dequantisation: one call of the launcher the dequantize entry uses, dequantize_rows for a
// row-major weight [rows, cols] or (CASE_COLUMNS) dequantize_columns for a column-major one (strides
// (1, rows)), one FP32 scale per row. A grid capped at 65535 blocks: shapes past 16,776,960
// elements make every thread take several elements.
//
// The reference is exact: the INT8 value times the row's scale in FP32 (as the kernel multiplies),
// rounded once to FP16; outputs are compared bit for bit. Scales span 2^-30 .. 2^6, so FP16
// subnormals, rounding ties and overflow to infinity all occur.
//
// Compile-time: CASE_COLUMNS (0 row-major, 1 column-major). Arguments: rows, cols.
#include "harness.h"
#include "velk_w8a16_launch.h"

#ifndef CASE_COLUMNS
#define CASE_COLUMNS 0
#endif

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int64_t rows = args.integer("rows", 4096);
    const int64_t cols = args.integer("cols", 1408);
    const size_t count = static_cast<size_t>(rows * cols);

    harness::Random random(31337);
    std::vector<int8_t> weight(count);
    for (auto& w : weight) w = static_cast<int8_t>(random.below(256) - 128);
    std::vector<float> scale(static_cast<size_t>(rows));
    for (auto& s : scale) s = static_cast<float>(random.uniform(1.0, 2.0) * std::ldexp(1.0, static_cast<int>(random.below(37)) - 30));

    void* d_weight = harness::to_device(weight);
    void* d_scale = harness::to_device(scale);
    void* d_out = harness::device_filled(count * 2, 0xff);
    brannock::launch_dequantize(static_cast<const int8_t*>(d_weight), static_cast<const float*>(d_scale), d_out, rows,
                                cols, CASE_COLUMNS != 0, /*stream=*/0);
    harness::finish("dequantize");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, count);

    std::printf("harness: %s weight [%lld, %lld], %.2f MB of INT8 read, %.2f MB of FP16 written\n",
                CASE_COLUMNS ? "column-major" : "row-major", static_cast<long long>(rows), static_cast<long long>(cols),
                count / 1e6, 2.0 * count / 1e6);
    harness::report_work(3.0 * count + 4.0 * rows, 0.0);

    // Storage element i is logical element (i / cols, i % cols) row-major, (i % rows, i / rows)
    // column-major: its row's scale either way.
    std::vector<uint16_t> expected(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t row = CASE_COLUMNS ? i % static_cast<size_t>(rows) : i / static_cast<size_t>(cols);
        const float product = static_cast<float>(weight[i]) * scale[row];
        expected[i] = harness::half_bits_any(product);
    }
    return harness::conclude(harness::compare_exact("output", out, expected));
}

// FP16 preparation: one call of the prepare_fp16 entry's launcher (prepare_fp16_rows: one block of
// 256 threads per row at a time, min(rows, 65535) blocks) over FP32 rows [rows, cols].
//
// The reference is exact: per row the largest magnitude, its frexp exponent e, the scale 2^(e - 11)
// when e > 11 (else 1), every value divided by it in FP32 and rounded once to FP16; the scales and
// the values are compared bit for bit. Row magnitudes span 2^-20 .. 2^40, so both scaled and
// unscaled rows occur.
//
// Arguments: rows, cols.
#include "harness.h"
#include "velk_w8a16_launch.h"

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int64_t rows = args.integer("rows", 2048);
    const int64_t cols = args.integer("cols", 1024);
    const size_t count = static_cast<size_t>(rows * cols);

    harness::Random random(2024);
    std::vector<float> input(count);
    for (int64_t r = 0; r < rows; ++r) {
        const double magnitude = std::ldexp(1.0, static_cast<int>(random.below(61)) - 20);
        for (int64_t c = 0; c < cols; ++c) input[static_cast<size_t>(r * cols + c)] = static_cast<float>(random.uniform(-1.0, 1.0) * magnitude);
    }
    void* d_in = harness::to_device(input);
    void* d_out = harness::device_filled(count * 2, 0xff);
    void* d_scales = harness::device_filled(static_cast<size_t>(rows) * 4, 0xff);
    brannock::launch_prepare_fp16_rows(static_cast<const float*>(d_in), d_out, static_cast<float*>(d_scales), rows,
                                       static_cast<int>(cols), /*stream=*/0);
    harness::finish("prepare_fp16_rows");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, count);
    const std::vector<uint32_t> scales = harness::to_host<uint32_t>(d_scales, static_cast<size_t>(rows));

    std::printf("harness: [%lld, %lld] FP32 rows, %.2f MB read, %.2f MB of FP16 written\n", static_cast<long long>(rows),
                static_cast<long long>(cols), 4.0 * count / 1e6, 2.0 * count / 1e6);
    harness::report_work(6.0 * count + 4.0 * rows, 0.0);

    std::vector<uint16_t> expected(count);
    std::vector<uint32_t> expected_scales(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = &input[static_cast<size_t>(r * cols)];
        float row_max = 0.0f;
        for (int64_t c = 0; c < cols; ++c) row_max = std::max(row_max, std::fabs(row[c]));
        int e = 0;
        std::frexp(row_max, &e);
        const float scale = e > 11 ? std::ldexp(1.0f, e - 11) : 1.0f;
        std::memcpy(&expected_scales[static_cast<size_t>(r)], &scale, 4);
        for (int64_t c = 0; c < cols; ++c) expected[static_cast<size_t>(r * cols + c)] = harness::half_bits_any(row[c] / scale);
    }
    const bool scales_ok = harness::compare_exact("scales", scales, expected_scales);
    const bool out_ok = harness::compare_exact("output", out, expected);
    return harness::conclude(scales_ok && out_ok);
}

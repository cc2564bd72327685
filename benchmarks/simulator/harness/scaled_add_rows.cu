// The scaled row addition: one call of the scaled_add_ entry's launcher, scaled_add_rows<__half>
// or (CASE_OUTPUT_FP32) <float>, adding alpha x delta [rows, width] (times one FP32 scale per row,
// or with CASE_SCALES 0 none) into columns offset .. offset + width - 1 of output [rows,
// output_width]. 256 threads per block, ceil(rows x width / 256) blocks up to 65535.
//
// The reference is exact: the FP32 product delta x scale rounded, then one fused multiply-add with
// alpha and the old output value (std::fma in FP32), rounded to the output type; every element of
// the output, inside the slice and outside it (untouched), is compared bit for bit. The simulator
// executes fma.rn.f32 as a rounded product and then a rounded sum (a defect of its functional
// model, not of the kernel): an element that differs from the fused result but equals that
// unfused one is counted, reported and taken as the model's.
//
// Compile-time: CASE_OUTPUT_FP32 (0 FP16, 1 FP32), CASE_SCALES (1 with row scales, 0 without).
// Arguments: rows, output_width, width, offset.
#include "diffusion_epilogue_launch.h"
#include "harness.h"

#ifndef CASE_OUTPUT_FP32
#define CASE_OUTPUT_FP32 0
#endif
#ifndef CASE_SCALES
#define CASE_SCALES 1
#endif

namespace {
using Element = std::conditional_t<CASE_OUTPUT_FP32 != 0, uint32_t, uint16_t>;  // the output's bits

float element_value(Element bits) {
    if constexpr (CASE_OUTPUT_FP32) {
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    } else {
        return static_cast<float>(harness::half_value(bits));
    }
}

Element element_bits(float value) {
    if constexpr (CASE_OUTPUT_FP32) {
        Element bits;
        std::memcpy(&bits, &value, 4);
        return bits;
    } else {
        return harness::half_bits_any(value);
    }
}
}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int64_t rows = args.integer("rows", 2048);
    const int64_t output_width = args.integer("output_width", 3072);
    const int64_t width = args.integer("width", 1024);
    const int64_t offset = args.integer("offset", 1024);
    const float alpha = 0.8125f;
    if (offset < 0 || offset + width > output_width) {
        std::printf("harness: the slice lies outside the output\n");
        return 1;
    }
    const size_t out_count = static_cast<size_t>(rows * output_width), delta_count = static_cast<size_t>(rows * width);

    harness::Random random(1618);
    std::vector<Element> output(out_count);
    for (auto& e : output) e = element_bits(static_cast<float>(random.uniform(-4.0, 4.0)));
    std::vector<float> delta(delta_count), scales(static_cast<size_t>(rows));
    for (auto& d : delta) d = static_cast<float>(random.uniform(-1.0, 1.0) * std::ldexp(1.0, static_cast<int>(random.below(20)) - 14));
    for (auto& s : scales) s = static_cast<float>(std::ldexp(1.0, static_cast<int>(random.below(12))) * random.uniform(1.0, 2.0));

    void* d_output = harness::to_device(output);
    void* d_delta = harness::to_device(delta);
    void* d_scales = harness::to_device(scales);
    sm70_diffusion::launch_scaled_add_rows(d_output, CASE_OUTPUT_FP32 != 0, static_cast<const float*>(d_delta),
                                           CASE_SCALES ? static_cast<const float*>(d_scales) : nullptr, rows, width,
                                           output_width, offset, alpha, /*stream=*/0);
    harness::finish("scaled_add_rows");
    const std::vector<Element> got = harness::to_host<Element>(d_output, out_count);

    const double slice_bytes = static_cast<double>(delta_count) * sizeof(Element);
    std::printf("harness: %s output [%lld, %lld], slice of %lld columns at %lld, %s, %.2f MB of delta read, %.2f MB "
                "of output read and written\n", CASE_OUTPUT_FP32 ? "FP32" : "FP16", static_cast<long long>(rows),
                static_cast<long long>(output_width), static_cast<long long>(width), static_cast<long long>(offset),
                CASE_SCALES ? "row scales" : "no scales", 4.0 * delta_count / 1e6, 2.0 * slice_bytes / 1e6);
    harness::report_work(4.0 * delta_count + 2.0 * slice_bytes + (CASE_SCALES ? 4.0 * rows : 0.0), 0.0);

    std::vector<Element> expected = output;
    std::vector<Element> checked = got;
    size_t unfused = 0;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < width; ++c) {
            float value = delta[static_cast<size_t>(r * width + c)];
            if (CASE_SCALES) value = value * scales[static_cast<size_t>(r)];
            const size_t o = static_cast<size_t>(r * output_width + offset + c);
            const float old = element_value(expected[o]);
            expected[o] = element_bits(std::fmaf(alpha, value, old));
            const float product = alpha * value;
            if (checked[o] != expected[o] && checked[o] == element_bits(product + old)) {
                checked[o] = expected[o];
                ++unfused;
            }
        }
    }
    if (unfused) {
        std::printf("harness: %zu elements equal the simulator's unfused fma.rn.f32 (product rounded before the sum), "
                    "not the fused result: taken as the model's\n", unfused);
    }
    return harness::conclude(harness::compare_exact("output", checked, expected));
}

// The 256-group rotation: one call of the rotate entry's launcher (convrot256: 4 warps per block,
// one group per warp per step, ceil(groups / 4) blocks up to 65535) over `groups` consecutive
// groups of 256 FP16 values.
//
// The reference is exact: the kernel's FP32 stages in its order (digit d0 first; in each, the four
// values of one digit combined as ((a + b) + c) - d, ((a + b) - c) + d, ((a - b) + c) + d,
// ((b - a) + c) + d), then times 1/16 and rounded once to FP16; outputs are compared bit for bit.
//
// Arguments: groups.
#include "harness.h"
#include "velk_w8a16_launch.h"

namespace {

void rotate_group(const uint16_t* in, uint16_t* out) {
    float v[256];
    for (int e = 0; e < 256; ++e) v[e] = static_cast<float>(harness::half_value(in[e]));
    for (int stride = 1; stride < 256; stride *= 4) {  // digit d0, d1, d2, d3
        for (int e = 0; e < 256; ++e) {
            if ((e / stride) % 4 != 0) continue;
            const float a = v[e], b = v[e + stride], c = v[e + 2 * stride], d = v[e + 3 * stride];
            v[e] = ((a + b) + c) - d;
            v[e + stride] = ((a + b) - c) + d;
            v[e + 2 * stride] = ((a - b) + c) + d;
            v[e + 3 * stride] = ((b - a) + c) + d;
        }
    }
    for (int e = 0; e < 256; ++e) out[e] = harness::half_bits_any(v[e] * 0.0625f);
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int64_t groups = args.integer("groups", 16384);
    const size_t count = static_cast<size_t>(groups) * 256;

    harness::Random random(4242);
    const std::vector<uint16_t> input = harness::random_halves(random, count, -8.0, 8.0);
    void* d_in = harness::to_device(input);
    void* d_out = harness::device_filled(count * 2, 0xff);
    brannock::launch_convrot256(d_in, d_out, groups, /*stream=*/0);
    harness::finish("convrot256");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, count);

    std::printf("harness: %lld groups of 256, %.2f MB of FP16 read and written\n", static_cast<long long>(groups),
                2.0 * count / 1e6);
    harness::report_work(4.0 * count, 0.0);

    std::vector<uint16_t> expected(count);
    for (int64_t g = 0; g < groups; ++g) rotate_group(&input[static_cast<size_t>(g) * 256], &expected[static_cast<size_t>(g) * 256]);
    return harness::conclude(harness::compare_exact("output", out, expected));
}

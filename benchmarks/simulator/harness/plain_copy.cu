// The yardstick of the memory-bound gather cases: a plain copy of `bytes` bytes (rounded down to
// 16), `buffers` times over separate buffers, each launch moving 16-byte pieces with four on their
// way per thread in a grid-stride loop over `blocks` blocks of 256 threads. Checked exactly.
// Arguments: bytes, buffers, blocks.
#include "harness.h"

namespace {

__global__ void __launch_bounds__(256) plain_copy_kernel(const uint4* __restrict__ in, uint4* __restrict__ out,
                                                        size_t pieces) {
    const size_t stride = static_cast<size_t>(gridDim.x) * blockDim.x;
    size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    for (; i + 3 * stride < pieces; i += 4 * stride) {
        uint4 v[4];
#pragma unroll
        for (int u = 0; u < 4; ++u) v[u] = in[i + u * stride];
#pragma unroll
        for (int u = 0; u < 4; ++u) out[i + u * stride] = v[u];
    }
    for (; i < pieces; i += stride) out[i] = in[i];
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const size_t pieces = static_cast<size_t>(args.integer("bytes", 8 << 20)) / 16;
    const int buffers = static_cast<int>(args.integer("buffers", 1));
    const int blocks = static_cast<int>(args.integer("blocks", 320));

    harness::Random random(31);
    std::vector<std::vector<uint32_t>> data(buffers, std::vector<uint32_t>(pieces * 4));
    std::vector<void*> d_in(buffers), d_out(buffers);
    for (int b = 0; b < buffers; ++b) {
        for (auto& word : data[b]) word = static_cast<uint32_t>(random.below(int64_t{1} << 32));
        d_in[b] = harness::to_device(data[b]);
        d_out[b] = harness::device_filled(pieces * 16, 0xff);
    }
    for (int b = 0; b < buffers; ++b) {
        plain_copy_kernel<<<blocks, 256>>>(static_cast<const uint4*>(d_in[b]), static_cast<uint4*>(d_out[b]), pieces);
    }
    harness::finish("plain copy");
    std::printf("harness: %d buffer%s of %.2f MB copied by %d blocks\n", buffers, buffers > 1 ? "s" : "",
                16.0 * static_cast<double>(pieces) / 1e6, blocks);
    harness::report_work(2.0 * 16.0 * static_cast<double>(pieces) * buffers, 0.0);
    bool ok = true;
    for (int b = 0; b < buffers; ++b) {
        ok = harness::compare_exact("copy", harness::to_host<uint32_t>(d_out[b], pieces * 4), data[b]) && ok;
    }
    return harness::conclude(ok);
}

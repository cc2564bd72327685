// Python module `_layer_test_kernels`: runs the device layer's own test kernels on tensors.
#include <gpu/torch_module.h>

#include <gpu/runtime.h>

#include "layer_kernels.h"

namespace {

// cudaGetLastError also clears the error it returns. It must therefore follow each launch before
// any other call can report or reset it.
void check_launch() {
    const cudaError_t err = cudaGetLastError();
    TORCH_CHECK(err == cudaSuccess, cudaGetErrorString(err));
}

at::Tensor block_sum(const at::Tensor& in) {
    const int n = static_cast<int>(in.numel());
    // One output per 256 inputs, rounded up. For example, n = 600 gives 3 sums.
    auto out = at::empty({(n + 255) / 256}, in.options());
    launch_block_sum(in.data_ptr<float>(), out.data_ptr<float>(), n, gpu::current_stream());
    check_launch();
    return out;
}

std::vector<at::Tensor> warp_ops(const at::Tensor& in) {
    const int n = static_cast<int>(in.numel());
    // Four entries per 128 inputs, rounded up. For example, n = 300 gives 3 groups, so 12 entries
    // each for sums, maxima and ballots.
    const int warps = (n + 127) / 128 * 4;
    auto sums = at::empty({warps}, in.options());
    auto maxima = at::empty({warps}, in.options());
    // int32 storage holds unsigned ballot masks of the same width.
    auto ballots = at::empty({warps}, in.options().dtype(at::kInt));
    launch_warp_ops(in.data_ptr<float>(), sums.data_ptr<float>(), maxima.data_ptr<float>(),
                    reinterpret_cast<unsigned*>(ballots.data_ptr<int>()), n, gpu::current_stream());
    check_launch();
    return {sums, maxima, ballots};
}

at::Tensor shuffle_modes(int operand, int width) {
    // Six rows of 32 lanes, one row per shuffle form.
    auto out = at::empty({6, 32}, at::kInt);
    launch_shuffle_modes(out.data_ptr<int>(), operand, width, gpu::current_stream());
    check_launch();
    return out;
}

at::Tensor small_block(const at::Tensor& in, int threads) {
    auto out = at::empty_like(in);
    // The block count is numel / threads, truncated, so the length should be a multiple of
    // `threads`. For example, 100 inputs with 32 threads give 3 blocks.
    launch_small_block(in.data_ptr<float>(), out.data_ptr<float>(), static_cast<int>(in.numel()) / threads, threads,
                       gpu::current_stream());
    check_launch();
    return out;
}

std::vector<at::Tensor> histogram(const at::Tensor& values, int num_bins) {
    auto bins = at::zeros({num_bins}, values.options());
    auto total = at::zeros({1}, values.options().dtype(at::kFloat));
    auto max_value = at::zeros({1}, values.options());
    // -1 read as unsigned long long has every bit set, the largest value, so the first packed
    // minimum that arrives replaces it.
    auto packed_min = at::full({1}, -1, values.options().dtype(at::kLong));
    launch_histogram(values.data_ptr<int>(), static_cast<int>(values.numel()), bins.data_ptr<int>(), num_bins,
                     total.data_ptr<float>(), reinterpret_cast<unsigned*>(max_value.data_ptr<int>()),
                     reinterpret_cast<unsigned long long*>(packed_min.data_ptr<int64_t>()), gpu::current_stream());
    check_launch();
    return {bins, total, max_value, packed_min};
}

// values [rows, per_row] float32 -> the maximum of each row, merged on the float bits in shared memory.
at::Tensor float_bits_max(const at::Tensor& values) {
    auto out = at::empty({values.size(0)}, values.options());
    launch_float_bits_max(values.data_ptr<float>(), static_cast<int>(values.size(0)), static_cast<int>(values.size(1)),
                          out.data_ptr<float>(), gpu::current_stream());
    check_launch();
    return out;
}

at::Tensor indices(std::vector<unsigned> grid, std::vector<unsigned> block) {
    // 1ll makes the product 64-bit before the six factors multiply, so large grids do not overflow
    // int. `grid` and `block` must each hold three entries.
    const int64_t threads = 1ll * grid[0] * grid[1] * grid[2] * block[0] * block[1] * block[2];
    // Rows start at -1 so a thread index that no thread wrote stands out. There are six int
    // columns per thread.
    auto out = at::full({threads, 6}, -1, at::kInt);
    launch_index(out.data_ptr<int>(), dim3(grid[0], grid[1], grid[2]), dim3(block[0], block[1], block[2]),
                 gpu::current_stream());
    check_launch();
    return out;
}

// Returns the launch's error string ("no error" when it ran).
std::string scale(const at::Tensor& in, at::Tensor& out, float factor, std::vector<unsigned> grid,
                  std::vector<unsigned> block, size_t smem) {
    launch_scale(in.data_ptr<float>(), out.data_ptr<float>(), factor, static_cast<int>(in.numel()),
                 dim3(grid[0], grid[1], grid[2]), dim3(block[0], block[1], block[2]), smem, gpu::current_stream());
    // cudaGetLastError both reports and clears the launch's error, so the string describes this
    // launch only.
    return cudaGetErrorString(cudaGetLastError());
}

std::pair<std::string, at::Tensor> dynamic_shared(int count, int blocks, int opt_in_bytes) {
    // Zeroed so that a failed launch leaves zeros next to its error string.
    auto out = at::zeros({blocks}, at::kFloat);
    const cudaError_t err = launch_dynamic_shared(out.data_ptr<float>(), count, blocks, opt_in_bytes, gpu::current_stream());
    return {cudaGetErrorString(err), out};
}

// No error check follows. The misuse is meant to be caught while the kernel runs, not at launch.
void misuse(int kind) { launch_misuse(kind, gpu::current_stream()); }

}  // namespace

PYBIND11_MODULE(_layer_test_kernels, m) {
    m.def("block_sum", &block_sum);
    m.def("warp_ops", &warp_ops);
    m.def("shuffle_modes", &shuffle_modes);
    m.def("small_block", &small_block);
    m.def("histogram", &histogram);
    m.def("float_bits_max", &float_bits_max);
    m.def("indices", &indices);
    m.def("scale", &scale);
    m.def("dynamic_shared", &dynamic_shared);
    m.def("misuse", &misuse);
    m.attr("MISUSE_BARRIER_SKIPPED") = static_cast<int>(kMisuseBarrierSkipped);
    m.attr("MISUSE_BARRIER_AFTER_EXIT") = static_cast<int>(kMisuseBarrierAfterExit);
    m.attr("MISUSE_WARP_MASKS") = static_cast<int>(kMisuseWarpMasks);
    m.attr("MISUSE_WARP_LANE_MISSING") = static_cast<int>(kMisuseWarpLaneMissing);
    m.attr("MISUSE_SHARED_OVERRUN") = static_cast<int>(kMisuseSharedOverrun);
    m.attr("MISUSE_WARP_DIFFERENT_COLLECTIVES") = static_cast<int>(kMisuseWarpDifferentCollectives);
}

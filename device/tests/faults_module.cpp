// Python module `_faults_test_kernels`: runs the kernels of faults_kernels.cu on CPU tensors (device
// tensors in the device build). Launch errors come back as the runtime's error string; faults the
// layer finds inside a kernel raise.
#include <gpu/torch_module.h>

#include <gpu/runtime.h>

#include <string>

#include "faults_kernels.h"

namespace {

// Gives the runtime's text for an error without raising. The Python side gets this back from
// launches whose failure is an expected outcome, such as `static_shared`, `bounded` and
// `register_heavy`. For a launch that ran, it is the success string.
std::string error_text(cudaError_t err) { return cudaGetErrorString(err); }

// Raises through TORCH_CHECK with the runtime's error text when a launch reports anything but
// cudaSuccess. Most bindings use this.
void require(cudaError_t err) { TORCH_CHECK(err == cudaSuccess, cudaGetErrorString(err)); }

// Uninitialised float32 storage, so a result is only meaningful where the kernel wrote it. Outputs
// that tests compare against a default use at::zeros or at::full instead.
at::Tensor floats(int64_t n) { return at::empty({n}, at::kFloat); }

}  // namespace

PYBIND11_MODULE(_faults_test_kernels, m) {
    m.def("broadcast", [](float value, bool fixed) {
        // One slot per thread of the two warps that read thread 0's shared value.
        auto out = floats(64);
        require(launch_broadcast(value, out.data_ptr<float>(), fixed, gpu::current_stream()));
        return out;
    });
    m.def("gather", [](const at::Tensor& in, bool fixed) {
        auto out = floats(1);
        require(launch_gather(in.data_ptr<float>(), out.data_ptr<float>(), fixed, gpu::current_stream()));
        return out;
    });
    m.def("lane_neighbour", [](const at::Tensor& in, bool fixed) {
        // One slot per lane of the single warp.
        auto out = floats(32);
        require(launch_lane_neighbour(in.data_ptr<float>(), out.data_ptr<float>(), fixed, gpu::current_stream()));
        return out;
    });
    m.def("tile_pipeline", [](const at::Tensor& in, bool fixed) {
        auto out = floats(2);
        // The tile count is the input length divided by 64, truncated. For example, 200 floats
        // give 3 tiles, and the last 8 floats are never passed on.
        require(launch_tile_pipeline(in.data_ptr<float>(), out.data_ptr<float>(), static_cast<int>(in.numel() / 64),
                                     fixed, gpu::current_stream()));
        return out;
    });
    m.def("warp_handoff", [] {
        auto out = floats(64);
        require(launch_warp_handoff(out.data_ptr<float>(), gpu::current_stream()));
        return out;
    });
    m.def("warp_barrier_deadlock", [] { require(launch_warp_barrier_deadlock(gpu::current_stream())); });
    m.def("cross_block", [](bool fixed) {
        // Filled with -1 so that a read in block 1 that comes before block 0's write shows up as
        // -1 in `out`.
        auto data = at::full({32}, -1.0f, at::kFloat);
        auto out = floats(32);
        // Starts at 0, so the fixed form's block 1 waits until block 0 raises it.
        auto flag = at::zeros({1}, at::kInt);
        require(launch_cross_block(data.data_ptr<float>(), out.data_ptr<float>(), flag.data_ptr<int>(), fixed,
                                   gpu::current_stream()));
        return out;
    });
    m.def("grid_arrival", [](int blocks, size_t dynamic_bytes) {
        // The arrival counter must start at 0 for every call, since blocks count themselves in on
        // it.
        auto arrived = at::zeros({1}, at::kInt);
        auto out = at::zeros({blocks}, at::kInt);
        require(launch_grid_arrival(arrived.data_ptr<int>(), out.data_ptr<int>(), blocks, dynamic_bytes,
                                    gpu::current_stream()));
        return out;
    });
    m.def("shared_accumulator", [](const at::Tensor& in, int blocks, bool fixed) {
        auto out = floats(blocks);
        require(launch_shared_accumulator(in.data_ptr<float>(), out.data_ptr<float>(), blocks, fixed,
                                          gpu::current_stream()));
        return out;
    });
    m.def("static_shared", [](size_t dynamic_bytes, int opt_in_bytes) {
        auto out = at::zeros({32}, at::kFloat);
        // The error is returned as a string together with `out` instead of being raised. A launch
        // past the shared-memory limit is then a result the test checks, and `out` stays all zeros
        // if the kernel never ran.
        const cudaError_t err = launch_static_shared(out.data_ptr<float>(), dynamic_bytes, opt_in_bytes,
                                                     gpu::current_stream());
        return std::make_pair(error_text(err), out);
    });
    m.def("helper_overrun", [](int count) {
        auto out = floats(1);
        require(launch_helper_overrun(out.data_ptr<float>(), count, gpu::current_stream()));
        return out;
    });
    m.def("bounded", [](int threads) {
        auto out = floats(threads);
        // Only the launch error string comes back. A count above the kernel's 128-thread bound is
        // expected to fail here rather than raise.
        return error_text(launch_bounded(out.data_ptr<float>(), threads, gpu::current_stream()));
    });
    m.def("register_heavy", [](int threads) {
        // 96 input floats per thread, all ones. For example, 256 threads read 24576 floats.
        auto in = at::ones({96 * threads}, at::kFloat);
        auto out = floats(threads);
        return error_text(launch_register_heavy(in.data_ptr<float>(), out.data_ptr<float>(), threads,
                                                gpu::current_stream()));
    });
    m.def("split_barrier", [] { require(launch_split_barrier(gpu::current_stream())); });
    m.def("shuffle_outside_mask", [] {
        // Zeroed so that lanes 16-31, which do not take part, leave nothing behind but zeros.
        auto out = at::zeros({16}, at::kFloat);
        require(launch_shuffle_outside_mask(out.data_ptr<float>(), gpu::current_stream()));
        return out;
    });
    m.def("mask_leaves_out_callers", [] {
        auto out = at::zeros({32}, at::kFloat);
        require(launch_mask_leaves_out_callers(out.data_ptr<float>(), gpu::current_stream()));
        return out;
    });
    m.def("shuffle_exited_lane", [] {
        auto out = at::zeros({32}, at::kFloat);
        require(launch_shuffle_exited_lane(out.data_ptr<float>(), gpu::current_stream()));
        return out;
    });
    m.def("vote_after_exit", [] {
        // One entry per lane that stays, lanes 0-19. int32 storage is reused for unsigned ballots,
        // which have the same width, so the bits are kept.
        auto out = at::zeros({20}, at::kInt);
        require(launch_vote_after_exit(reinterpret_cast<unsigned*>(out.data_ptr<int>()), gpu::current_stream()));
        return out;
    });
    // With no argument, a single block spins.
    m.def("spin_forever", [](int blocks) { require(launch_spin_forever(blocks, gpu::current_stream())); },
          pybind11::arg("blocks") = 1);
    m.def("volatile_spin", [] {
        auto flag = at::zeros({1}, at::kInt);
        require(launch_volatile_spin(flag.data_ptr<int>(), gpu::current_stream()));
    });
    m.def("atomic_sum", [](const at::Tensor& in) {
        auto out = at::zeros({1}, at::kFloat);
        require(launch_atomic_sum(in.data_ptr<float>(), out.data_ptr<float>(), gpu::current_stream()));
        return out;
    });
    m.def("denormals", [](const at::Tensor& f, const at::Tensor& d) {
        // Outputs take the shape and dtype of their inputs. The count `n` comes from `f` alone and
        // is used for both arrays, so `d` must hold at least as many doubles as `f` holds floats.
        auto fout = at::empty_like(f);
        auto dout = at::empty_like(d);
        require(launch_denormals(f.data_ptr<float>(), fout.data_ptr<float>(), d.data_ptr<double>(),
                                 dout.data_ptr<double>(), static_cast<int>(f.numel()), gpu::current_stream()));
        return std::make_pair(fout, dout);
    });
    m.def("deep_recursion", [](int depth) {
        auto out = at::zeros({1}, at::kFloat);
        // The counter starts at 0 for the recursion to count levels into.
        auto counter = at::zeros({1}, at::kInt);
        require(launch_deep_recursion(out.data_ptr<float>(), counter.data_ptr<int>(), depth, gpu::current_stream()));
        return out;
    });
}

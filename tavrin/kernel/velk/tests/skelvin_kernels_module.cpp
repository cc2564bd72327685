// Test module of skelvin's kernels: the block-map packing kernel on its own, with its scratch
// returned (the attention operator keeps it to itself).
#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include <gpu/runtime.h>
#include <gpu/torch_errors.h>

#include <vector>

#include "checks.h"
#include "velk_launch.h"

namespace {

// (indices, counts) of a contiguous bool block map of `blocks` columns per row; unwritten entries
// of indices read -1.
std::vector<at::Tensor> pack_block_map(const at::Tensor& block_map, int64_t blocks) {
    check(block_map.scalar_type() == at::kBool && block_map.is_contiguous(), "block_map: contiguous bool");
    const int64_t rows = blocks > 0 ? block_map.numel() / blocks : block_map.numel();
    at::Tensor indices = at::full({rows, blocks}, -1, block_map.options().dtype(at::kInt));
    at::Tensor counts = at::full({rows}, -1, block_map.options().dtype(at::kInt));
    velk::launch_pack_block_map(block_map.data_ptr<bool>(), indices.data_ptr<int32_t>(), counts.data_ptr<int32_t>(),
                                static_cast<int32_t>(blocks), static_cast<int32_t>(rows), gpu::current_stream());
    check_cuda_status(cudaGetLastError());
    return {indices, counts};
}

}  // namespace

PYBIND11_MODULE(_skelvin_kernels_test, module) {
    gpu::translate_torch_errors(module);
    module.def("pack_block_map", &pack_block_map);
}

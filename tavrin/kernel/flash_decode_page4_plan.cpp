// Entry function of the page4 table planner (grouped_sparse_page4_plan_fwd): checks its arguments
// in a fixed order (the first failure raises its literal message), makes the device of `indices`
// current, refuses a device other than compute capability 7.0 and launches the planner kernel,
// which writes the caller's three tables in place.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>

#include "checks.h"
#include "flash_decode_grouped_launch.h"
#include "fused_mha.h"

// Returns block_ids_out itself, the tensor the kernel fills, while masks_out and seq_lens_out are
// filled in place alongside it.
at::Tensor flash_attention_grouped_sparse_page4_plan(
    const at::Tensor& indices, const at::Tensor& block_table, const at::Tensor& request_metadata,
    const at::Tensor& visibility_metadata64, const at::Tensor& visibility_metadata32,
    at::Tensor& block_ids_out, at::Tensor& masks_out, at::Tensor& seq_lens_out, int page_size,
    int pages_per_block, int num_blocks) {
    // All eight tensors are listed once, so the placement, contiguity and one-device checks below
    // each cover every one of them.
    const at::Tensor* const tensors[] = {&indices,   &block_table, &request_metadata, &visibility_metadata64,
                                         &visibility_metadata32, &block_ids_out, &masks_out, &seq_lens_out};
    bool all_on_device = true;
    for (const at::Tensor* t : tensors) all_on_device = all_on_device && gpu::is_device_tensor(*t);
    check(all_on_device, "grouped sparse page4 planner tensors must be CUDA tensors");
    // Only visibility_metadata64 is 64-bit and only masks_out is unsigned; every other tensor must
    // be int32.
    check(indices.scalar_type() == at::kInt && block_table.scalar_type() == at::kInt &&
              request_metadata.scalar_type() == at::kInt && visibility_metadata32.scalar_type() == at::kInt &&
              block_ids_out.scalar_type() == at::kInt && seq_lens_out.scalar_type() == at::kInt &&
              visibility_metadata64.scalar_type() == at::kLong && masks_out.scalar_type() == at::kUInt32,
          "grouped sparse page4 planner requires int32/uint32 metadata");
    // Index rows come in groups of eight, and each group owns one row of every output table: for
    // example, 16 rows give groups 2, so block_ids_out and masks_out need 2 rows and seq_lens_out
    // needs 2 entries.
    check(indices.dim() == 2 && indices.size(0) > 0 && indices.size(0) % 8 == 0 &&
              indices.size(1) == tavrin::kPage4PlanIndexColumns,
          "grouped sparse page4 planner requires [8*N, 2051] indices");
    const int64_t rows = indices.size(0);
    const int64_t groups = rows / 8;
    check(block_table.dim() == 2 && request_metadata.dim() == 1 && request_metadata.size(0) == rows,
          "grouped sparse page4 planner request metadata is invalid");
    // visibility_metadata64 has one entry per index row, while visibility_metadata32 has one entry
    // per block_table row.
    check(visibility_metadata64.dim() == 1 && visibility_metadata64.size(0) == rows &&
              visibility_metadata32.dim() == 1 && visibility_metadata32.size(0) == block_table.size(0),
          "grouped sparse page4 planner visibility metadata is invalid");
    // masks_out must match block_ids_out in both dimensions, and that shared column count, at
    // least kPage4PlanMinTableCapacity, becomes the kernel's table_capacity.
    check(block_ids_out.dim() == 2 && block_ids_out.size(0) == groups &&
              block_ids_out.size(1) >= tavrin::kPage4PlanMinTableCapacity && masks_out.sizes() == block_ids_out.sizes() &&
              seq_lens_out.dim() == 1 && seq_lens_out.size(0) == groups,
          "grouped sparse page4 planner outputs must be [groups, >=4160]");
    bool all_contiguous = true;
    for (const at::Tensor* t : tensors) all_contiguous = all_contiguous && t->is_contiguous();
    check(all_contiguous, "grouped sparse page4 planner metadata must be contiguous");
    // Besides divisibility by 4, page_size, pages_per_block and num_blocks must all be positive,
    // although the message names only the first condition.
    check(page_size > 0 && page_size % 4 == 0 && pages_per_block > 0 && num_blocks > 0,
          "grouped sparse page4 planner requires page_size divisible by 4");
    bool one_device = true;
    for (const at::Tensor* t : tensors) one_device = one_device && t->device() == indices.device();
    check(one_device, "grouped sparse page4 planner tensors must share one device");

    // The guard makes indices' device current before the capability check and the stream query, so
    // both refer to the tensors' device.
    gpu::OptionalDeviceGuard device_guard(indices.device());
    check(current_device_is_volta(), "grouped sparse page4 planner supports SM70 only");
    const cudaStream_t stream = gpu::current_stream();
    // The dynamic shared-memory limit must be raised before the launch, and a failing call stops
    // here with this message.
    check_runtime_call(tavrin::set_grouped_sparse_page4_plan_max_dynamic_shared_memory(),
                       "Failed to set grouped sparse page4 planner shared memory: ");

    // Extents above INT32_MAX saturate instead of wrapping: 3,000,000,000 becomes 2,147,483,647.
    // Sizes are never negative, so no lower clamp is needed.
    const auto narrow = [](int64_t extent) { return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent); };
    tavrin::Page4PlanParams params{};
    params.indices = indices.data_ptr<int>();
    params.block_table = block_table.data_ptr<int>();
    params.request_metadata = request_metadata.data_ptr<int>();
    params.visibility_metadata64 = visibility_metadata64.data_ptr<int64_t>();
    params.visibility_metadata32 = visibility_metadata32.data_ptr<int>();
    params.block_ids_out = block_ids_out.data_ptr<int>();
    params.masks_out = static_cast<uint32_t*>(masks_out.data_ptr());
    params.seq_lens_out = seq_lens_out.data_ptr<int>();
    params.index_columns = narrow(indices.size(1));
    // Strides stay 64-bit, and because every tensor was checked contiguous, each row stride equals
    // that tensor's column count.
    params.indices_row_stride = indices.stride(0);
    params.block_table_row_stride = block_table.stride(0);
    params.num_requests = narrow(block_table.size(0));
    params.max_blocks = narrow(block_table.size(1));
    params.table_capacity = narrow(block_ids_out.size(1));
    params.page_size = page_size;
    params.pages_per_block = pages_per_block;
    params.num_blocks = num_blocks;
    // The planner receives the group count, rows / 8, narrowed like the other extents.
    tavrin::launch_grouped_sparse_page4_plan(params, narrow(groups), stream);
    // Only launch errors are caught here, because the kernel runs asynchronously on the stream and
    // its faults surface at a later synchronisation.
    check_cuda_status(cudaGetLastError());
    return block_ids_out;
}

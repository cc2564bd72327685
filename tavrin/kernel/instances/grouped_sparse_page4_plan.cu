// The page4 table planner: its one kernel, attribute call and launch.
#include "../flash_decode_page4_plan_kernel.cuh"

namespace tavrin {

cudaError_t set_grouped_sparse_page4_plan_max_dynamic_shared_memory() {
    return cudaFuncSetAttribute(&grouped_sparse_page4_plan_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                Page4PlanTraits::kSharedBytes);
}

void launch_grouped_sparse_page4_plan(const Page4PlanParams& p, int num_groups, cudaStream_t stream) {
    gpu::launch<&grouped_sparse_page4_plan_kernel>(
        dim3(static_cast<unsigned>(num_groups), 1, 1), dim3(Page4PlanTraits::kThreads, 1, 1),
        static_cast<size_t>(Page4PlanTraits::kSharedBytes), stream, p.indices, p.block_table, p.request_metadata,
        p.visibility_metadata64, p.visibility_metadata32, p.block_ids_out, p.masks_out, p.seq_lens_out,
        p.index_columns, p.indices_row_stride, p.block_table_row_stride, p.num_requests, p.max_blocks,
        p.table_capacity, p.page_size, p.pages_per_block, p.num_blocks);
}

}  // namespace tavrin

// Host-side interface of the grouped attention kernels (grouped verification, the E4M3
// FP32-partials path and QSA page4 decode) and of the page4 table planner. Plain C++ and
// CUDA-runtime types only: entry files (.cpp, with torch) and launchers (.cu, without torch) both
// include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions must guarantee before calling in (the kernels rely on it):
//
//  * q is dense [rows, 6, 256] FP16 with a 16-byte aligned data pointer (query rows are read as
//    16-byte vectors).
//  * Key and value rows are read as 16-byte vectors (8-byte in the FP32-workspace instance): the
//    cache data pointers and the block and slot strides, in bytes, are multiples of 16 (8).
//    Head strides are never used: the kernels read KV head 0 of the pointers they are given.
//  * block_table (or the page4 block ids and masks), seq_lens and row_lens are dense;
//    partial_out / partial_lse have the layout of their instance (below) and room for every
//    request of the grid; query_rows is in 1..QTILE.
//
// What the kernels guard themselves (so user-controlled values never leave the tensors):
//  * Every length that drives the key loop (seq_lens[b], each row_lens entry, each page4 group
//    length) is clamped to the block table's capacity, max_blocks_per_seq * page size (saturated
//    at INT32_MAX), and to 0 from below. Partial and combine kernels clamp alike, so the combine
//    never merges splits that were not written.
//  * A page id outside [0, num_cache_blocks) is never dereferenced: its keys are invisible to
//    every row and read as zeros.
//  * The half-path combine writes zeros for a request without keys, whatever the workspace holds.
//  * The planner drops a page4 id that does not fit in 32 bits.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "launch_interface.h"  // cudaStream_t, dim3, paged_table_capacity

namespace tavrin {

// ---- grouped partial kernel -------------------------------------------------------------------

// The parameters of flash_attention_grouped_verify_e5m2_partial_kernel in the family's order;
// num_cache_blocks (the smaller first extent of the two caches) comes last.
struct GroupedPartialParams {
    const void* q;
    const void* k_cache;
    const void* v_cache;
    const int* block_table;
    const int* seq_lens;
    void* partial_out;
    float* partial_lse;
    int query_rows;
    int max_blocks_per_seq;
    int page_size;
    int64_t k_stride_page;
    int64_t k_stride_slot;
    int64_t k_stride_head;
    int64_t v_stride_page;
    int64_t v_stride_slot;
    int64_t v_stride_head;
    float qk_scale;
    float v_scale;
    const uint32_t* masks;
    int num_requests;
    const int* row_lens;
    int num_cache_blocks;
};

// The template arguments of one partial-kernel instance (PartT is float exactly when
// fp32_workspace is set).
struct GroupedPartialKey {
    int qtile;
    bool two_pass;
    int page;
    bool single_query;
    bool fixed_interleaved;
    bool stage_page_ids;
    int kv;
    bool sparse4;
    bool fp32_workspace;
    bool row_lens;
};

// Dynamic shared memory of every instance, and of the FP32-workspace one.
constexpr int kGroupedPartialSharedBytes = 52992;
constexpr int kGroupedPartialSharedBytesFp32Workspace = 56832;
// Query rows and splits: a CTA covers 48 (row, head) pairs, 640 / QTILE splits at most.
constexpr int kGroupedHeads = 6;
constexpr int kGroupedHeadDim = 256;
inline constexpr int grouped_split_cap(int qtile) { return 640 / qtile; }

// One instance's host side: its attribute calls and its launch (grid as given, 512 threads, the
// instance's dynamic shared memory). No error check.
template <int QTILE, bool TWO_PASS, int PAGE, bool SINGLE_QUERY, bool FIXED_INTERLEAVED,
          bool STAGE_PAGE_IDS, int KV, bool SPARSE4, typename PartT, bool FP32_WS, bool ROW_LENS>
struct GroupedPartialLauncher {
    static cudaError_t set_max_dynamic_shared_memory();
    static cudaError_t set_preferred_carveout(int percent);
    static void launch(const GroupedPartialParams& params, dim3 grid, cudaStream_t stream);
};

struct GroupedPartialInstance {
    GroupedPartialKey key;
    int shared_bytes;
    cudaError_t (*set_max_dynamic_shared_memory)();
    cudaError_t (*set_preferred_carveout)(int percent);
    void (*launch)(const GroupedPartialParams& params, dim3 grid, cudaStream_t stream);
};

// The instance with this key, or null. Instances (46): for KV 2 (E5M2), half partials, neither
// SPARSE4, FP32 workspace nor row lengths: QTILE 8 x TWO_PASS x SINGLE_QUERY and QTILE 16 x
// TWO_PASS (SINGLE_QUERY false), each with seven page variants: PAGE 0, and PAGE 1648 and 3296
// each with (FIXED_INTERLEAVED, STAGE_PAGE_IDS) in {(0, 0), (1, 0), (1, 1)}; the E4M3 verifier
// <8, 0, 0, 0, 0, 0, 1, 0, half, 0, 0>; the FP32-workspace <8, 0, 0, 0, 0, 0, 1, 0, float, 1, 1>;
// page4 decode <8, 0, 4, 0, 0, 0, KV, 1, half, 0, 0> for KV 0 and 1.
const GroupedPartialInstance* find_grouped_partial_instance(const GroupedPartialKey& key);

// ---- grouped combine kernel -------------------------------------------------------------------

struct GroupedCombineParams {
    const void* partial_out;
    const float* partial_lse;
    const int* seq_lens;
    void* out;
    int query_rows;
    const int* row_lens;
    int kv_capacity;  // the capacity the partial kernel clamped with
};

// Grid (query_rows, 6, num_requests), 512 threads, no dynamic shared memory. No error check.
template <int QTILE, bool SINGLE_QUERY, typename PartT, bool FP32_WS>
struct GroupedCombineLauncher {
    static void launch(const GroupedCombineParams& params, int num_requests, cudaStream_t stream);
};

// Instances: <8, false, half, false>, <8, true, half, false>, <16, false, half, false> and
// <8, false, float, true>. Returns false and enqueues nothing for any other combination.
bool launch_grouped_combine(int qtile, bool single_query, bool fp32_workspace,
                            const GroupedCombineParams& params, int num_requests,
                            cudaStream_t stream);

// ---- page4 table planner ----------------------------------------------------------------------

// The parameters of grouped_sparse_page4_plan_kernel in order.
struct Page4PlanParams {
    const int* indices;
    const int* block_table;
    const int* request_metadata;
    const int64_t* visibility_metadata64;
    const int* visibility_metadata32;
    int* block_ids_out;
    uint32_t* masks_out;
    int* seq_lens_out;
    int index_columns;
    int64_t indices_row_stride;
    int64_t block_table_row_stride;
    int num_requests;
    int max_blocks;
    int table_capacity;
    int page_size;
    int pages_per_block;
    int num_blocks;
};

constexpr int kPage4PlanSharedBytes = 98304;
constexpr int kPage4PlanIndexColumns = 2051;
constexpr int kPage4PlanMinTableCapacity = 4160;

cudaError_t set_grouped_sparse_page4_plan_max_dynamic_shared_memory();
// Grid (num_groups), 512 threads, 96 KiB of dynamic shared memory. No error check.
void launch_grouped_sparse_page4_plan(const Page4PlanParams& params, int num_groups,
                                      cudaStream_t stream);

}  // namespace tavrin

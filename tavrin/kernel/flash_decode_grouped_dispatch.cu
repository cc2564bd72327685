// Instance tables of the grouped partial and combine kernels. The launcher bodies are in
// flash_decode_grouped_launcher.cuh and are instantiated in instances/.
#include <gpu/cuda.h>

#include "flash_decode_grouped_launch.h"

namespace tavrin {

namespace {

#define TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FI, STAGE, KV, SPARSE4, PartT,  \
                                   FP32_WS, ROW_LENS)                                                   \
    {{QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FI, STAGE, KV, SPARSE4, FP32_WS, ROW_LENS},                   \
     FP32_WS ? kGroupedPartialSharedBytesFp32Workspace : kGroupedPartialSharedBytes,                    \
     &GroupedPartialLauncher<QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FI, STAGE, KV, SPARSE4, PartT,        \
                             FP32_WS, ROW_LENS>::set_max_dynamic_shared_memory,                         \
     &GroupedPartialLauncher<QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FI, STAGE, KV, SPARSE4, PartT,        \
                             FP32_WS, ROW_LENS>::set_preferred_carveout,                                \
     &GroupedPartialLauncher<QTILE, TWO_PASS, PAGE, SINGLE_QUERY, FI, STAGE, KV, SPARSE4, PartT,        \
                             FP32_WS, ROW_LENS>::launch}
#define TAVRIN_GROUPED_VERIFY_E5M2_ROWS(QTILE, TWO_PASS, SINGLE_QUERY)                                  \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 0, SINGLE_QUERY, false, false, 2, false, __half, false, false),    \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 1648, SINGLE_QUERY, false, false, 2, false, __half, false, false), \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 1648, SINGLE_QUERY, true, false, 2, false, __half, false, false),  \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 1648, SINGLE_QUERY, true, true, 2, false, __half, false, false),   \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 3296, SINGLE_QUERY, false, false, 2, false, __half, false, false), \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 3296, SINGLE_QUERY, true, false, 2, false, __half, false, false),  \
    TAVRIN_GROUPED_PARTIAL_ROW(QTILE, TWO_PASS, 3296, SINGLE_QUERY, true, true, 2, false, __half, false, false)

const GroupedPartialInstance kGroupedPartialInstances[] = {
    TAVRIN_GROUPED_VERIFY_E5M2_ROWS(8, false, false),
    TAVRIN_GROUPED_VERIFY_E5M2_ROWS(8, true, false),
    TAVRIN_GROUPED_VERIFY_E5M2_ROWS(8, false, true),
    TAVRIN_GROUPED_VERIFY_E5M2_ROWS(8, true, true),
    TAVRIN_GROUPED_VERIFY_E5M2_ROWS(16, false, false),
    TAVRIN_GROUPED_VERIFY_E5M2_ROWS(16, true, false),
    // E4M3 verification.
    TAVRIN_GROUPED_PARTIAL_ROW(8, false, 0, false, false, false, 1, false, __half, false, false),
    // E4M3 with FP32 partials and per-row key counts.
    TAVRIN_GROUPED_PARTIAL_ROW(8, false, 0, false, false, false, 1, false, float, true, true),
    // Page4 decode over FP16 and E4M3 caches.
    TAVRIN_GROUPED_PARTIAL_ROW(8, false, 4, false, false, false, 0, true, __half, false, false),
    TAVRIN_GROUPED_PARTIAL_ROW(8, false, 4, false, false, false, 1, true, __half, false, false),
};
#undef TAVRIN_GROUPED_VERIFY_E5M2_ROWS
#undef TAVRIN_GROUPED_PARTIAL_ROW

bool same_key(const GroupedPartialKey& a, const GroupedPartialKey& b) {
    return a.qtile == b.qtile && a.two_pass == b.two_pass && a.page == b.page &&
           a.single_query == b.single_query && a.fixed_interleaved == b.fixed_interleaved &&
           a.stage_page_ids == b.stage_page_ids && a.kv == b.kv && a.sparse4 == b.sparse4 &&
           a.fp32_workspace == b.fp32_workspace && a.row_lens == b.row_lens;
}

}  // namespace

const GroupedPartialInstance* find_grouped_partial_instance(const GroupedPartialKey& key) {
    for (const GroupedPartialInstance& instance : kGroupedPartialInstances) {
        if (same_key(instance.key, key)) return &instance;
    }
    return nullptr;
}

bool launch_grouped_combine(int qtile, bool single_query, bool fp32_workspace,
                            const GroupedCombineParams& params, int num_requests,
                            cudaStream_t stream) {
    if (fp32_workspace) {
        if (qtile != 8 || single_query) return false;
        GroupedCombineLauncher<8, false, float, true>::launch(params, num_requests, stream);
    } else if (qtile == 16 && !single_query) {
        GroupedCombineLauncher<16, false, __half, false>::launch(params, num_requests, stream);
    } else if (qtile == 8) {
        if (single_query) GroupedCombineLauncher<8, true, __half, false>::launch(params, num_requests, stream);
        else GroupedCombineLauncher<8, false, __half, false>::launch(params, num_requests, stream);
    } else {
        return false;
    }
    return true;
}

}  // namespace tavrin

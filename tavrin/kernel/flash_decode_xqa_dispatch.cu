// XQA tensor-core decode: the tables of wide launcher and split-reduce instances that the routes
// choose from. The launcher bodies are in flash_decode_xqa_launcher.cuh and
// flash_decode_xqa_split_reduce_launcher.cuh and are instantiated in instances/xqa_*.cu; a row
// here without its instance fails to link.
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_xqa_launch.h"

namespace tavrin {

namespace {

#define TAVRIN_XQA_WIDE_ROW(P, Q, PAD, THR, MIN, PAGE, FIX, ALN, S, QKP, IDS, PAIR, KV, LUT, T)               \
    {{P, Q, PAD, THR, MIN, PAGE, FIX, ALN, S, QKP, IDS, PAIR, KV, LUT, std::is_same<T, float>::value},         \
     &launch_flash_attention_decode_paged_xqa_tc_256_wide<P, Q, PAD, THR, MIN, PAGE, FIX, ALN, S, QKP, IDS,    \
                                                          PAIR, KV, LUT, T>},
const XqaWideRow kWideLaunchers[] = {TAVRIN_XQA_WIDE_ALL(TAVRIN_XQA_WIDE_ROW)};
#undef TAVRIN_XQA_WIDE_ROW

#define TAVRIN_XQA_SPLIT_REDUCE_ROW(P, S, T) \
    {P, S, std::is_same<T, float>::value, &launch_flash_attention_decode_xqa_split_reduce<P, S, T>},
const XqaSplitReduceRow kSplitReduceLaunchers[] = {TAVRIN_XQA_SPLIT_REDUCE_ALL(TAVRIN_XQA_SPLIT_REDUCE_ROW)};
#undef TAVRIN_XQA_SPLIT_REDUCE_ROW

// The instance counts of the family: 66 launchers of the partition-size routes and 24
// page-specialised E4M3 ones; 23 split-reduce launchers.
static_assert(sizeof(kWideLaunchers) / sizeof(kWideLaunchers[0]) == 90, "90 wide launcher instances");
static_assert(sizeof(kSplitReduceLaunchers) / sizeof(kSplitReduceLaunchers[0]) == 23, "23 split-reduce instances");

}  // namespace

const XqaWideRow* xqa_wide_launchers(int* count) {
    *count = static_cast<int>(sizeof(kWideLaunchers) / sizeof(kWideLaunchers[0]));
    return kWideLaunchers;
}

XqaWideLauncher find_xqa_wide_launcher(const XqaWideInstance& instance) {
    for (const XqaWideRow& row : kWideLaunchers)
        if (row.instance == instance) return row.launch;
    return nullptr;
}

const XqaSplitReduceRow* xqa_split_reduce_launchers(int* count) {
    *count = static_cast<int>(sizeof(kSplitReduceLaunchers) / sizeof(kSplitReduceLaunchers[0]));
    return kSplitReduceLaunchers;
}

}  // namespace tavrin

// XQA tensor-core decode: the tables of wide launcher and split-reduce instances that the routes
// choose from. The launcher bodies are in flash_decode_xqa_launcher.cuh and
// flash_decode_xqa_split_reduce_launcher.cuh and are instantiated in instances/xqa_*.cu; a row
// here without its instance fails to link.
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_xqa_launch.h"
#include "flash_decode_xqa_routes.h"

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

void launch_xqa_e5m2_short_sequences(const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
                                     const TensorView& out, const TensorView& block_table, const TensorView& seq_lens,
                                     const TensorView& tmp_out, const TensorView& max_logits,
                                     const TensorView& exp_sums, const TensorView& active_num_partitions, float scale,
                                     int launch_num_partitions, float k_scale, float v_scale, int window_left,
                                     int window_right, cudaStream_t stream, int t0) {
    launch_flash_attention_decode_paged<256, 256, 2, -1, __half>(
        q, k_cache, v_cache, out, block_table, seq_lens, tmp_out, max_logits, exp_sums, active_num_partitions, scale,
        launch_num_partitions, k_scale, v_scale, window_left, window_right, stream, t0, 0, 0, /*run_reduce=*/false,
        /*anchor_lens=*/nullptr, /*anchored_window=*/0);
}

const XqaSplitReduceRow* xqa_split_reduce_launchers(int* count) {
    *count = static_cast<int>(sizeof(kSplitReduceLaunchers) / sizeof(kSplitReduceLaunchers[0]));
    return kSplitReduceLaunchers;
}

}  // namespace tavrin

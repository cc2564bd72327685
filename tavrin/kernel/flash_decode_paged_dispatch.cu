// Split-K decode: instance tables of the launchers, the TP2 E4M3 scalar-fast choice with its
// dispatch counter, and the counter's queries. The launcher bodies are in
// flash_decode_paged_launcher.cuh and are instantiated in instances/.
#include <atomic>
#include <cstdint>

#include <gpu/cuda.h>

#include "env_flags.h"
#include "flash_decode_paged_launch.h"

namespace tavrin {

namespace {

constexpr int64_t kTp2E4m3ScalarFastVersion = 3;

// The only process-wide mutable state of split-K decode: scalar-fast dispatch decisions since
// load. Never reset, never decremented.
std::atomic<int64_t> tp2_e4m3_scalar_fast_calls{0};

using DecodeLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                const TensorView&, const TensorView&, const TensorView&,
                                const TensorView&, const TensorView&, const TensorView&,
                                const TensorView&, float, int, float, float, int, int,
                                cudaStream_t, int, int, int, bool, const int*, int);

struct DecodeLauncherRow {
    int head_dim;
    int partition_size;
    int kv_dtype;
    bool tmp_out_fp32;
    DecodeLauncher launch;
};

// One row per launcher instance that the decode entry can select.
#define TAVRIN_DECODE_LAUNCHER_ROWS(D, P)                                                \
    {D, P, 0, false, &launch_flash_attention_decode_paged<D, P, 0, 0, __half>},          \
        {D, P, 1, true, &launch_flash_attention_decode_paged<D, P, 1, 0, float>},        \
        {D, P, 1, false, &launch_flash_attention_decode_paged<D, P, 1, 0, __half>},      \
        {D, P, 2, false, &launch_flash_attention_decode_paged<D, P, 2, 0, __half>}
#define TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(D)                                      \
    TAVRIN_DECODE_LAUNCHER_ROWS(D, 256), TAVRIN_DECODE_LAUNCHER_ROWS(D, 512),            \
        TAVRIN_DECODE_LAUNCHER_ROWS(D, 1024)

const DecodeLauncherRow kDecodeLaunchers[] = {
    TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(64),  TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(80),
    TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(96),  TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(112),
    TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(128), TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM(256),
};
#undef TAVRIN_DECODE_LAUNCHER_ROWS_FOR_HEAD_DIM
#undef TAVRIN_DECODE_LAUNCHER_ROWS

using QkScoresLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                  const TensorView&, const TensorView&, float, float,
                                  cudaStream_t);

struct QkScoresLauncherRow {
    int head_dim;
    int partition_size;
    int kv_dtype;
    QkScoresLauncher launch;
};

#define TAVRIN_QK_SCORES_LAUNCHER_ROWS(D, P)                                             \
    {D, P, 0, &launch_flash_attention_decode_qk_scores<D, P, 0>},                        \
        {D, P, 1, &launch_flash_attention_decode_qk_scores<D, P, 1>},                    \
        {D, P, 2, &launch_flash_attention_decode_qk_scores<D, P, 2>}
#define TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(D)                                   \
    TAVRIN_QK_SCORES_LAUNCHER_ROWS(D, 256), TAVRIN_QK_SCORES_LAUNCHER_ROWS(D, 512),      \
        TAVRIN_QK_SCORES_LAUNCHER_ROWS(D, 1024)

const QkScoresLauncherRow kQkScoresLaunchers[] = {
    TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(64),
    TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(80),
    TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(96),
    TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(112),
    TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(128),
    TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM(256),
};
#undef TAVRIN_QK_SCORES_LAUNCHER_ROWS_FOR_HEAD_DIM
#undef TAVRIN_QK_SCORES_LAUNCHER_ROWS

}  // namespace

bool take_tp2_e4m3_scalar_fast_dispatch(int window_left, int window_right) {
    if (!e4m3_scalar_fast_allowed_by_env()) return false;
    if (window_left != -1 || window_right != -1) return false;
    tp2_e4m3_scalar_fast_calls.fetch_add(1);
    return true;
}

int64_t flash_attention_tp2_e4m3_scalar_fast_version() { return kTp2E4m3ScalarFastVersion; }

int64_t flash_attention_tp2_e4m3_scalar_fast_launch_count() {
    return tp2_e4m3_scalar_fast_calls.load();
}

bool decode_paged_head_dim_supported(int head_dim) {
    switch (head_dim) {
        case 64: case 80: case 96: case 112: case 128: case 256: return true;
        default: return false;
    }
}

bool dispatch_flash_attention_decode_paged(
    int head_dim, int partition_size, int kv_dtype_code, bool tmp_out_fp32,
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& block_table, const TensorView& seq_lens,
    const TensorView& tmp_out, const TensorView& max_logits, const TensorView& exp_sums,
    const TensorView& active_num_partitions, float softmax_scale, int launch_num_partitions,
    float k_scale, float v_scale, int window_left, int window_right, cudaStream_t stream,
    int route_param0, int route_param1, int route_param2, bool run_reduce,
    const int* anchor_lens, int anchored_window) {
    for (const DecodeLauncherRow& row : kDecodeLaunchers) {
        if (row.head_dim != head_dim || row.partition_size != partition_size ||
            row.kv_dtype != kv_dtype_code || row.tmp_out_fp32 != tmp_out_fp32)
            continue;
        row.launch(q, k_cache, v_cache, out, block_table, seq_lens, tmp_out, max_logits, exp_sums,
                   active_num_partitions, softmax_scale, launch_num_partitions, k_scale, v_scale,
                   window_left, window_right, stream, route_param0, route_param1, route_param2,
                   run_reduce, anchor_lens, anchored_window);
        return true;
    }
    return false;
}

bool dispatch_flash_attention_decode_qk_scores(
    int head_dim, int partition_size, int kv_dtype_code, const TensorView& q,
    const TensorView& k_cache, const TensorView& block_table, const TensorView& seq_lens,
    const TensorView& scores, float scale, float k_scale, cudaStream_t stream) {
    for (const QkScoresLauncherRow& row : kQkScoresLaunchers) {
        if (row.head_dim != head_dim || row.partition_size != partition_size ||
            row.kv_dtype != kv_dtype_code)
            continue;
        row.launch(q, k_cache, block_table, seq_lens, scores, scale, k_scale, stream);
        return true;
    }
    return false;
}

}  // namespace tavrin

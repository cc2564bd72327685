// TurboQuant split-K decode: the instance table of the launchers. The launcher bodies are in
// flash_decode_turboquant_launcher.cuh and are instantiated in instances/.
#include "flash_decode_turboquant_launch.h"

namespace tavrin {

namespace {

using TurboQuantLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                    const TensorView&, const TensorView&, const TensorView&,
                                    const TensorView&, const TensorView&, const TensorView&, float,
                                    cudaStream_t);

// One launcher instance keyed by its five template values; the dispatcher calls launch only when
// all five key fields equal the caller's values.
struct TurboQuantLauncherRow {
    int head_dim;
    int partition_size;
    int mse_bits;
    int value_bits;
    bool renormalize_keys;
    TurboQuantLauncher launch;
};

// The row's key and its instance come from the same five macro arguments, so a row can never pair
// a key with another instance.
#define TAVRIN_TURBOQUANT_ROW(D, P, K, V, R) \
    {D, P, K, V, R, &launch_flash_attention_turboquant_decode_paged<D, P, K, V, R>}
// Eight rows per head dimension and partition size: key widths 3 and 4 times value widths 3 and 4,
// each with renormalisation off and on.
#define TAVRIN_TURBOQUANT_ROWS(D, P)                                                   \
    TAVRIN_TURBOQUANT_ROW(D, P, 3, 3, false), TAVRIN_TURBOQUANT_ROW(D, P, 3, 3, true), \
        TAVRIN_TURBOQUANT_ROW(D, P, 3, 4, false), TAVRIN_TURBOQUANT_ROW(D, P, 3, 4, true), \
        TAVRIN_TURBOQUANT_ROW(D, P, 4, 3, false), TAVRIN_TURBOQUANT_ROW(D, P, 4, 3, true), \
        TAVRIN_TURBOQUANT_ROW(D, P, 4, 4, false), TAVRIN_TURBOQUANT_ROW(D, P, 4, 4, true)
#define TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(D) \
    TAVRIN_TURBOQUANT_ROWS(D, 256), TAVRIN_TURBOQUANT_ROWS(D, 512), TAVRIN_TURBOQUANT_ROWS(D, 1024)

// One row per launcher instance.
const TurboQuantLauncherRow kTurboQuantLaunchers[] = {
    TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(64),  TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(80),
    TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(96),  TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(112),
    TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(128), TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM(256),
};
#undef TAVRIN_TURBOQUANT_ROWS_FOR_HEAD_DIM
#undef TAVRIN_TURBOQUANT_ROWS
#undef TAVRIN_TURBOQUANT_ROW

// Six head dimensions times three partition sizes times eight rows gives 6 * 3 * 8 = 144, so a row
// dropped from the macros fails the build here.
static_assert(sizeof(kTurboQuantLaunchers) / sizeof(kTurboQuantLaunchers[0]) == 144,
              "every combination of the five template values has a launcher");

}  // namespace

// Lists the same six head dimensions as the table, so the entry's head_dim check agrees with what
// the scan can find.
bool turboquant_decode_head_dim_supported(int head_dim) {
    switch (head_dim) {
        case 64: case 80: case 96: case 112: case 128: case 256: return true;
        default: return false;
    }
}

bool dispatch_flash_attention_turboquant_decode_paged(
    int head_dim, int partition_size, int mse_bits, int value_bits, bool renormalize_keys,
    const TensorView& q_rot, const TensorView& kv_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& centroids,
    float scale, cudaStream_t stream) {
    // Linear scan over the 144 rows; the macros make every key unique, so at most one row matches.
    for (const TurboQuantLauncherRow& row : kTurboQuantLaunchers) {
        if (row.head_dim != head_dim || row.partition_size != partition_size ||
            row.mse_bits != mse_bits || row.value_bits != value_bits ||
            row.renormalize_keys != renormalize_keys)
            continue;
        row.launch(q_rot, kv_cache, out, block_table, seq_lens, tmp_out, max_logits, exp_sums,
                   centroids, scale, stream);
        return true;
    }
    // Nothing matched (e.g. partition_size 384 or mse_bits 2) and nothing was enqueued; the entry
    // turns false into its error.
    return false;
}

}  // namespace tavrin

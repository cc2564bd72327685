// Paged prefill variant selection: the dispatcher launcher_flash_attention_forward_paged<D, KV>
// (anchored-window rules, and for D = 256 with an FP16 cache the choice among the
// low-shared-memory instances and the fixed phase path from the call's shape and the environment),
// the chooser of the phase instances, and the tables the entry functions dispatch through: the
// dispatcher of each head dimension and cache code, and the split-KV launcher of each variant. The
// parameters every launcher starts from are in fused_mha_forward_paged_params.cpp; the launcher
// bodies are in fused_mha_forward_paged_launcher.cuh and fused_mha_forward_paged_splitkv.cuh and
// are instantiated in instances/.
#include <cstdint>

#include "env_flags.h"
#include "fused_mha_forward_paged_launch.h"
#include "kv_cache_dtype.h"

namespace tavrin {

namespace {

using PrefillLauncher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, const TensorView&, const TensorView&,
                                 const TensorView&, const int*, int, int64_t, int64_t, int64_t,
                                 int64_t, int, int, float, bool, float, float, int, int,
                                 cudaStream_t, const int*, int);

// The variant booleans of a D = 256 FP16 launcher instance after the selection rules.
struct D256Variant {
    bool low_smem;
    bool contig_fast;
    bool scalar_qk;
    bool bm32;
    // Set only where contig_fast, scalar_qk and bm32 are all off; every table row with it on has
    // those three off.
    bool output_stride_268;
    // Never on without output_stride_268: select_low_smem_variant clears both pipeline switches
    // whenever output_stride_268 ends up off, and every table row with a pipeline switch on also
    // has output_stride_268 on.
    bool sw_pipeline_qk;
    bool sw_pipeline_pv;

    // Compares all seven switches, so d256_launcher only matches a row whose variant is identical
    // in every field.
    bool operator==(const D256Variant& other) const {
        return low_smem == other.low_smem && contig_fast == other.contig_fast &&
               scalar_qk == other.scalar_qk && bm32 == other.bm32 &&
               output_stride_268 == other.output_stride_268 &&
               sw_pipeline_qk == other.sw_pipeline_qk && sw_pipeline_pv == other.sw_pipeline_pv;
    }
};

// Pairs a variant with the impl instance compiled for those same switches; TAVRIN_D256_ROW writes
// both from one argument list.
struct D256LauncherRow {
    D256Variant variant;
    PrefillLauncher launch;
};

// Arguments in field order: low_smem, contig_fast, scalar_qk, bm32, output_stride_268,
// sw_pipeline_qk, sw_pipeline_pv. The same seven follow D and the cache code as the impl's
// template flags.
#define TAVRIN_D256_ROW(LS, CF, SQ, BM, OS, PQ, PV)                                          \
    {{LS, CF, SQ, BM, OS, PQ, PV},                                                           \
     &launcher_flash_attention_forward_paged_impl<256, kKvCacheDtypeFp16, LS, CF, SQ, BM, OS, PQ, PV>}

// Every D = 256 FP16 launcher instance.
const D256LauncherRow kD256Launchers[] = {
    TAVRIN_D256_ROW(false, false, false, false, false, false, false),  // generic
    TAVRIN_D256_ROW(true, true, true, true, false, false, false),
    TAVRIN_D256_ROW(true, true, true, false, false, false, false),
    TAVRIN_D256_ROW(true, true, false, true, false, false, false),
    TAVRIN_D256_ROW(true, true, false, false, false, false, false),
    TAVRIN_D256_ROW(true, false, true, true, false, false, false),
    TAVRIN_D256_ROW(true, false, true, false, false, false, false),
    TAVRIN_D256_ROW(true, false, false, true, false, false, false),
    TAVRIN_D256_ROW(true, false, false, false, false, false, false),
    TAVRIN_D256_ROW(true, false, false, false, true, true, true),
    TAVRIN_D256_ROW(true, false, false, false, true, true, false),
    TAVRIN_D256_ROW(true, false, false, false, true, false, true),
    TAVRIN_D256_ROW(true, false, false, false, true, false, false),
};
#undef TAVRIN_D256_ROW

// Linear search over the thirteen rows; the first exact match wins. select_low_smem_variant can
// yield twelve variants, the eight contig_fast/scalar_qk/bm32 combinations plus four pipeline
// pairs with the stride on, and each has a row.
PrefillLauncher d256_launcher(const D256Variant& variant) {
    for (const D256LauncherRow& row : kD256Launchers)
        if (row.variant == variant) return row.launch;
    return nullptr;  // not reached: the selection only yields variants of the table
}

// The low-shared-memory variant of a D = 256 FP16 prefill on pages of `block_size` tokens, from
// the switches. The pipeline and output-stride switches reach the kernel only when none of
// contig_fast, scalar_qk and bm32 is on.
D256Variant select_low_smem_variant(int block_size) {
    constexpr int kPhasePageSize = D256_BM32_PHASE_PAGE_BLOCK_SIZE;
    D256Variant v{true, false, false, false, false, false, false};
    // Pages of exactly 16 tokens force contig_fast on whatever the environment says. Such a
    // variant then loses its stride and pipeline switches below.
    v.contig_fast = block_size == 16 || env_flag_enabled(kEnvPrefillContigFast);
    v.scalar_qk = env_flag_enabled(kEnvPrefillD256ScalarQk);
    v.bm32 = env_flag_enabled(kEnvPrefillD256Bm32);
    // Only on the phase page size are the pipeline switches read at all, and through
    // env_flag_default_enabled. On any other page size they stay false and the stride needs
    // env_flag_enabled.
    if (block_size == kPhasePageSize) {
        v.output_stride_268 = env_flag_default_enabled(kEnvPrefillD256OutputStride268);
        // The combined software-pipeline flag turns both halves on and overrides the per-half
        // flags.
        if (env_flag_enabled(kEnvPrefillD256SoftwarePipeline)) {
            v.sw_pipeline_qk = v.sw_pipeline_pv = true;
        } else {
            v.sw_pipeline_qk = env_flag_default_enabled(kEnvPrefillD256SwPipelineQk);
            v.sw_pipeline_pv = env_flag_default_enabled(kEnvPrefillD256SwPipelinePv);
        }
    } else {
        v.output_stride_268 = env_flag_enabled(kEnvPrefillD256OutputStride268);
    }
    // Example: on the phase page size with scalar_qk enabled, whatever stride and pipeline values
    // were read are cleared here. That yields the row (true, false, true, false, false, false,
    // false).
    if (v.contig_fast || v.scalar_qk || v.bm32 || !v.output_stride_268) {
        v.output_stride_268 = v.sw_pipeline_qk = v.sw_pipeline_pv = false;
    }
    return v;
}

// The anchored-window rules of an FP16 dispatch; the anchors may only come with causal attention
// and no other window or mask.
void check_anchored_request(bool is_causal, int window_left, int window_right,
                            const int* bfla_block_mask) {
    // Checked in this order, so a request breaking several rules is refused for the first one:
    // non-causal first, then either window bound zero or above, then a mask.
    if (!is_causal) refuse_launch("anchored decode window requires causal attention");
    if (!(window_left < 0 && window_right < 0))
        refuse_launch("anchored decode window cannot be combined with sliding-window attention");
    if (bfla_block_mask != nullptr)
        refuse_launch("anchored decode window cannot be combined with a block sparsity mask");
}

}  // namespace

// Chooses and runs one kernel instance for a paged prefill of head dimension D and cache code KV.
// The mask pointer, strides and tile extents go unchanged to the chosen instance, except on the
// anchored path, which passes nullptr for the mask.
template <int D, int KV>
void launcher_flash_attention_forward_paged(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, float softmax_scale, bool is_causal, float k_scale,
    float v_scale, int window_left, int window_right, cudaStream_t stream,
    const int* bfla_block_mask, int bfla_mask_block_n, int64_t mask_stride0,
    int64_t mask_stride1, int64_t mask_stride2, int64_t mask_stride3, int mask_query_tiles,
    int mask_key_tiles, const int* anchor_lens, int anchored_window) {
    // Both a non-null lengths pointer and a positive window are needed. Otherwise the call is
    // unanchored, and every launch below passes nullptr and 0 in place of anchor_lens and
    // anchored_window.
    const bool anchored = anchor_lens != nullptr && anchored_window > 0;

    // FP8 caches always take the generic instance: neither the environment switches nor the D =
    // 256 selection applies to them.
    if constexpr (KV != kKvCacheDtypeFp16) {
        if (anchored) refuse_launch("anchored decode window requires an fp16 KV cache");
        launcher_flash_attention_forward_paged_impl<D, KV, false, false, false, false, false, false, false>(
            q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens, bfla_block_mask,
            bfla_mask_block_n, mask_stride0, mask_stride1, mask_stride2, mask_stride3,
            mask_query_tiles, mask_key_tiles, softmax_scale, is_causal, k_scale, v_scale,
            window_left, window_right, stream, nullptr, 0);
        return;
    } else {
        // An anchored request runs the generic instance of its head dimension, causal and unmasked.
        if (anchored) {
            check_anchored_request(is_causal, window_left, window_right, bfla_block_mask);
            // Passes nullptr for the mask and true for is_causal, after check_anchored_request has
            // been called on the values the caller gave.
            launcher_flash_attention_forward_paged_impl<D, KV, false, false, false, false, false,
                                                        false, false>(
                q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens, nullptr,
                bfla_mask_block_n, mask_stride0, mask_stride1, mask_stride2, mask_stride3,
                mask_query_tiles, mask_key_tiles, softmax_scale, true, k_scale, v_scale,
                window_left, window_right, stream, anchor_lens, anchored_window);
            return;
        }

        // The default for every FP16 head dimension; only the D = 256 branch below can replace it.
        PrefillLauncher launch = &launcher_flash_attention_forward_paged_impl<
            D, KV, false, false, false, false, false, false, false>;
        if constexpr (D == 256) {
            // Only multi-row prefills on pages of whole 16-key chunks can take the
            // low-shared-memory family or the phase path.
            const int64_t M = q.size(2);
            const int64_t block_size = k_cache.size(1);
            // Example: M = 1, or pages of 24 tokens (24 % 16 = 8), keep the generic instance; M =
            // 64 on 32-token pages qualifies.
            const bool chunked_pages = M > 1 && block_size >= 16 && block_size % 16 == 0;
            if (chunked_pages && env_flag_default_enabled(kEnvPrefillD256LowSmem)) {
                // The phase launcher takes no mask, window or scale arguments. It is therefore
                // taken only with no mask and both window bounds negative; otherwise the call
                // falls through to a low-shared-memory variant.
                if (env_flag_default_enabled(kEnvPrefillD256Bm32Phase) &&
                    block_size == D256_BM32_PHASE_PAGE_BLOCK_SIZE && M >= D256_BM32_PHASE_BLOCK_M &&
                    window_left < 0 && window_right < 0 && bfla_block_mask == nullptr) {
                    launcher_flash_attention_forward_paged_d256_bm32_phase(
                        q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens, softmax_scale,
                        is_causal, stream);
                    return;
                }
                launch = d256_launcher(select_low_smem_variant(static_cast<int>(block_size)));
            }
        }
        // One call site serves the generic and every low-shared-memory instance, since all share
        // the PrefillLauncher signature.
        launch(q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens, bfla_block_mask,
               bfla_mask_block_n, mask_stride0, mask_stride1, mask_stride2, mask_stride3,
               mask_query_tiles, mask_key_tiles, softmax_scale, is_causal, k_scale, v_scale,
               window_left, window_right, stream, nullptr, 0);
    }
}

// Runs the phase kernel instance that matches is_causal and two environment switches. pair_scratch
// counts only when all_p is on, so each causality has three reachable instances, six in all.
void launcher_flash_attention_forward_paged_d256_bm32_phase(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
    const TensorView& out, const TensorView& softmax_lse, const TensorView& block_table,
    const TensorView& seq_lens, float softmax_scale, bool is_causal, cudaStream_t stream) {
    const bool all_p = env_flag_default_enabled(kEnvPrefillD256Bm32AllP);
    const bool pair_scratch = all_p && env_flag_default_enabled(kEnvPrefillD256Bm32PairScratch);
#define TAVRIN_PHASE_LAUNCH(CAUSAL, ALL_P, PAIR)                                                   \
    launch_flash_attention_forward_paged_d256_bm32_phase_kernel<CAUSAL, ALL_P, PAIR>(             \
        q, k_cache, v_cache, out, softmax_lse, block_table, seq_lens, softmax_scale, stream)
    if (is_causal) {
        if (!all_p) TAVRIN_PHASE_LAUNCH(true, false, false);
        else if (!pair_scratch) TAVRIN_PHASE_LAUNCH(true, true, false);
        else TAVRIN_PHASE_LAUNCH(true, true, true);
    } else {
        if (!all_p) TAVRIN_PHASE_LAUNCH(false, false, false);
        else if (!pair_scratch) TAVRIN_PHASE_LAUNCH(false, true, false);
        else TAVRIN_PHASE_LAUNCH(false, true, true);
    }
#undef TAVRIN_PHASE_LAUNCH
}

namespace {

// One row per head dimension and cache code. prefill_paged_dispatcher returns nullptr for any pair
// not listed, for example head dimension 96.
struct PrefillDispatcherRow {
    int head_dim;
    int kv_code;
    PrefillDispatcher launch;
};

// Three cache codes per head dimension; the table covers D = 16, 32, 64, 128 and 256, fifteen
// rows.
#define TAVRIN_PREFILL_DISPATCHER_ROWS(D)                                                   \
    {D, kKvCacheDtypeFp16, &launcher_flash_attention_forward_paged<D, kKvCacheDtypeFp16>},   \
        {D, kKvCacheDtypeFp8E4m3, &launcher_flash_attention_forward_paged<D, kKvCacheDtypeFp8E4m3>}, \
        {D, kKvCacheDtypeFp8E5m2, &launcher_flash_attention_forward_paged<D, kKvCacheDtypeFp8E5m2>}

// The head dimensions and cache codes paged prefill has kernels for.
const PrefillDispatcherRow kPrefillDispatchers[] = {
    TAVRIN_PREFILL_DISPATCHER_ROWS(16),  TAVRIN_PREFILL_DISPATCHER_ROWS(32),
    TAVRIN_PREFILL_DISPATCHER_ROWS(64),  TAVRIN_PREFILL_DISPATCHER_ROWS(128),
    TAVRIN_PREFILL_DISPATCHER_ROWS(256),
};
#undef TAVRIN_PREFILL_DISPATCHER_ROWS

struct SplitKvRow {
    SplitKvVariant variant;
    SplitKvDispatch dispatch;
};

// The match key is the cache code, contig_fast and scalar_qk. LOW_SMEM is not in it: it is true in
// every FP16 row and false in the E5M2 row. prefill_paged_block_n is given the same LOW_SMEM and
// SQ as the instance.
#define TAVRIN_SPLITKV_ROW(KV, LOW_SMEM, CF, SQ)                                                  \
    {{KV, CF, SQ},                                                                              \
     {&launcher_flash_attention_forward_paged_splitkv_impl<256, KV, LOW_SMEM, CF, SQ>,          \
      prefill_paged_block_n(256, LOW_SMEM, SQ)}}

// Every split-KV launcher instance with the keys per tile of its partial kernel.
const SplitKvRow kSplitKvLaunchers[] = {
    TAVRIN_SPLITKV_ROW(kKvCacheDtypeFp8E5m2, false, false, false),
    TAVRIN_SPLITKV_ROW(kKvCacheDtypeFp16, true, true, true),
    TAVRIN_SPLITKV_ROW(kKvCacheDtypeFp16, true, true, false),
    TAVRIN_SPLITKV_ROW(kKvCacheDtypeFp16, true, false, true),
    TAVRIN_SPLITKV_ROW(kKvCacheDtypeFp16, true, false, false),
};
#undef TAVRIN_SPLITKV_ROW

}  // namespace

PrefillDispatcher prefill_paged_dispatcher(int64_t head_dim, int kv_code) {
    for (const PrefillDispatcherRow& row : kPrefillDispatchers)
        if (row.head_dim == head_dim && row.kv_code == kv_code) return row.launch;
    return nullptr;
}

SplitKvVariant select_splitkv_variant(int kv_code, int64_t block_size) {
    // Non-FP16 codes ignore page size and environment and get both switches false;
    // splitkv_dispatch matches such codes on kv_code alone.
    if (kv_code != kKvCacheDtypeFp16) return {kv_code, false, false};
    // Same contig_fast rule as select_low_smem_variant, and scalar_qk reads the same flag. bm32
    // and the pipeline switches have no split-KV instances.
    const bool contig_fast = block_size == 16 || env_flag_enabled(kEnvPrefillContigFast);
    return {kv_code, contig_fast, env_flag_enabled(kEnvPrefillD256ScalarQk)};
}

SplitKvDispatch splitkv_dispatch(const SplitKvVariant& variant) {
    // E5M2 has one instance; the switches only choose among the FP16 ones.
    const bool fp16 = variant.kv_code == kKvCacheDtypeFp16;
    for (const SplitKvRow& row : kSplitKvLaunchers) {
        if (row.variant.kv_code != variant.kv_code) continue;
        // For FP16 both switches must match. The four FP16 rows cover all four combinations, so
        // every FP16 result of select_splitkv_variant finds a row.
        if (fp16 && (row.variant.contig_fast != variant.contig_fast ||
                     row.variant.scalar_qk != variant.scalar_qk))
            continue;
        return row.dispatch;
    }
    // Reached for a cache code with no row, E4M3 for example: the result is a null launcher with
    // zero keys per tile.
    return {nullptr, 0};
}

// Explicitly instantiates the dispatcher for the same fifteen head dimension and cache code pairs
// that kPrefillDispatchers points to.
#define TAVRIN_PREFILL_DISPATCH_INSTANCE(D, KV)                                                     \
    template void launcher_flash_attention_forward_paged<D, KV>(                                    \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&,                 \
        const TensorView&, const TensorView&, const TensorView&, float, bool, float, float, int,    \
        int, cudaStream_t, const int*, int, int64_t, int64_t, int64_t, int64_t, int, int,           \
        const int*, int);
#define TAVRIN_PREFILL_DISPATCH_INSTANCES(D)                     \
    TAVRIN_PREFILL_DISPATCH_INSTANCE(D, kKvCacheDtypeFp16)       \
    TAVRIN_PREFILL_DISPATCH_INSTANCE(D, kKvCacheDtypeFp8E4m3)    \
    TAVRIN_PREFILL_DISPATCH_INSTANCE(D, kKvCacheDtypeFp8E5m2)
TAVRIN_PREFILL_DISPATCH_INSTANCES(16)
TAVRIN_PREFILL_DISPATCH_INSTANCES(32)
TAVRIN_PREFILL_DISPATCH_INSTANCES(64)
TAVRIN_PREFILL_DISPATCH_INSTANCES(128)
TAVRIN_PREFILL_DISPATCH_INSTANCES(256)
#undef TAVRIN_PREFILL_DISPATCH_INSTANCES
#undef TAVRIN_PREFILL_DISPATCH_INSTANCE

}  // namespace tavrin

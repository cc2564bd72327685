// Environment switches and settings of the XQA tensor-core decode (all `TAVRIN_` variables of the
// subsystem): one row each in the table below, read through read_env_setting (env_flags.h).
//
// Only the first character of a switch's value is examined (unlike the module's older flags,
// which compare the whole value with "0"); integer settings keep the module's clamped rule, so a
// set but empty value gives 1, not the default. Each reader is named after its variable and reads
// the environment on every call, at the decision that needs it, except the eight trace switches
// marked "once": their first call reads and keeps the value for the life of the process (the
// runtime's guarded static initialisation makes concurrent first calls agree).
#pragma once

#include <cstdint>

#include "env_flags.h"

namespace tavrin::xqa_env {

using R = EnvRule;

// Default-on switches.
inline constexpr EnvSetting kPaddedSmem{"TAVRIN_XQA_PADDED_SMEM", R::kFirstCharDefaultOn, 0, {}};
// Every switch row leaves the numeric field at 0 and the brace pair empty; only the integer rows
// (a default) and the enumeration rows (a default plus a pair) fill them, so a switch's answer
// comes from its rule alone.
inline constexpr EnvSetting kE4m3Batch{"TAVRIN_E4M3_BATCH_XQA", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE4m3BatchOptimized{"TAVRIN_E4M3_BATCH_XQA_OPTIMIZED", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE4m3Page800Fastpath{"TAVRIN_E4M3_PAGE800_FASTPATH", R::kFirstCharDefaultOn, 0, {}};
// This E5M2 G6 dual-CTA switch is a separate row from TAVRIN_XQA_G6_DUAL_CTA below, with the
// opposite default; setting one leaves the other unchanged.
inline constexpr EnvSetting kE5m2G6DualCta{"TAVRIN_XQA_E5M2_G6_DUAL_CTA", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE5m2G6SplitReduce{"TAVRIN_XQA_E5M2_G6_SPLIT_REDUCE", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE5m2PartitionPageIds{"TAVRIN_XQA_E5M2_PARTITION_PAGE_IDS", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE5m2PairLoad{"TAVRIN_XQA_E5M2_PAIR_LOAD", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE5m2BatchWideLoad{"TAVRIN_XQA_E5M2_BATCH_WIDE_LOAD", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kG6P1024Auto{"TAVRIN_XQA_G6_P1024_AUTO", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kG6P1024Sawtooth{"TAVRIN_XQA_G6_P1024_SAWTOOTH", R::kFirstCharDefaultOn, 0, {}};
// The pipeline switch is on by default, while its warp count comes from the enumeration
// TAVRIN_XQA_G6_QK_PIPELINE_WARPS, which has its own reader.
inline constexpr EnvSetting kG6QkPipeline{"TAVRIN_XQA_G6_QK_PIPELINE", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE4m3G6P64P256Auto{"TAVRIN_XQA_E4M3_G6_P64_P256_AUTO", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE4m3G6WavePartitions{"TAVRIN_XQA_E4M3_G6_WAVE_PARTITIONS", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kE4m3G6MergedWaveLaunch{"TAVRIN_XQA_E4M3_G6_MERGED_WAVE_LAUNCH", R::kFirstCharDefaultOn, 0, {}};
inline constexpr EnvSetting kBatchContextRouting{"TAVRIN_XQA_BATCH_CONTEXT_ROUTING", R::kFirstCharDefaultOn, 0, {}};
// A new row here also needs its pointer in kAll, and adding that pointer forces the count in the
// static_assert to be raised.
inline constexpr EnvSetting kBlock784Index{"TAVRIN_XQA_BLOCK784_INDEX", R::kFirstCharDefaultOn, 0, {}};

// Default-off switches.
inline constexpr EnvSetting kG6DualCta{"TAVRIN_XQA_G6_DUAL_CTA", R::kFirstCharDefaultOff, 0, {}};
// The dense variant is read on its own; its reader does not consult kG6DualCta, and both are off
// by default.
inline constexpr EnvSetting kG6DualCtaDense{"TAVRIN_XQA_G6_DUAL_CTA_DENSE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kSplitReduce{"TAVRIN_XQA_SPLIT_REDUCE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kBlock16LayoutRequire{"TAVRIN_XQA_BLOCK16_LAYOUT_REQUIRE", R::kFirstCharDefaultOff, 0, {}};
// This switch is off by default while TAVRIN_XQA_PADDED_SMEM above is on; the two have separate
// readers and neither checks the other.
inline constexpr EnvSetting kAlignedPaddedSmem{"TAVRIN_XQA_ALIGNED_PADDED_SMEM", R::kFirstCharDefaultOff, 0, {}};

// Trace switches (default off); the first two are read on every call, the others once.
inline constexpr EnvSetting kE4m3Page800FastpathTrace{"TAVRIN_E4M3_PAGE800_FASTPATH_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kBatchContextRoutingTrace{"TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE", R::kFirstCharDefaultOff, 0, {}};
// From this row on, the trace switches are read through on_once_per_process, so changing the
// variable after the first check in a process has no effect.
inline constexpr EnvSetting kE5m2G6DualCtaTrace{"TAVRIN_XQA_E5M2_G6_DUAL_CTA_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kG6P1024AutoTrace{"TAVRIN_XQA_G6_P1024_AUTO_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kE4m3G6P64P256AutoTrace{"TAVRIN_XQA_E4M3_G6_P64_P256_AUTO_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kG6QkPipelineTrace{"TAVRIN_XQA_G6_QK_PIPELINE_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kG6P1024SawtoothTrace{"TAVRIN_XQA_G6_P1024_SAWTOOTH_TRACE", R::kFirstCharDefaultOff, 0, {}};
// The block16 layout trace is cached once, but the block16 layout mode and its require switch are
// read on every call.
inline constexpr EnvSetting kBlock16LayoutTrace{"TAVRIN_XQA_BLOCK16_LAYOUT_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kBlock784IndexTrace{"TAVRIN_XQA_BLOCK784_INDEX_TRACE", R::kFirstCharDefaultOff, 0, {}};
inline constexpr EnvSetting kAlignedPaddedSmemTrace{"TAVRIN_XQA_ALIGNED_PADDED_SMEM_TRACE", R::kFirstCharDefaultOff, 0, {}};

// Other switch kinds.
inline constexpr EnvSetting kMtp5DualCta{"TAVRIN_XQA_MTP5_DUAL_CTA", R::kUnsetOrFirstCharOne, 0, {}};
// The reader only reports whether the presence rule yields nonzero; nothing in this file parses
// the partition size itself.
inline constexpr EnvSetting kDecodePartitionSize{"TAVRIN_DECODE_PARTITION_SIZE", R::kPresence, 0, {}};

// Integer settings (sequence-length thresholds).
inline constexpr EnvSetting kE5m2P1024Begin{"TAVRIN_XQA_E5M2_P1024_BEGIN", R::kClampedInt, 61633, {}};
// The default is 16384, read through xqa_e5m2_scalar_xqa_seq_len and clamped like every threshold
// here.
inline constexpr EnvSetting kFp8XqaMinSeqLen{"TAVRIN_DECODE_FP8_XQA_MIN_SEQ_LEN", R::kClampedInt, 16384, {}};
// The E4M3 G6 defaults rise as 12288, 32768, 49152, 98304 and 196608, but each override is read
// and clamped on its own, so nothing in this file keeps them in ascending order.
inline constexpr EnvSetting kE4m3G6P256Begin{"TAVRIN_XQA_E4M3_G6_P256_BEGIN", R::kClampedInt, 12288, {}};
inline constexpr EnvSetting kE4m3G6DualCtaBegin{"TAVRIN_XQA_E4M3_G6_DUAL_CTA_BEGIN", R::kClampedInt, 32768, {}};
inline constexpr EnvSetting kE4m3G6P512Begin{"TAVRIN_XQA_E4M3_G6_P512_BEGIN", R::kClampedInt, 49152, {}};
inline constexpr EnvSetting kE4m3G6P896Begin{"TAVRIN_XQA_E4M3_G6_P896_BEGIN", R::kClampedInt, 98304, {}};
inline constexpr EnvSetting kE4m3G6P1664Begin{"TAVRIN_XQA_E4M3_G6_P1664_BEGIN", R::kClampedInt, 196608, {}};
// The three sawtooth defaults also rise (111104 < 147841 < 258176), and overrides are not checked
// against each other.
inline constexpr EnvSetting kSawtoothP1024MidSeqLen{"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_MID_SEQ_LEN", R::kClampedInt, 111104, {}};
inline constexpr EnvSetting kSawtoothP256LongSeqLen{"TAVRIN_XQA_G6_P1024_SAWTOOTH_P256_LONG_SEQ_LEN", R::kClampedInt, 147841, {}};
inline constexpr EnvSetting kSawtoothP1024FinalSeqLen{"TAVRIN_XQA_G6_P1024_SAWTOOTH_P1024_FINAL_SEQ_LEN", R::kClampedInt, 258176, {}};

// Enumerations.
inline constexpr EnvSetting kG6QkPipelineWarps{"TAVRIN_XQA_G6_QK_PIPELINE_WARPS", R::kEnumeration, 8, {6, 6}};
// The default is 8 with the pair {16, 32}; the reader returns read_env_setting's result unclamped,
// so whatever the enumeration rule yields reaches the caller as it is.
inline constexpr EnvSetting kSplitReduceDimTile{"TAVRIN_XQA_SPLIT_REDUCE_D_TILE", R::kEnumeration, 8, {16, 32}};
// The default is 0 with the pair {1, 2}; TAVRIN_XQA_BLOCK16_LAYOUT_REQUIRE is a separate switch,
// not a value of this setting.
inline constexpr EnvSetting kBlock16Layout{"TAVRIN_XQA_BLOCK16_LAYOUT", R::kEnumeration, 0, {1, 2}};

// Every setting of the subsystem, for listings and tests.
inline constexpr const EnvSetting* kAll[] = {
    &kPaddedSmem, &kE4m3Batch, &kE4m3BatchOptimized, &kE4m3Page800Fastpath, &kE5m2G6DualCta,
    &kE5m2G6SplitReduce, &kE5m2PartitionPageIds, &kE5m2PairLoad, &kE5m2BatchWideLoad, &kG6P1024Auto,
    &kG6P1024Sawtooth, &kG6QkPipeline, &kE4m3G6P64P256Auto, &kE4m3G6WavePartitions,
    &kE4m3G6MergedWaveLaunch, &kBatchContextRouting, &kBlock784Index,
    &kG6DualCta, &kG6DualCtaDense, &kSplitReduce, &kBlock16LayoutRequire, &kAlignedPaddedSmem,
    &kE4m3Page800FastpathTrace, &kBatchContextRoutingTrace, &kE5m2G6DualCtaTrace, &kG6P1024AutoTrace,
    &kE4m3G6P64P256AutoTrace, &kG6QkPipelineTrace, &kG6P1024SawtoothTrace, &kBlock16LayoutTrace,
    &kBlock784IndexTrace, &kAlignedPaddedSmemTrace,
    &kMtp5DualCta, &kDecodePartitionSize,
    &kE5m2P1024Begin, &kFp8XqaMinSeqLen, &kE4m3G6P256Begin, &kE4m3G6DualCtaBegin, &kE4m3G6P512Begin,
    &kE4m3G6P896Begin, &kE4m3G6P1664Begin, &kSawtoothP1024MidSeqLen, &kSawtoothP256LongSeqLen,
    &kSawtoothP1024FinalSeqLen,
    &kG6QkPipelineWarps, &kSplitReduceDimTile, &kBlock16Layout,
};
// kAll holds 17 default-on, 5 default-off, 10 trace, 2 other, 10 integer and 3 enumeration rows;
// the assert only counts kAll, so a table row left out of kAll is not caught.
static_assert(sizeof(kAll) / sizeof(kAll[0]) == 47, "the subsystem has 47 settings");

// Any nonzero result counts as on and the value itself is discarded, so integer and enumeration
// settings go through their own readers instead.
inline bool on(const EnvSetting& setting) { return read_env_setting(setting) != 0; }

// The first call reads the switch; every later call returns that first answer.
template <const EnvSetting& kSetting>
inline bool on_once_per_process() {
    // Each template argument gets its own function-local static, initialised once on the first
    // call; later calls skip read_env_setting, so a variable set or unset afterwards is ignored
    // for the rest of the process.
    static const bool enabled = on(kSetting);
    return enabled;
}

}  // namespace tavrin::xqa_env

namespace tavrin {

// ---- readers, read on every call ----------------------------------------------------------------
inline bool xqa_padded_smem_enabled() { return xqa_env::on(xqa_env::kPaddedSmem); }
inline bool xqa_e4m3_batch_enabled() { return xqa_env::on(xqa_env::kE4m3Batch); }
inline bool xqa_e4m3_batch_optimized_enabled() { return xqa_env::on(xqa_env::kE4m3BatchOptimized); }
inline bool xqa_e4m3_page800_fastpath_enabled() { return xqa_env::on(xqa_env::kE4m3Page800Fastpath); }
inline bool xqa_e5m2_g6_dual_cta_enabled() { return xqa_env::on(xqa_env::kE5m2G6DualCta); }
inline bool xqa_e5m2_g6_split_reduce_enabled() { return xqa_env::on(xqa_env::kE5m2G6SplitReduce); }
inline bool xqa_e5m2_partition_page_ids_enabled() { return xqa_env::on(xqa_env::kE5m2PartitionPageIds); }
inline bool xqa_e5m2_pair_load_enabled() { return xqa_env::on(xqa_env::kE5m2PairLoad); }
inline bool xqa_e5m2_batch_wide_load_enabled() { return xqa_env::on(xqa_env::kE5m2BatchWideLoad); }
inline bool xqa_g6_p1024_auto_enabled() { return xqa_env::on(xqa_env::kG6P1024Auto); }
inline bool xqa_g6_p1024_sawtooth_enabled() { return xqa_env::on(xqa_env::kG6P1024Sawtooth); }
inline bool xqa_g6_qk_pipeline_enabled() { return xqa_env::on(xqa_env::kG6QkPipeline); }
inline bool xqa_e4m3_g6_p64_p256_auto_enabled() { return xqa_env::on(xqa_env::kE4m3G6P64P256Auto); }
inline bool xqa_e4m3_g6_wave_partitions_enabled() { return xqa_env::on(xqa_env::kE4m3G6WavePartitions); }
inline bool xqa_e4m3_g6_merged_wave_launch_enabled() { return xqa_env::on(xqa_env::kE4m3G6MergedWaveLaunch); }
// This switch is on by default, and its trace is one of the two traces that are read again on
// every call rather than cached.
inline bool xqa_batch_context_routing_enabled() { return xqa_env::on(xqa_env::kBatchContextRouting); }
inline bool xqa_block784_index_enabled() { return xqa_env::on(xqa_env::kBlock784Index); }
inline bool xqa_g6_dual_cta_enabled() { return xqa_env::on(xqa_env::kG6DualCta); }
inline bool xqa_g6_dual_cta_dense_enabled() { return xqa_env::on(xqa_env::kG6DualCtaDense); }
inline bool xqa_split_reduce_enabled() { return xqa_env::on(xqa_env::kSplitReduce); }
// This returns true for any nonzero result of the require switch, independently of what
// xqa_block16_layout_mode returns.
inline bool xqa_block16_layout_required() { return xqa_env::on(xqa_env::kBlock16LayoutRequire); }
inline bool xqa_aligned_padded_smem_enabled() { return xqa_env::on(xqa_env::kAlignedPaddedSmem); }
inline bool xqa_e4m3_page800_fastpath_trace_enabled() { return xqa_env::on(xqa_env::kE4m3Page800FastpathTrace); }
inline bool xqa_batch_context_routing_trace_enabled() { return xqa_env::on(xqa_env::kBatchContextRoutingTrace); }
// kUnsetOrFirstCharOne is neither the default-on nor the default-off kind; this reader turns
// whatever that rule yields into a bool by the nonzero test.
inline bool xqa_mtp5_dual_cta_enabled() { return xqa_env::on(xqa_env::kMtp5DualCta); }
// True means only that the presence rule yielded nonzero; the size is not returned here.
inline bool decode_partition_size_overridden() { return xqa_env::on(xqa_env::kDecodePartitionSize); }

// Sequence-length thresholds enter rounding sums of up to + 894 in 32-bit arithmetic (partition
// counts such as (p1664_begin + 894) / 896); a setting is therefore clamped to this limit, which
// leaves room for every such sum. No sequence of a paged cache comes near it.
inline constexpr int kXqaThresholdLimit = INT32_MAX - 1023;
// Values below kXqaThresholdLimit (2147482624) pass unchanged, and anything at or above it becomes
// the limit. For example, an override of 2147483000 returns 2147482624, and 2147482624 + 894 =
// 2147483518 still fits in an int.
inline int xqa_threshold(const EnvSetting& setting) {
    const int value = read_env_setting(setting);
    return value < kXqaThresholdLimit ? value : kXqaThresholdLimit;
}
// The default is 61633, clamped like the rest.
inline int xqa_e5m2_p1024_begin() { return xqa_threshold(xqa_env::kE5m2P1024Begin); }
// This reads TAVRIN_DECODE_FP8_XQA_MIN_SEQ_LEN, whose default is 16384.
inline int xqa_e5m2_scalar_xqa_seq_len() { return xqa_threshold(xqa_env::kFp8XqaMinSeqLen); }
inline int xqa_e4m3_g6_p256_begin() { return xqa_threshold(xqa_env::kE4m3G6P256Begin); }
inline int xqa_e4m3_g6_dual_cta_begin() { return xqa_threshold(xqa_env::kE4m3G6DualCtaBegin); }
inline int xqa_e4m3_g6_p512_begin() { return xqa_threshold(xqa_env::kE4m3G6P512Begin); }
inline int xqa_e4m3_g6_p896_begin() { return xqa_threshold(xqa_env::kE4m3G6P896Begin); }
// With the default 196608, the sum above gives (196608 + 894) / 896 = 197502 / 896 = 220
// partitions by integer division.
inline int xqa_e4m3_g6_p1664_begin() { return xqa_threshold(xqa_env::kE4m3G6P1664Begin); }
inline int xqa_g6_p1024_sawtooth_p1024_mid_seq_len() { return xqa_threshold(xqa_env::kSawtoothP1024MidSeqLen); }
inline int xqa_g6_p1024_sawtooth_p256_long_seq_len() { return xqa_threshold(xqa_env::kSawtoothP256LongSeqLen); }
inline int xqa_g6_p1024_sawtooth_p1024_final_seq_len() { return xqa_threshold(xqa_env::kSawtoothP1024FinalSeqLen); }

// The enumeration readers skip xqa_threshold, so the value from read_env_setting (default 8 here)
// reaches the caller unclamped.
inline int xqa_g6_qk_pipeline_warps() { return read_env_setting(xqa_env::kG6QkPipelineWarps); }
inline int xqa_split_reduce_dim_tile() { return read_env_setting(xqa_env::kSplitReduceDimTile); }
// The default is 0; any nonzero mode comes only from the enumeration rule's result.
inline int xqa_block16_layout_mode() { return read_env_setting(xqa_env::kBlock16Layout); }

// ---- trace switches read once per process -------------------------------------------------------
inline bool xqa_e5m2_g6_dual_cta_trace_enabled() { return xqa_env::on_once_per_process<xqa_env::kE5m2G6DualCtaTrace>(); }
// Each of these eight readers instantiates on_once_per_process with a different setting, so each
// caches its own answer, fixed by the first call anywhere in the process.
inline bool xqa_g6_p1024_auto_trace_enabled() { return xqa_env::on_once_per_process<xqa_env::kG6P1024AutoTrace>(); }
inline bool xqa_e4m3_g6_p64_p256_auto_trace_enabled() {
    return xqa_env::on_once_per_process<xqa_env::kE4m3G6P64P256AutoTrace>();
}
inline bool xqa_g6_qk_pipeline_trace_enabled() { return xqa_env::on_once_per_process<xqa_env::kG6QkPipelineTrace>(); }
inline bool xqa_g6_p1024_sawtooth_trace_enabled() {
    return xqa_env::on_once_per_process<xqa_env::kG6P1024SawtoothTrace>();
}
// This trace is cached once, while the block16 mode and require readers above still read the
// environment again on each call.
inline bool xqa_block16_layout_trace_enabled() { return xqa_env::on_once_per_process<xqa_env::kBlock16LayoutTrace>(); }
inline bool xqa_block784_index_trace_enabled() { return xqa_env::on_once_per_process<xqa_env::kBlock784IndexTrace>(); }
inline bool xqa_aligned_padded_smem_trace_enabled() {
    // This is the last of the eight once-readers; TAVRIN_E4M3_PAGE800_FASTPATH_TRACE and
    // TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE are the only traces outside this group.
    return xqa_env::on_once_per_process<xqa_env::kAlignedPaddedSmemTrace>();
}

}  // namespace tavrin

// Routing helpers of XQA tensor-core decode shared by its cache branches: the batch/context route
// that tells the batched routes whether to run their dual-CTA kernels, and the one-shot traces
// through which an operator of the serving engine can confirm which route a process takes.
//
// Trace state is per process and never reset: one bit per reported (batch bucket, length bucket,
// route) key, set by an atomic bit test-and-set before the text is built, and one flag for the
// page-800 trace, set by an atomic exchange. Both report at most once even under concurrent calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "flash_decode_paged_launch.h"

namespace tavrin {

enum class XQABatchContextRoute : int32_t {
    kDisabled = -1,     // no batch/context route: the caller keeps its other choices
    kBaseline = 0,      // the caller's non-dual-CTA launch
    kDualCta = 1,       // dual-CTA kernels, split-reduce only where the caller says so
    kDualCtaSplit = 2,  // dual-CTA kernels merged with the split-reduce
};

// "baseline", "dual_cta", "dual_cta_split" for 0, 1, 2; "disabled" for every other value.
const char* xqa_batch_context_route_name(int route);

// The route for a batch of `batch` sequences whose longest is `max_seq_len` tokens; reads
// TAVRIN_XQA_BATCH_CONTEXT_ROUTING on every call ('0' as its first character disables routing).
XQABatchContextRoute select_xqa_batch_context_route(int batch, int max_seq_len, int partition_size);

// Warns once per (batch bucket, length bucket, route) key when TAVRIN_XQA_BATCH_CONTEXT_ROUTING_TRACE
// is on (read on every call); silent for kDisabled.
void trace_xqa_batch_context_route(int batch, int max_seq_len, int partition_size, int block_size,
                                   XQABatchContextRoute route);

// Warns once per process when `active` and TAVRIN_E4M3_PAGE800_FASTPATH_TRACE is on (read only
// when active).
void trace_xqa_e4m3_page800_fastpath(int batch, int partition_size, bool active);

// The short sequences of the E5M2 device-side route:
// launch_flash_attention_decode_paged<256, 256, 2, -1, __half> with thresholds (t0, 0, 0),
// run_reduce false and no anchored window. Its partition kernel writes the partitions of the
// sequences shorter than t0 and nothing else; the launch is not checked here (the route's next
// check reports it).
void launch_xqa_e5m2_short_sequences(const TensorView& q, const TensorView& k_cache, const TensorView& v_cache,
                                     const TensorView& out, const TensorView& block_table, const TensorView& seq_lens,
                                     const TensorView& tmp_out, const TensorView& max_logits,
                                     const TensorView& exp_sums, const TensorView& active_num_partitions, float scale,
                                     int launch_num_partitions, float k_scale, float v_scale, int window_left,
                                     int window_right, cudaStream_t stream, int t0);

// A one-shot trace of the decode operator: the warning is issued while the flag is clear, and the
// flag is set only after the warning call returns, so a warning that raises (a warnings filter
// turned into errors) is issued again by a later call. Relaxed atomics: two threads whose first
// qualifying calls overlap may both warn, but never race on the flag.
template <class Warn>
inline void xqa_one_shot_trace(std::atomic<bool>& traced, Warn warn) {
    if (traced.load(std::memory_order_relaxed)) return;
    warn();
    traced.store(true, std::memory_order_relaxed);
}

}  // namespace tavrin

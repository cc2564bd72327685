// Entry function of XQA tensor-core decode (decode_paged_xqa_fwd): grouped-query decode with head
// dimension 256 and 4, 6 or 8 query heads per KV head over a paged FP16, E4M3 or E5M2 cache.
//
// The entry checks its arguments in a fixed order (the first failure raises its literal message)
// before it touches the device or the environment, makes q's device current, takes or allocates
// the output, and then picks a route from host values alone (shapes, strides, sizes, switches,
// the multiprocessor count), never from the contents of seq_lens or the block table. Checks that
// keep user-controlled layouts inside the tensors come after every check of the operator's own, so
// those keep their order.
//
// Routes that split the sequences of a batch by length launch several partition kernels with
// complementary schedules into one workspace: each kernel serves only the sequences whose length
// lies in its range, so every sequence is written by exactly one of them, and one merge per range
// (or one split-reduce with per-sequence partition sizes) writes the output. The host sizes every
// launch from thresholds, launch_num_partitions and max_seq_len; no length is read back.

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <gpu/runtime.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "checks.h"
#include "flash_decode_xqa_env.h"
#include "flash_decode_xqa_launch.h"
#include "flash_decode_xqa_routes.h"
#include "fused_mha.h"
#include "kv_cache_dtype.h"
#include "split_k_workspace.h"

// Launchers report their launch status through this function, which raises on any error exactly as
// the entry's own checks do.
void tavrin::check_xqa_launch(cudaError_t status) { check_cuda_status(status); }

// ---- batch/context route and the process-wide traces ----------------------------------------------

namespace tavrin {

namespace {

// Bit k: route key k (batch bucket + length bucket + route, 0..59) has been reported.
std::atomic<uint64_t> traced_routes{0};
// The page-800 fast-path trace has been reported.
std::atomic<bool> traced{false};

// Each batch bucket spans 15 keys: length offsets 0, 3, 6, 9 and 12 plus route values 0 to 2. For
// example, batch 6, max_seq_len 10000 and route 1 give 15 + 6 + 1 = 22.
int batch_bucket(int batch) { return batch <= 4 ? 0 : (batch <= 8 ? 15 : (batch <= 12 ? 30 : 45)); }

// Steps of 3 leave room for the three route values inside each length bucket. The largest key is
// 45 + 12 + 2 = 59, which stays below the 64 bits of traced_routes.
int length_bucket(int max_seq_len) {
    if (max_seq_len <= 4095) return 0;
    if (max_seq_len <= 8191) return 3;
    if (max_seq_len <= 12287) return 6;
    if (max_seq_len <= 16000) return 9;
    return 12;
}

}  // namespace

const char* xqa_batch_context_route_name(int route) {
    switch (route) {
        case 0: return "baseline";
        case 1: return "dual_cta";
        case 2: return "dual_cta_split";
        default: return "disabled";
    }
}

// Chooses a route from batch size and max_seq_len alone. For example, batch 6 with L = 10000 gives
// kDualCta (4095 < L <= 12287). Batch 4 with L = 13000 gives kBaseline for partition 1024 and
// kDualCtaSplit otherwise. Batches above 12 never reach the split route.
XQABatchContextRoute select_xqa_batch_context_route(int batch, int max_seq_len, int partition_size) {
    using R = XQABatchContextRoute;
    if (!xqa_batch_context_routing_enabled()) return R::kDisabled;
    // Batches below 4, and a max_seq_len of zero or less, never route.
    if (batch < 4 || max_seq_len <= 0) return R::kDisabled;
    const int L = max_seq_len;
    if (batch == 4) {
        if (L <= 8191) return R::kBaseline;
        if (L <= 12287) return R::kDualCta;
        return partition_size == 1024 ? R::kBaseline : R::kDualCtaSplit;
    }
    if (batch <= 8) return L <= 4095 ? R::kBaseline : (L <= 12287 ? R::kDualCta : R::kDualCtaSplit);
    if (batch <= 12) return L <= 2047 ? R::kBaseline : (L <= 16000 ? R::kDualCta : R::kDualCtaSplit);
    return L <= 12287 ? R::kBaseline : R::kDualCta;
}

void trace_xqa_batch_context_route(int batch, int max_seq_len, int partition_size, int block_size,
                                   XQABatchContextRoute route) {
    if (!xqa_batch_context_routing_trace_enabled()) return;
    if (route == XQABatchContextRoute::kDisabled) return;
    const int key = batch_bucket(batch) + length_bucket(max_seq_len) + static_cast<int>(route);
    const uint64_t bit = uint64_t{1} << key;
    // fetch_or returns the bits held before the call, so only the first caller to set a key's bit
    // warns, even when threads race.
    if (traced_routes.fetch_or(bit) & bit) return;
    TORCH_WARN("Tavrin XQA batch/context route active: batch=", batch, ", max_seq_len=", max_seq_len,
               ", partition_size=", partition_size, ", block_size=", block_size,
               ", route=", xqa_batch_context_route_name(static_cast<int>(route)));
}

// Warns only when the dual-CTA route actually uses the page-800 layout, once per process.
void trace_xqa_e4m3_page800_fastpath(int batch, int partition_size, bool active) {
    if (!active) return;
    if (!xqa_e4m3_page800_fastpath_trace_enabled()) return;
    // exchange(true) returns the earlier value, so only the first active call warns.
    if (traced.exchange(true)) return;
    TORCH_WARN("Tavrin E4M3 page800 fast path active: batch=", batch, ", partition_size=", partition_size,
               ", standard interleaved Hkv=1, PV=half2");
}

}  // namespace tavrin

namespace {

using tavrin::KvCacheStorage;
using tavrin::TensorView;
using tavrin::XQABatchContextRoute;
using tavrin::XqaWideInstance;

// One-shot traces of the decode operator, set after their warning returns (xqa_one_shot_trace).
std::atomic<bool> traced_block16_layout{false};
// Each flag is handed to xqa_one_shot_trace, so each of these warnings appears once per process.
std::atomic<bool> traced_block784_index{false};
std::atomic<bool> traced_g6_p1024_auto{false};
std::atomic<bool> traced_g6_p1024_sawtooth{false};
std::atomic<bool> traced_g6_qk_pipeline{false};
std::atomic<bool> traced_e5m2_g6_dual_cta{false};
std::atomic<bool> traced_aligned_padded_smem{false};
std::atomic<bool> traced_e5m2_batch_wide_load{false};
std::atomic<bool> traced_p64_p256_auto{false};
std::atomic<bool> traced_wave_partitions{false};

// Partition sizes 896 and 1664 pass only for an E4M3 cache; every cache encoding accepts the five
// powers of two.
bool is_xqa_partition_size(int partition_size, int kv_code) {
    switch (partition_size) {
        case 64: case 128: case 256: case 512: case 1024: return true;
        case 896: case 1664: return kv_code == kKvCacheDtypeFp8E4m3;
        default: return false;
    }
}

// The FP8 caches are checked to be uint8 and the FP16 cache half, so the storage tag follows the
// cache encoding the entry accepted.
KvCacheStorage storage_of(const at::Tensor& cache) {
    if (cache.scalar_type() == at::kByte) return KvCacheStorage::kUint8;
    if (cache.scalar_type() == at::kHalf) return KvCacheStorage::kHalf;
    return KvCacheStorage::kOther;
}

// Saturates instead of wrapping: a 64-bit capacity of 3,000,000,000 becomes INT32_MAX, not a
// negative int.
int narrow_to_int(int64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int>(value); }

// Exact match on all four strides, so a padded or permuted view is not taken for the specialised
// layout.
bool strides_are(const at::Tensor& t, int64_t s0, int64_t s1, int64_t s2, int64_t s3) {
    return t.stride(0) == s0 && t.stride(1) == s1 && t.stride(2) == s2 && t.stride(3) == s3;
}

// The tensors, scales and stream of one call, and the launches the routes make with them.
struct XqaCall {
    // Views of the operator's tensors; active is active_num_partitions.
    TensorView q, k_cache, v_cache, out, block_table, seq_lens, tmp_out, max_logits, exp_sums, active;
    float scale, k_scale, v_scale;
    int window_left, window_right;
    cudaStream_t stream;
    KvCacheStorage storage;
    // kv_capacity is block_size * max_num_blocks, saturated to int, or 0 when either size is below
    // 1. It goes to the reduce launches.
    int batch, num_heads, kv_capacity;
    // Our own layout checks, run once before the first launch: after every check and route
    // decision of the operator's own, so those keep their order.
    std::function<void()> before_first_launch;
    // Mutable so that the const launch helpers can run the layout checks once per call.
    mutable bool launched = false;

    // Every launch helper calls this first. The flag is set before the checks run, so the checks
    // run at most once, before the first kernel of the route.
    void ready() const {
        if (launched) return;
        launched = true;
        before_first_launch();
    }

    // One wide launcher instance with the launcher's run-time arguments.
    void wide(const XqaWideInstance& instance, int launch_num_partitions, bool split_reduce, int d_tile, int t0,
              int t1, int t2, bool run_reduce) const {
        ready();
        // A null result means no wide instance matches these fields; the check below raises before
        // anything is enqueued.
        const tavrin::XqaWideLauncher launch = tavrin::find_xqa_wide_launcher(instance);
        check(launch != nullptr, "XQA decode has no wide launcher instance for partition_size ",
              instance.partition_size, ", schedule ", instance.schedule);
        launch(q, k_cache, v_cache, out, block_table, seq_lens, tmp_out, max_logits, exp_sums, active, scale,
               k_scale, v_scale, launch_num_partitions, split_reduce, d_tile, stream, t0, t1, t2, run_reduce,
               storage);
    }

    // flash_attention_decode_reduce_kernel<256, P, S, float> over (B, H) with `count` partitions,
    // unchecked (the route's launch-error check covers it).
    template <int PARTITION_SIZE, int SCHEDULE>
    void reduce_fp32(int count, int r0, int r1, int r2, int r3) const {
        ready();
        // Uses the workspace strides as given, not the dense ones. That is why the entry requires
        // unit stride along the partitions of max_logits and the same layout for exp_sums.
        tavrin::launch_flash_attention_decode_reduce<256, PARTITION_SIZE, SCHEDULE, float>(
            tmp_out.data, static_cast<const float*>(max_logits.data), static_cast<const float*>(exp_sums.data),
            static_cast<const int*>(seq_lens.data), static_cast<const int*>(active.data), out.data, batch, count,
            num_heads, tmp_out.stride(0), tmp_out.stride(1), tmp_out.stride(2), max_logits.stride(0),
            max_logits.stride(1), out.stride(0), out.stride(1), r0, r1, r2, r3, kv_capacity, stream);
    }

    // launch_flash_attention_decode_xqa_split_reduce<PARTITION_SIZE, SCHEDULE, __half>.
    void split_reduce_fp16(int partition_size, int schedule, int launch_num_partitions, int d_tile, int t0, int t1,
                           int t2) const {
        ready();
        int count = 0;
        // Takes the first row with this partition size and schedule that writes FP16 partials; an
        // E4M3 route never calls this, since its tmp_out is FP32.
        const tavrin::XqaSplitReduceRow* rows = tavrin::xqa_split_reduce_launchers(&count);
        for (int i = 0; i < count; ++i) {
            if (rows[i].partition_size == partition_size && rows[i].schedule == schedule && !rows[i].tmp_out_fp32) {
                rows[i].launch(out, seq_lens, tmp_out, max_logits, exp_sums, launch_num_partitions, d_tile, stream,
                               t0, t1, t2, kv_capacity);
                return;
            }
        }
        // Reached only when no row matched, so nothing was enqueued for the merge.
        check(false, "XQA decode has no split-reduce instance for partition_size ", partition_size);
    }
};

// ---- E4M3 cache ------------------------------------------------------------------------------------

constexpr const char kE4m3GateMessage[] =
    "E4M3 XQA supports B=1, or B>=2 when TAVRIN_E4M3_BATCH_XQA=1; q_per_kv=6 and D=256 are required. A 16-aligned "
    "page with at least 256 tokens and additionally supports B1 partition sizes 512, 896, 1024, and 1664";

// Same field order as half_instance: the second and third fields are fixed at 6 and true, the
// aligned and qk_pipeline positions are false, and the last three differ from the FP16 ones.
XqaWideInstance e4m3_instance(int partition_size, int threads, int min_ctas, int page, bool fixed, int schedule,
                              bool page_ids, bool pair_load, bool shared_lut) {
    return XqaWideInstance{partition_size, 6,        true,      threads,   min_ctas, page,       fixed, false,
                           schedule,       false,    page_ids, pair_load, 1,        shared_lut, true};
}

// The page-specialised single-sequence instances: page 800, 1568, or read at run time.
XqaWideInstance e4m3_paged_instance(int partition_size, int schedule, int block_size) {
    // Only pages of 800 and 1568 tokens have their own instances; any other block size uses the
    // instance that reads the page size at run time (page 0), e.g. 784.
    const int page = block_size == 800 || block_size == 1568 ? block_size : 0;
    return e4m3_instance(partition_size, 192, 2, page, false, schedule, true, false, true);
}

// The merged long-range launcher of the wave schedule, chosen by page and the fixed Hkv=1 layout.
template <int PARTITION_SIZE, int SCHEDULE, bool SHARED_LUT>
void launch_flash_attention_decode_paged_xqa_e4m3_g6_page_dispatch(const XqaCall& call, int block_size,
                                                                   int launch_num_partitions, bool fixed_layout,
                                                                   int t0, int t1, int t2, bool run_reduce) {
    const int page = block_size == 800 || block_size == 1568 ? block_size : 0;
    // The fixed Hkv=1 layout exists only as a page specialisation, so asking for it with another
    // page size raises before any launch.
    check(page != 0 || !fixed_layout, "Fixed E4M3 Hkv=1 layout requires page 800 or 1568");
    // run_reduce is false because the caller launches the merging reduce itself after all the
    // partition kernels of the route.
    call.wide(e4m3_instance(PARTITION_SIZE, 192, 2, page, fixed_layout, SCHEDULE, true, false, SHARED_LUT),
              launch_num_partitions, /*split_reduce=*/false, 8, t0, t1, t2, run_reduce);
}

// The single-sequence partition-64 route: one partition kernel per range of sequence lengths,
// each range with its own partition size, merged by one reduce per range.
void run_e4m3_auto_route(const XqaCall& call, int launch_num_partitions, int max_seq_len, int block_size,
                         bool fixed_layout) {
    // LP counts 64-token partitions on this route (partition_size is 64). The divisors below are
    // each partition size over 64: 256 gives 4, 512 gives 8, 896 gives 14 and 1664 gives 26.
    const int64_t LP = launch_num_partitions;
    const int p256_begin = tavrin::xqa_e4m3_g6_p256_begin();
    const int p512_begin = tavrin::xqa_e4m3_g6_p512_begin();
    // The thresholds are at most xqa_threshold_limit (flash_decode_xqa_env.h), so none of the
    // rounding sums below leaves 32 bits; the budget LP takes 64 bits.
    const int n_p64 = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(LP, (p256_begin + 62) >> 6)));

    // The wave schedule applies only when it is enabled and some sequence may reach p512_begin;
    // otherwise the two-kernel p64/p256 schedule is used.
    if (!(tavrin::xqa_e4m3_g6_wave_partitions_enabled() && max_seq_len >= p512_begin)) {
        // p64/p256: 64-token partitions below p256_begin, 256-token ones from there, the longest
        // sequences (from the dual-CTA threshold) on the two-CTA kernel.
        const int dual_cta_begin = std::max(p256_begin, tavrin::xqa_e4m3_g6_dual_cta_begin());
        // ceil(LP / 4): for example, LP 10 gives 3 partitions of 256 tokens.
        const int n_long_p256 = static_cast<int>((LP + 3) >> 2);
        // The short kernel's count is the larger of the p64 need and the 256-token need below the
        // dual-CTA threshold. The latter is capped by n_long_p256 and is at least 1.
        const int n_short = std::max(n_p64, std::max(1, std::min((dual_cta_begin + 254) >> 8, n_long_p256)));
        // The reduce merges as many partitions as the wider of the two launches may have written
        // for any sequence.
        const int n_routed = std::max(n_short, n_long_p256);
        // Partition size 0 and schedule -1 with thresholds dual_cta_begin and p256_begin. Each
        // kernel serves only the sequences in its own length range, so every sequence is written
        // by exactly one of the two kernels.
        call.wide(e4m3_instance(0, 256, 1, 0, false, -1, false, false, false), n_short, false, 8, dual_cta_begin,
                  p256_begin, 0, false);
        call.wide(e4m3_paged_instance(256, 1, block_size), n_long_p256, false, 8, dual_cta_begin, 0, 0, false);
        // One reduce for both kernels, told the p256 threshold.
        call.reduce_fp32<0, 0>(n_routed, p256_begin, 0, 0, 0);
        if (tavrin::xqa_e4m3_g6_p64_p256_auto_trace_enabled()) {
            tavrin::xqa_one_shot_trace(traced_p64_p256_auto, [&] {
                TORCH_WARN("Tavrin XQA E4M3 G6 device-side p64/p256 route active; p256 threshold=", p256_begin,
                           ", p64 launch partitions=", n_p64, ", dual-CTA threshold=", dual_cta_begin,
                           ", short/mid launch partitions=", n_short, ", long p256 launch partitions=", n_long_p256,
                           ", routed launch partitions=", n_routed);
            });
        }
        // One error check covers the two partition launches and the reduce.
        check_cuda_status(cudaGetLastError());
        return;
    }

    // Wave: 64- and 256-token partitions below p512_begin, then 512-, 896- and 1664-token ones.
    const int p896_begin = tavrin::xqa_e4m3_g6_p896_begin();
    const int p1664_begin = tavrin::xqa_e4m3_g6_p1664_begin();
    // Strictly increasing thresholds keep the length ranges disjoint and ordered, so no sequence
    // is served by two kernels and none falls between ranges.
    check(p256_begin < p512_begin && p512_begin < p896_begin && p896_begin < p1664_begin,
          "Invalid E4M3 wave-partition thresholds: ", p256_begin, ", ", p512_begin, ", ", p896_begin, ", ",
          p1664_begin);
    // ceil(LP / 4) capped by the 256-token partitions a sequence below p512_begin needs, but never
    // fewer than the p64 count.
    const int n_short = std::max<int>(n_p64, static_cast<int>(std::min<int64_t>((LP + 3) >> 2, (p512_begin + 254) >> 8)));
    const int n_p512 = static_cast<int>(std::min<int64_t>((LP + 7) >> 3, (p896_begin + 510) >> 9));
    // Capped by ceil((p1664_begin - 1) / 896), formed in unsigned arithmetic. For example,
    // p1664_begin 8192 gives 9085 / 896 = 10.
    const int n_p896 = static_cast<int>(std::min<int64_t>((LP + 13) / 14, (static_cast<uint32_t>(p1664_begin) + 894u) / 896u));
    const int n_p1664 = static_cast<int>((LP + 25) / 26);
    // The merged launcher serves all three long ranges, so it takes the largest of their counts.
    const int n_long = std::max(n_p1664, std::max(n_p512, n_p896));
    const bool merged = tavrin::xqa_e4m3_g6_merged_wave_launch_enabled();

    call.wide(e4m3_instance(0, 256, 1, 0, false, -1, false, false, false), n_short, false, 8, p512_begin, p256_begin,
              0, false);
    // Merged: one page-dispatched launch with schedule 9 over all three long ranges. Otherwise
    // three launches, one per range, each bounded by its own thresholds.
    if (merged) {
        launch_flash_attention_decode_paged_xqa_e4m3_g6_page_dispatch<-1, 9, true>(
            call, block_size, n_long, fixed_layout, p512_begin, p896_begin, p1664_begin, false);
    } else {
        call.wide(e4m3_paged_instance(512, 8, block_size), n_p512, false, 8, p512_begin, p896_begin, 0, false);
        call.wide(e4m3_paged_instance(896, 8, block_size), n_p896, false, 8, p896_begin, p1664_begin, 0, false);
        call.wide(e4m3_paged_instance(1664, 1, block_size), n_p1664, false, 8, p1664_begin, 0, 0, false);
    }
    // The short ranges and the long ranges are merged by separate reduces, each told its own
    // thresholds, so together they write every output row once.
    call.reduce_fp32<0, -1>(n_short, p256_begin, p512_begin, 0, 0);
    if (merged) {
        call.reduce_fp32<-1, 9>(n_long, 0, p512_begin, p896_begin, p1664_begin);
    } else {
        call.reduce_fp32<512, 8>(n_p512, 0, p512_begin, p896_begin, 0);
        call.reduce_fp32<896, 8>(n_p896, 0, p896_begin, p1664_begin, 0);
        call.reduce_fp32<1664, 1>(n_p1664, 0, p1664_begin, 0, 0);
    }
    check_cuda_status(cudaGetLastError());
    if (tavrin::xqa_e4m3_g6_p64_p256_auto_trace_enabled()) {
        tavrin::xqa_one_shot_trace(traced_wave_partitions, [&] {
            TORCH_WARN("Tavrin XQA E4M3 G6 wave-partition route active; thresholds p256/p512/p896/p1664=",
                       p256_begin, "/", p512_begin, "/", p896_begin, "/", p1664_begin,
                       ", launch partitions short/p512/p896/p1664=", n_short, "/", n_p512, "/", n_p896, "/",
                       n_p1664, ", merged_long=", merged ? 1 : 0, ", converter=shared-lut");
        });
    }
}

void run_e4m3_branch(const XqaCall& call, const at::Tensor& k_cache, const at::Tensor& v_cache, int q_per_kv,
                     int partition_size, int launch_num_partitions, int max_seq_len) {
    const int B = call.batch;
    const int P = partition_size;
    const int block_size = static_cast<int>(k_cache.size(1));
    const int num_kv_heads = static_cast<int>(k_cache.size(2));

    // The gate, before any other switch is read.
    const bool batch_permission = B > 1 && tavrin::xqa_e4m3_batch_enabled();
    // The batch gate is read before any other switch, so a refused call reads no further
    // environment switches.
    check(B == 1 || batch_permission, kE4m3GateMessage);
    check(q_per_kv == 6, kE4m3GateMessage);
    const bool aligned_page = block_size >= 256 && block_size % 16 == 0;
    // Partition sizes 512, 896, 1024 and 1664 need a single sequence on a page of at least 256
    // tokens that is a multiple of 16, e.g. 800 passes and 784 does not.
    const bool large_single = B == 1 && aligned_page && (P == 512 || P == 896 || P == 1024 || P == 1664);
    check(P == 64 || P == 128 || P == 256 || large_single, kE4m3GateMessage);

    bool batch_optimized = false;
    XQABatchContextRoute route = XQABatchContextRoute::kDisabled;
    // Batched optimisation and the batch/context route both require the aligned page; the route
    // also needs four or more sequences and a positive max_seq_len.
    if (B >= 2 && tavrin::xqa_e4m3_batch_optimized_enabled() && aligned_page) {
        batch_optimized = true;
        if (B >= 4 && max_seq_len >= 1) route = tavrin::select_xqa_batch_context_route(B, max_seq_len, P);
    }
    const bool dual = route == XQABatchContextRoute::kDualCta || route == XQABatchContextRoute::kDualCtaSplit;
    const bool split = route == XQABatchContextRoute::kDualCtaSplit;

    // The interleaved page-800 layout: K and V the two halves of one [blocks, 2, 800, 1, 256] cache.
    bool page800_layout = false;
    if (tavrin::xqa_e4m3_page800_fastpath_enabled() && block_size == 800) {
        // 409600 = 2 * 800 * 256: each block holds K and V halves of 800 tokens by 256 values, so
        // both views step over both halves.
        page800_layout = num_kv_heads == 1 && k_cache.size(3) == 256 && strides_are(k_cache, 409600, 256, 256, 1) &&
                         strides_are(v_cache, 409600, 256, 256, 1);
    }
    tavrin::trace_xqa_batch_context_route(B, max_seq_len, P, block_size, route);
    tavrin::trace_xqa_e4m3_page800_fastpath(B, P, dual && page800_layout);
    const int d_tile = tavrin::xqa_split_reduce_dim_tile();

    // The auto route needs partition 64, one sequence, an aligned page, no partition-size override
    // and its switch. It returns before the route chain below.
    const bool auto_route = P == 64 && aligned_page && B == 1 && !tavrin::decode_partition_size_overridden() &&
                            tavrin::xqa_e4m3_g6_p64_p256_auto_enabled();
    // block_size * 512 is two halves of block_size * 256, the same interleaving as the page-800
    // check. For block_size 800 it equals 409600.
    const int64_t fixed_block_stride = static_cast<int64_t>(block_size) * 512;
    const bool fixed_layout = (block_size == 800 || block_size == 1568) && k_cache.size(3) == 256 &&
                              strides_are(k_cache, fixed_block_stride, 256, 256, 1) &&
                              strides_are(v_cache, fixed_block_stride, 256, 256, 1);
    if (auto_route) {
        run_e4m3_auto_route(call, launch_num_partitions, max_seq_len, block_size, fixed_layout);
        return;
    }

    const int LP = launch_num_partitions;
    // The first branch that applies wins. For example, B = 1 with P = 512 takes the
    // page-specialised instance even when a dual route was chosen.
    if (B == 1 && (P == 64 || P == 128)) {
        call.wide(e4m3_instance(P, 256, 1, 0, false, 0, false, false, false), LP, false, 8, 0, 0, 0, true);
    } else if (B == 1 && P >= 512) {
        // Reached only by B = 1 with P of 512 or more, which the gate allowed only on an aligned
        // page.
        call.wide(e4m3_paged_instance(P, 0, block_size), LP, false, 8, 0, 0, 0, true);
    } else if (dual) {
        const XqaWideInstance instance = page800_layout
                                             ? e4m3_instance(P, 192, 2, 800, true, 0, true, true, false)
                                             : e4m3_instance(P, 192, 2, 0, false, 0, true, true, false);
        call.wide(instance, LP, split, d_tile, 0, 0, 0, true);
    } else if (batch_optimized) {
        call.wide(e4m3_instance(P, 256, 1, 0, false, 0, true, true, false), LP, false, d_tile, 0, 0, 0, true);
    } else {
        call.wide(e4m3_instance(P, 256, 1, 0, false, 0, false, false, false), LP, false, 8, 0, 0, 0, true);
    }
    // One error check after the route's single launch.
    check_cuda_status(cudaGetLastError());
}

// ---- FP16 and E5M2 caches --------------------------------------------------------------------------

XqaWideInstance half_instance(int partition_size, int q_per_kv, bool padded, int threads, int min_ctas, int page,
                              bool fixed, bool aligned, int schedule, bool qk_pipeline, bool page_ids,
                              bool pair_load) {
    return XqaWideInstance{partition_size, q_per_kv,  padded,    threads, min_ctas, page,  fixed,
                           aligned,        schedule, qk_pipeline, page_ids, pair_load, -1, false, false};
}

// What the branch decided for one call, in the order of its steps.
struct HalfRouteFlags {
    bool padded = false, dense = false, p1024_auto = false, sawtooth = false, qk_pipeline = false, mtp5 = false;
    bool e5m2_device = false, e5m2_batch = false, wide_load = false, page4_batch = false, dual = false, split = false;
    bool page4 = false, block784_index = false, aligned = false, block16_layout_ok = false;
    int p1024_threshold = 0, warps = 0, mid = 0, long_len = 0, final_len = 0, block16_mode = 0;
    XQABatchContextRoute route = XQABatchContextRoute::kDisabled;
    // E5M2 device-side route.
    int p1024_begin = 0, long_begin = 0, scalar_len = 0, lp4 = 0, lp1024 = 0;
    bool page_ids = false, pair_load = false;
};

int multiprocessor_count() { return gpu::device_properties().multiProcessorCount; }

// The dual-CTA instance of the first matching row: page specialisations first, then by partition.
XqaWideInstance dual_instance(const HalfRouteFlags& f, int P) {
    auto make = [](int partition_size, bool padded, int page, bool fixed, bool aligned, bool ids, bool pair) {
        return half_instance(partition_size, 6, padded, 192, 2, page, fixed, aligned, 0, false, ids, pair);
    };
    if (f.block784_index) {
        if (P == 1024) return make(1024, false, 784, false, false, false, false);
        if (P == 512) return make(512, false, 784, false, false, false, false);
        if (f.aligned) return make(256, true, 784, false, true, false, false);
        if (!f.padded) return make(256, false, 784, false, false, false, false);
        return make(256, true, 784, false, false, false, false);
    }
    // Page 4 maps P = 256 and 512 to themselves and any other P to 1024.
    if (f.page4) return make(P == 256 ? 256 : (P == 512 ? 512 : 1024), true, 4, false, false, false, false);
    if (f.block16_mode == 2) return make(256, true, 16, true, false, false, false);
    if (f.block16_mode == 1) return make(256, true, 16, false, false, false, false);
    // Only the 256-token wide-load instance reads partition page ids with paired loads; without
    // wide_load both are off.
    if (P == 256) return f.wide_load ? make(256, true, 0, false, false, true, true)
                                     : make(256, true, 0, false, false, false, false);
    if (P == 512) return make(512, false, 0, false, false, false, false);
    return make(1024, false, 0, false, false, false, false);
}

// First fills HalfRouteFlags from host values and switches, then emits one-shot traces, then
// launches the first family that applies.
void run_half_branch(const XqaCall& call, const at::Tensor& k_cache, const at::Tensor& v_cache,
                     const at::Tensor& block_table, int kv_code, int q_per_kv, int partition_size,
                     int launch_num_partitions, int max_seq_len) {
    const int B = call.batch;
    const int P = partition_size;
    const int L = max_seq_len;
    const int LP = launch_num_partitions;
    const int block_size = static_cast<int>(k_cache.size(1));
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    const int head_dim = static_cast<int>(k_cache.size(3));
    const bool g6 = q_per_kv == 6;
    const bool single_kv_head = num_kv_heads == 1;
    const bool e5m2 = kv_code == kKvCacheDtypeFp8E5m2;
    HalfRouteFlags f;

    // Route flags, each switch read only where its step reaches it.
    f.padded = tavrin::xqa_padded_smem_enabled() && g6 && P == 256;
    f.dense = !f.padded && g6 && block_size == 784 && tavrin::xqa_g6_dual_cta_dense_enabled();
    if (B == 1 && g6 && P == 1024 && block_size == 784 && single_kv_head && tavrin::xqa_g6_p1024_auto_enabled()) {
        f.p1024_auto = true;
        // (SMs + 1) * 1024 tokens, e.g. 132 SMs give 133 * 1024 = 136192. It is narrowed to int
        // and is used as the long-sequence threshold.
        f.p1024_threshold = narrow_to_int((static_cast<int64_t>(multiprocessor_count()) + 1) * 1024);
    }
    if (B == 1 && g6 && P == 256 && block_size == 784 && single_kv_head &&
        !tavrin::decode_partition_size_overridden() && tavrin::xqa_block784_index_enabled() &&
        tavrin::xqa_g6_p1024_sawtooth_enabled()) {
        // The QK pipeline is read only on this route and only for an FP16 cache; warps stays 0
        // when it is off.
        f.qk_pipeline = kv_code == kKvCacheDtypeFp16 && tavrin::xqa_g6_qk_pipeline_enabled();
        f.warps = f.qk_pipeline ? tavrin::xqa_g6_qk_pipeline_warps() : 0;
        f.mid = tavrin::xqa_g6_p1024_sawtooth_p1024_mid_seq_len();
        f.long_len = tavrin::xqa_g6_p1024_sawtooth_p256_long_seq_len();
        f.final_len = tavrin::xqa_g6_p1024_sawtooth_p1024_final_seq_len();
        // Checked before sawtooth is set, so invalid thresholds raise before any trace or launch.
        check(f.mid < f.long_len && f.long_len < f.final_len, "Invalid p1024/p256 sawtooth thresholds: ", f.mid, ", ",
              f.long_len, ", ", f.final_len);
        f.sawtooth = true;
    }
    f.mtp5 = B == 5 && g6 && block_size == 1616 && e5m2 && tavrin::xqa_mtp5_dual_cta_enabled();
    const bool aligned_page = block_size >= 256 && block_size % 16 == 0;
    // The E5M2 device-side route needs one sequence, six query heads per KV head, P = 256, an
    // aligned page, one KV head and both switches.
    f.e5m2_device = B == 1 && g6 && P == 256 && aligned_page && single_kv_head && e5m2 &&
                    !tavrin::decode_partition_size_overridden() && tavrin::xqa_e5m2_g6_dual_cta_enabled() &&
                    tavrin::xqa_e5m2_g6_split_reduce_enabled();
    const bool page_ok = block_size == 16 || aligned_page;
    // The batch/context route for E5M2 also accepts 16-token pages, not only aligned ones.
    if (L > 0 && g6 && page_ok && B >= 4 && single_kv_head && e5m2 && !tavrin::decode_partition_size_overridden()) {
        f.route = tavrin::select_xqa_batch_context_route(B, L, P);
        f.e5m2_batch = true;
    }
    if (f.e5m2_device) {
        const int sms = multiprocessor_count();
        // SMs * 1024 + 1: for example, 132 SMs give 135169, the first length served by the two-CTA
        // 1024-token kernel.
        f.long_begin = narrow_to_int((static_cast<int64_t>(sms) << 10) + 1);
        f.p1024_begin = tavrin::xqa_e5m2_p1024_begin();
        // scalar_len never exceeds p1024_begin, so the scalar range ends no later than the
        // 256-token range does.
        f.scalar_len = std::min(f.p1024_begin, tavrin::xqa_e5m2_scalar_xqa_seq_len());
        check(f.long_begin > f.p1024_begin, "Invalid E5M2 G6 partition thresholds: ", f.p1024_begin, ", ",
              f.long_begin);
        f.lp4 = static_cast<int>((static_cast<int64_t>(LP) + 3) >> 2);
        // lp4 is ceil(LP / 4). The single-CTA 1024 kernel gets at most one partition per SM, e.g.
        // LP 1000 with 132 SMs gives min(250, 132) = 132.
        f.lp1024 = std::min(f.lp4, sms);
        f.page_ids = tavrin::xqa_e5m2_partition_page_ids_enabled();
        // Paired loads require partition page ids.
        f.pair_load = f.page_ids && tavrin::xqa_e5m2_pair_load_enabled();
    }
    const bool route_dual =
        f.route == XQABatchContextRoute::kDualCta || f.route == XQABatchContextRoute::kDualCtaSplit;
    f.wide_load = f.e5m2_batch && P == 256 && aligned_page && route_dual && tavrin::xqa_e5m2_batch_wide_load_enabled();
    // Page-4 batching needs at least 4096 sequences, an FP16 cache and exactly 513 block-table
    // columns.
    f.page4_batch = B >= 4096 && g6 && (P == 256 || P == 512 || P == 1024) && block_size == 4 && single_kv_head &&
                    kv_code == kKvCacheDtypeFp16 && block_table.size(1) == 513;
    f.dual = f.p1024_auto || f.page4_batch || f.sawtooth || f.mtp5 || route_dual || f.e5m2_device ||
             (tavrin::xqa_g6_dual_cta_enabled() && (f.padded || f.dense));
    // These routes always merge by split-reduce; other dual routes follow the global switch, and
    // non-dual ones never split.
    if (f.p1024_auto || f.sawtooth || f.route == XQABatchContextRoute::kDualCtaSplit || f.e5m2_device) {
        f.split = true;
    } else if (f.dual) {
        f.split = tavrin::xqa_split_reduce_enabled();
    }
    if (f.dual) {
        f.page4 = block_size == 4;
        if (block_size == 16) {
            // 4096 = 16 * 256: one KV head per 16-token block, packed densely.
            f.block16_layout_ok = single_kv_head && strides_are(k_cache, 4096, 256, 256, 1) &&
                                  strides_are(v_cache, 4096, 256, 256, 1);
        }
        if (block_size == 784 && tavrin::xqa_block784_index_enabled()) {
            f.block784_index = true;
            f.aligned = f.padded && tavrin::xqa_aligned_padded_smem_enabled();
        }
    }
    const int requested = tavrin::xqa_block16_layout_mode();
    if (requested == 1 && f.dual && block_size == 16) f.block16_mode = 1;
    else if (requested == 2 && f.dual && block_size == 16 && f.block16_layout_ok) f.block16_mode = 2;
    // When the mode is required, asking for mode 1 or 2 and not getting it raises with the cache's
    // strides, instead of falling back silently.
    if (tavrin::xqa_block16_layout_required() && (requested == 1 || requested == 2) && f.block16_mode != requested) {
        check(false, "Requested block16 XQA mode ", requested,
              " but the live KV cache does not satisfy its layout gate: block_size=", block_size,
              ", num_kv_heads=", num_kv_heads, ", k_strides=[", k_cache.stride(0), ",", k_cache.stride(1), ",",
              k_cache.stride(2), ",", k_cache.stride(3), "]");
    }

    // Reporting.
    tavrin::trace_xqa_batch_context_route(B, L, P, block_size, f.route);
    if (tavrin::xqa_batch_context_routing_trace_enabled() && f.wide_load) {
        tavrin::xqa_one_shot_trace(traced_e5m2_batch_wide_load, [] {
            TORCH_WARN("Tavrin XQA batched E5M2 partition page reuse and paired 128-bit loads active");
        });
    }
    if (tavrin::xqa_block16_layout_trace_enabled() && f.block16_mode != 0) {
        tavrin::xqa_one_shot_trace(traced_block16_layout, [&] {
            TORCH_WARN("Tavrin XQA block16 mode ", f.block16_mode, " active for KV shape [blocks,", block_size, ",",
                       num_kv_heads, ",", head_dim, "]");
        });
    }
    if (tavrin::xqa_block784_index_trace_enabled() && f.block784_index) {
        tavrin::xqa_one_shot_trace(traced_block784_index, [&] {
            TORCH_WARN("Tavrin XQA block784 index specialization active for KV shape [blocks,", block_size, ",",
                       num_kv_heads, ",", head_dim, "]");
        });
    }
    if (tavrin::xqa_g6_p1024_auto_trace_enabled() && f.p1024_auto) {
        tavrin::xqa_one_shot_trace(traced_g6_p1024_auto, [&] {
            TORCH_WARN("Tavrin XQA p1024 dynamic one/two-CTA route active; long-sequence threshold=",
                       f.p1024_threshold);
        });
    }
    if (tavrin::xqa_g6_p1024_sawtooth_trace_enabled() && f.sawtooth) {
        tavrin::xqa_one_shot_trace(traced_g6_p1024_sawtooth, [&] {
            TORCH_WARN("Tavrin XQA p1024/p256 sawtooth route active; thresholds=", f.mid, ", ", f.long_len, ", ",
                       f.final_len);
        });
    }
    if (tavrin::xqa_g6_qk_pipeline_trace_enabled() && f.qk_pipeline) {
        tavrin::xqa_one_shot_trace(traced_g6_qk_pipeline, [&] {
            TORCH_WARN("Tavrin XQA G6 fp16-KV QK K64 producer/consumer pipeline active for the mid p1024 range "
                       "with baseline final-range fallback; warps=", f.warps);
        });
    }
    if (tavrin::xqa_e5m2_g6_dual_cta_trace_enabled() && f.e5m2_device) {
        tavrin::xqa_one_shot_trace(traced_e5m2_g6_dual_cta, [&] {
            TORCH_WARN("Tavrin XQA E5M2 G6 device-side p256/p1024 route active; thresholds=", f.p1024_begin, ", ",
                       f.long_begin, ", KV shape [blocks,", block_size, ",", num_kv_heads, ",", head_dim,
                       "], split_reduce=", f.split ? 1 : 0, ", partition_page_ids=", f.page_ids ? 1 : 0,
                       ", pair_load=", f.pair_load ? 1 : 0, ", scalar_xqa_seq_len=", f.scalar_len);
        });
    }
    if (tavrin::xqa_aligned_padded_smem_trace_enabled() && f.aligned) {
        tavrin::xqa_one_shot_trace(traced_aligned_padded_smem,
                                   [] { TORCH_WARN("Tavrin XQA aligned padded shared layout active"); });
    }

    // Launches of the first family that applies.
    const int d_tile = tavrin::xqa_split_reduce_dim_tile();
    // Flags can overlap (e.g. sawtooth also sets dual), so the order of this chain decides;
    // e5m2_device comes first.
    if (f.e5m2_device) {
        // Scalar kernel below scalar_len, partition 256 up to the p1024 begin, partition 1024 on one
        // CTA per SM up to SMs * 1024 tokens and on two beyond; one split-reduce merges all four.
        call.ready();
        tavrin::launch_xqa_e5m2_short_sequences(call.q, call.k_cache, call.v_cache, call.out, call.block_table,
                                                call.seq_lens, call.tmp_out, call.max_logits, call.exp_sums,
                                                call.active, call.scale, LP, call.k_scale, call.v_scale,
                                                call.window_left, call.window_right, call.stream, f.scalar_len);
        // Each of these launches serves only its own length range. Schedules 6, 6 and 1 and the
        // thresholds scalar_len, p1024_begin and long_begin keep the ranges apart; the merge comes
        // last.
        call.wide(half_instance(256, 6, true, 256, 1, 0, false, false, 6, false, f.page_ids, f.pair_load), LP, false,
                  d_tile, f.scalar_len, f.p1024_begin, 0, false);
        call.wide(half_instance(1024, 6, false, 256, 1, 0, false, false, 6, false, f.page_ids, f.pair_load),
                  f.lp1024, false, d_tile, f.p1024_begin, f.long_begin, 0, false);
        call.wide(half_instance(1024, 6, false, 192, 2, 0, false, false, 1, false, f.page_ids, f.pair_load), f.lp4,
                  false, d_tile, f.long_begin, 0, 0, false);
        // One FP16 split-reduce over all LP partitions merges all four ranges, using the same two
        // thresholds.
        call.split_reduce_fp16(0, 0, LP, d_tile, f.p1024_begin, f.long_begin, f.long_begin);
    } else if (f.sawtooth) {
        // Partitions of 1024 for mid <= L < long and L >= final, of 256 elsewhere.
        const int lp4 = static_cast<int>((static_cast<int64_t>(LP) + 3) >> 2);
        // With the pipeline, the 1024-token ranges are served by two launches with schedules 6 and
        // 7; without it, by one launch with schedule 4.
        if (f.qk_pipeline) {
            call.wide(half_instance(1024, 6, false, f.warps == 6 ? 192 : 256, 2, 784, false, false, 6, true, false,
                                    false),
                      lp4, false, d_tile, f.mid, f.long_len, f.final_len, false);
            call.wide(half_instance(1024, 6, false, 192, 2, 784, false, false, 7, false, false, false), lp4, false,
                      d_tile, f.mid, f.long_len, f.final_len, false);
        } else {
            call.wide(half_instance(1024, 6, false, 192, 2, 784, false, false, 4, false, false, false), lp4, false,
                      d_tile, f.mid, f.long_len, f.final_len, false);
        }
        // The 256-token kernel takes the full budget and is bounded by the same three thresholds;
        // all partials are merged by one split-reduce.
        call.wide(half_instance(256, 6, true, 192, 2, 784, false, false, 5, false, false, false), LP, false, d_tile,
                  f.mid, f.long_len, f.final_len, false);
        call.split_reduce_fp16(0, 0, LP, d_tile, f.mid, f.long_len, f.final_len);
    } else if (f.p1024_auto) {
        const int T = f.p1024_threshold;
        call.wide(half_instance(1024, 6, false, 256, 1, 784, false, false, -1, false, false, false), LP, false,
                  d_tile, T, 0, 0, false);
        // The second launch splits its reduce and runs it; the first does neither, so the merge
        // follows both partition kernels.
        call.wide(half_instance(1024, 6, false, 192, 2, 784, false, false, 1, false, false, false), LP, true, d_tile,
                  T, 0, 0, true);
    } else if (f.dual) {
        // Block16 instances serve partitions of 256 tokens: with a launch count sized for larger
        // partitions they would attend only the start of each sequence.
        check(f.block16_mode == 0 || P == 256, "Block16 XQA mode ", f.block16_mode,
              " serves partition_size 256 only, got partition_size=", P);
        call.wide(dual_instance(f, P), LP, f.split, d_tile, 0, 0, 0, true);
    } else {
        // The plain family has instances only for 256, 512 and 1024, so P 64 or 128 with an FP16
        // or E5M2 cache raises here.
        check(P == 256 || P == 512 || P == 1024, "Unsupported XQA partition_size: ", P);
        call.wide(half_instance(P, q_per_kv, f.padded, 256, 1, 0, false, false, 0, false, false, false), LP, false, 8,
                  0, 0, 0, true);
    }
    // One error check after the family's launches.
    check_cuda_status(cudaGetLastError());
}

}  // namespace

// All operator checks run before the device guard; route selection reads environment switches and
// the SM count, but never the contents of seq_lens or the block table.
at::Tensor flash_attention_decode_paged_xqa(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache, std::optional<at::Tensor>& out,
    const at::Tensor& block_table, const at::Tensor& seq_lens, at::Tensor& tmp_out, at::Tensor& max_logits,
    at::Tensor& exp_sums, const at::Tensor& active_num_partitions, float softmax_scale, int partition_size,
    int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale, int window_left,
    int window_right, int max_seq_len) {
    // Placement.
    check(gpu::is_device_tensor(q), "q must be on CUDA");
    check(gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache), "k_cache and v_cache must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be on CUDA");
    check(gpu::is_device_tensor(tmp_out) && gpu::is_device_tensor(max_logits) && gpu::is_device_tensor(exp_sums),
          "decode workspaces must be on CUDA");
    check(gpu::is_device_tensor(active_num_partitions), "active_num_partitions must be on CUDA");

    // Dtypes, the cache encoding and the scales.
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code == kKvCacheDtypeFp16 || kv_code == kKvCacheDtypeFp8E4m3 || kv_code == kKvCacheDtypeFp8E5m2,
          "XQA decode supports fp16, fp8_e4m3, and fp8_e5m2 KV cache only");
    if (kv_code == kKvCacheDtypeFp16) {
        check(k_cache.scalar_type() == at::kHalf && v_cache.scalar_type() == at::kHalf,
              "fp16 XQA requires fp16 K/V tensors");
    } else {
        check(k_cache.scalar_type() == at::kByte && v_cache.scalar_type() == at::kByte,
              "FP8 XQA requires uint8 K/V tensors");
    }
    // Zero or negative scales are refused for every cache encoding, FP16 included.
    check(k_scale > 0.f && v_scale > 0.f, "XQA K/V scales must be positive");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");
    check(active_num_partitions.scalar_type() == at::kInt, "active_num_partitions must be int32");
    // window_left & window_right is -1 only when both are -1. For example, (-1, 0) gives 0 and
    // raises.
    check((window_left & window_right) == -1, "XQA decode does not support sliding-window attention");

    // Ranks and strides.
    check(q.dim() == 3, "q must have shape [B, H, D]");
    check(k_cache.dim() == 4 && v_cache.dim() == 4, "KV cache must have shape [num_blocks, block_size, H_kv, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(active_num_partitions.dim() == 1 && active_num_partitions.numel() == 1,
          "active_num_partitions must have shape [1]");
    check(q.stride(-1) == 1, "q last dim must be contiguous");
    check(k_cache.stride(-1) == 1 && v_cache.stride(-1) == 1, "KV cache last dim must be contiguous");

    // Sizes.
    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int head_dim = static_cast<int>(q.size(2));
    check(block_table.size(0) >= batch, "block_table batch size must cover q batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q batch size");
    check(k_cache.sizes() == v_cache.sizes(), "K/V cache shape mismatch");
    check(k_cache.size(3) == head_dim, "KV head_dim mismatch");
    check(head_dim == 256, "XQA decode supports head_dim=256 only");
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    // num_kv_heads > 0 is tested first, so the modulo and the q_per_kv division never divide by
    // zero.
    check(num_kv_heads > 0 && num_heads % num_kv_heads == 0, "num_heads_q must be divisible by num_heads_kv");
    const int q_per_kv = num_heads / num_kv_heads;
    check(q_per_kv == 4 || q_per_kv == 6 || q_per_kv == 8, "XQA decode supports q_per_kv in {4, 6, 8}, got ",
          q_per_kv);
    check(is_xqa_partition_size(partition_size, kv_code), "Unsupported XQA decode partition_size: ", partition_size);
    check(launch_num_partitions > 0, "launch_num_partitions must be positive");

    // The workspace.
    check(tmp_out.scalar_type() == (kv_code == kKvCacheDtypeFp8E4m3 ? at::kFloat : at::kHalf),
          "XQA decode tmp_out must be fp32 for E4M3 KV and fp16 otherwise");
    // The workspaces may be larger than the launch needs (>=), but must cover B, H and the
    // launch's partition count; the partials' head_dim must match exactly.
    check(tmp_out.size(0) >= batch && tmp_out.size(1) >= num_heads && tmp_out.size(2) >= launch_num_partitions &&
              tmp_out.size(3) == head_dim,
          "tmp_out shape does not cover XQA launch");
    check(max_logits.size(0) >= batch && max_logits.size(1) >= num_heads &&
              max_logits.size(2) >= launch_num_partitions,
          "max_logits shape does not cover XQA launch");
    check(exp_sums.size(0) >= batch && exp_sums.size(1) >= num_heads && exp_sums.size(2) >= launch_num_partitions,
          "exp_sums shape does not cover XQA launch");

    // Device and output: q's device is current until the call returns or raises.
    gpu::OptionalDeviceGuard device_guard(q.device());
    if (!out.has_value()) {
        out = at::empty_like(q);
    }
    at::Tensor& output = *out;
    check(gpu::is_device_tensor(output), "out must be on CUDA");
    check(output.scalar_type() == at::kHalf, "out must be fp16");
    check(output.sizes() == q.sizes(), "out must have same shape as q");
    check(output.stride(-1) == 1, "out last dim must be contiguous");
    const cudaStream_t stream = gpu::current_stream();

    // Route, from host values alone; our own layout checks run before the first launch.
    XqaCall call;
    call.q = tavrin::tensor_view(q);
    call.k_cache = tavrin::tensor_view(k_cache);
    call.v_cache = tavrin::tensor_view(v_cache);
    call.out = tavrin::tensor_view(output);
    call.block_table = tavrin::tensor_view(block_table);
    call.seq_lens = tavrin::tensor_view(seq_lens);
    call.tmp_out = tavrin::tensor_view(tmp_out);
    call.max_logits = tavrin::tensor_view(max_logits);
    call.exp_sums = tavrin::tensor_view(exp_sums);
    call.active = tavrin::tensor_view(active_num_partitions);
    call.scale = softmax_scale;
    call.k_scale = k_scale;
    call.v_scale = v_scale;
    call.window_left = window_left;
    call.window_right = window_right;
    call.stream = stream;
    call.storage = storage_of(k_cache);
    call.batch = batch;
    call.num_heads = num_heads;
    {
        // Formed in 64 bits so the product cannot overflow before narrow_to_int saturates it.
        const int64_t capacity = k_cache.size(1) * block_table.size(1);
        call.kv_capacity = k_cache.size(1) < 1 || block_table.size(1) < 1 ? 0 : narrow_to_int(capacity);
    }
    // Captures by reference; it runs only through call.ready() during this function, while every
    // captured tensor is alive.
    call.before_first_launch = [&]() {
        // The launchers take max_logits and exp_sums as FP32 (the tensor library's own refusal).
        (void)max_logits.data_ptr<float>();
        (void)exp_sums.data_ptr<float>();
        check(output.device() == q.device(), "out must be on the q device");
        const std::initializer_list<const at::Tensor*> inputs = {&k_cache,  &v_cache,    &block_table, &seq_lens,
                                                                 &tmp_out,  &max_logits, &exp_sums,
                                                                 &active_num_partitions};
        for (const at::Tensor* t : inputs)
            check(t->device() == q.device(),
                  "k_cache, v_cache, block_table, seq_lens, the workspaces and active_num_partitions must be on the "
                  "q device");
        check(block_table.is_contiguous(), "block_table must be contiguous");
        check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
        check(tmp_out.dim() == 4, "tmp_out must have shape [B_cap, H, P, D]");
        check(tmp_out.stride(3) == 1, "tmp_out last dim must be contiguous");
        check(max_logits.dim() == 3, "max_logits must have shape [B_cap, H, P]");
        check(exp_sums.dim() == 3, "exp_sums must have shape [B_cap, H, P]");
        const SplitKWorkspace workspace{tmp_out, max_logits, exp_sums, active_num_partitions};
        check(workspace.max_logits_partitions_contiguous(), "max_logits last dim must be contiguous");
        check(workspace.exp_sums_layout_matches_max_logits(), "exp_sums must have the same strides as max_logits");
    };

    // E4M3 takes its own branch; FP16 and E5M2 share the half branch, which reads kv_code to tell
    // them apart.
    if (kv_code == kKvCacheDtypeFp8E4m3) {
        run_e4m3_branch(call, k_cache, v_cache, q_per_kv, partition_size, launch_num_partitions, max_seq_len);
    } else {
        run_half_branch(call, k_cache, v_cache, block_table, kv_code, q_per_kv, partition_size,
                        launch_num_partitions, max_seq_len);
    }
    return output;
}

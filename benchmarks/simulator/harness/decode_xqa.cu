// XQA tensor-core decode over a paged KV cache (head dimension 256): one decode step through the
// wide launcher instance that the XQA entry's route takes for a single sequence with the default
// environment, with the arguments it passes (thresholds 0, no split-reduce, run_reduce), so the
// step is the partition kernel and then the reduce kernel:
//   FP16 cache: the generic family <P, Q_PER_KV, padded = (Q_PER_KV 6 and P 256), 256 threads,
//     one CTA per SM, run-time page, schedule 0, FP16 partials>, P 256, 512 or 1024;
//   E4M3 cache: <P, 6, padded, 256 threads, one CTA per SM, run-time page, schedule 0, FP32
//     partials>, P 64, 128 or 256 (pages below 256 tokens, or P other than 64: no per-length
//     route).
//
// Compile-time: CASE_PARTITION_SIZE, CASE_KV_DTYPE (0 FP16, 1 E4M3), CASE_Q_PER_KV (4, 6 or 8;
// 6 for E4M3).
// Arguments: batch, heads, kv_heads, context (tokens of every sequence), page (tokens per block).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "flash_decode_paged_launcher.cuh"  // the reduce kernel's launcher
#include "flash_decode_xqa_launcher.cuh"
#include "flash_decode_xqa_split_reduce_launcher.cuh"  // referenced by the launcher, not run here
#include "harness.h"

#ifndef CASE_PARTITION_SIZE
#define CASE_PARTITION_SIZE 256
#endif
#ifndef CASE_KV_DTYPE
#define CASE_KV_DTYPE 0
#endif
#ifndef CASE_Q_PER_KV
#define CASE_Q_PER_KV 4
#endif
static_assert(CASE_KV_DTYPE == 0 || CASE_Q_PER_KV == 6, "E4M3 XQA serves 6 query heads per KV head");

// The launchers check every launch through the entry's CUDA error check, which needs the tensor
// library; here an error ends the run with its message.
void tavrin::check_xqa_launch(cudaError_t status) { harness::check_cuda(status, "XQA launch"); }

namespace {

constexpr int kHeadDim = 256;
constexpr bool kE4m3 = CASE_KV_DTYPE == 1;
using TmpT = std::conditional_t<kE4m3, float, __half>;

void launch(const tavrin::TensorView& q, const harness::PagedCache& cache, const tavrin::TensorView& out,
            const tavrin::TensorView& tmp, const tavrin::TensorView& max_logits, const tavrin::TensorView& exp_sums,
            const tavrin::TensorView& active, float scale, int partitions) {
    constexpr int P = CASE_PARTITION_SIZE;
    constexpr bool kPadded = kE4m3 || (CASE_Q_PER_KV == 6 && P == 256);
    tavrin::launch_flash_attention_decode_paged_xqa_tc_256_wide<P, CASE_Q_PER_KV, kPadded, 256, 1, 0, false, false, 0,
                                                                false, false, false, kE4m3 ? 1 : -1, false, TmpT>(
        q, cache.k_view(), cache.v_view(), out, cache.table_view(), cache.lens_view(), tmp, max_logits, exp_sums,
        active, scale, cache.k_scale, cache.v_scale, partitions, /*split_reduce=*/false, /*split_reduce_d_tile=*/8,
        /*stream=*/0, /*t0=*/0, /*t1=*/0, /*t2=*/0, /*run_reduce=*/true,
        kE4m3 ? tavrin::KvCacheStorage::kUint8 : tavrin::KvCacheStorage::kHalf);
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 8));
    const int heads = static_cast<int>(args.integer("heads", CASE_Q_PER_KV * kv_heads));
    const int context = static_cast<int>(args.integer("context", 2048));
    const int page = static_cast<int>(args.integer("page", 16));
    if (heads != CASE_Q_PER_KV * kv_heads) {
        std::printf("harness: heads must be %d x kv_heads for this instance\n", CASE_Q_PER_KV);
        return 1;
    }
    constexpr int D = kHeadDim;
    const int partitions = (context + CASE_PARTITION_SIZE - 1) / CASE_PARTITION_SIZE;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));

    harness::Random random(3579);
    const std::vector<uint16_t> q = harness::random_halves(random, static_cast<size_t>(batch) * heads * D, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    const harness::PagedCache cache(random, batch, context, page, kv_heads, D, CASE_KV_DTYPE);
    void* d_active = harness::to_device(std::vector<int>{partitions});
    void* d_out = harness::device_filled(static_cast<size_t>(batch) * heads * D * 2, 0xff);
    const size_t workspace = static_cast<size_t>(batch) * heads * partitions;
    void* d_tmp = harness::device_filled(workspace * D * sizeof(TmpT), 0xff);
    void* d_max = harness::device_filled(workspace * sizeof(float), 0xff);
    void* d_sums = harness::device_filled(workspace * sizeof(float), 0xff);

    launch(harness::dense_view(d_q, {batch, heads, D}), cache, harness::dense_view(d_out, {batch, heads, D}),
           harness::dense_view(d_tmp, {batch, heads, partitions, D}),
           harness::dense_view(d_max, {batch, heads, partitions}), harness::dense_view(d_sums, {batch, heads, partitions}),
           harness::dense_view(d_active, {1}), softmax_scale, partitions);
    harness::finish("XQA decode step");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, static_cast<size_t>(batch) * heads * D);
    harness::report_digest("out", out);
    harness::report_digest("tmp_out", harness::to_host<uint16_t>(d_tmp, workspace * D * sizeof(TmpT) / 2));
    harness::report_digest("max_logits", harness::to_host<uint32_t>(d_max, workspace));
    harness::report_digest("exp_sums", harness::to_host<uint32_t>(d_sums, workspace));

    // K and V of every token once per KV head, q and out.
    harness::report_work(cache.bytes() + 2.0 * batch * heads * D * 2,
                         4.0 * batch * heads * static_cast<double>(context) * D);

    // FP64 reference: softmax(scale * q.k) v over the sequence; query head h reads KV head
    // h / Q_PER_KV.
    const std::vector<double> expected = harness::decode_reference(q, cache, heads, softmax_scale);
    return harness::conclude(
        harness::compare("out", harness::halves_as_double(out), expected, 4e-3, 3e-3 * cache.value_bound()));
}

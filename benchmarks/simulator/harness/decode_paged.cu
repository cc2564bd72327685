// Split-K decode over a paged KV cache: one decode step (partition kernel, then reduce kernel)
// through the launcher instance that the decode entry dispatches to for
// <HEAD_DIM, PARTITION_SIZE, KV_DTYPE, TmpT>, with the arguments it passes (no window, no anchor,
// launch_num_partitions = ceil(context / PARTITION_SIZE)).
//
// Compile-time: CASE_HEAD_DIM, CASE_PARTITION_SIZE, CASE_KV_DTYPE (0 FP16, 1 E4M3), CASE_TMP_FP32 (FP32 workspace).
// Arguments: batch, heads, kv_heads, context (tokens of every sequence), page (tokens per block).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "flash_decode_paged_launcher.cuh"
#include "harness.h"

#ifndef CASE_HEAD_DIM
#define CASE_HEAD_DIM 128
#endif
#ifndef CASE_PARTITION_SIZE
#define CASE_PARTITION_SIZE 512
#endif
#ifndef CASE_KV_DTYPE
#define CASE_KV_DTYPE 0
#endif
#ifndef CASE_TMP_FP32
#define CASE_TMP_FP32 0
#endif

using TmpT = std::conditional_t<CASE_TMP_FP32 != 0, float, __half>;

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int heads = static_cast<int>(args.integer("heads", 32));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 8));
    const int context = static_cast<int>(args.integer("context", 4096));
    const int page = static_cast<int>(args.integer("page", 16));
    constexpr int D = CASE_HEAD_DIM;
    const int partitions = (context + CASE_PARTITION_SIZE - 1) / CASE_PARTITION_SIZE;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));

    harness::Random random(1234);
    const std::vector<uint16_t> q = harness::random_halves(random, static_cast<size_t>(batch) * heads * D, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    const harness::PagedCache cache(random, batch, context, page, kv_heads, D, CASE_KV_DTYPE);
    void* d_active = harness::to_device(std::vector<int>{partitions});
    void* d_out = harness::device_filled(static_cast<size_t>(batch) * heads * D * 2, 0xff);
    const size_t workspace = static_cast<size_t>(batch) * heads * partitions;
    void* d_tmp = harness::device_filled(workspace * D * sizeof(TmpT), 0xff);
    void* d_max = harness::device_filled(workspace * sizeof(float), 0xff);
    void* d_sums = harness::device_filled(workspace * sizeof(float), 0xff);

    using tavrin::TensorView;
    const TensorView q_view = harness::dense_view(d_q, {batch, heads, D});
    const TensorView out_view = harness::dense_view(d_out, {batch, heads, D});
    const TensorView tmp_view = harness::dense_view(d_tmp, {batch, heads, partitions, D});
    const TensorView max_view = harness::dense_view(d_max, {batch, heads, partitions});
    const TensorView sums_view = harness::dense_view(d_sums, {batch, heads, partitions});
    const TensorView active_view = harness::dense_view(d_active, {1});

    tavrin::launch_flash_attention_decode_paged<CASE_HEAD_DIM, CASE_PARTITION_SIZE, CASE_KV_DTYPE, 0, TmpT>(
        q_view, cache.k_view(), cache.v_view(), out_view, cache.table_view(), cache.lens_view(), tmp_view, max_view,
        sums_view, active_view, softmax_scale, partitions, cache.k_scale, cache.v_scale, /*window_left=*/-1,
        /*window_right=*/-1, /*stream=*/0, /*route_param0=*/0, /*route_param1=*/0, /*route_param2=*/0,
        /*run_reduce=*/true, /*anchor_lens=*/nullptr, /*anchored_window=*/0);
    harness::finish("decode step");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, static_cast<size_t>(batch) * heads * D);
    harness::report_digest("out", out);
    harness::report_digest("tmp_out", harness::to_host<uint16_t>(d_tmp, workspace * D * sizeof(TmpT) / 2));
    harness::report_digest("max_logits", harness::to_host<uint32_t>(d_max, workspace));
    harness::report_digest("exp_sums", harness::to_host<uint32_t>(d_sums, workspace));

    // K and V of every token once per KV head, q and out.
    harness::report_work(cache.bytes() + 2.0 * batch * heads * D * 2,
                         4.0 * batch * heads * static_cast<double>(context) * D);

    const std::vector<double> expected = harness::decode_reference(q, cache, heads, softmax_scale);
    return harness::conclude(
        harness::compare("out", harness::halves_as_double(out), expected, 4e-3, 3e-3 * cache.value_bound()));
}

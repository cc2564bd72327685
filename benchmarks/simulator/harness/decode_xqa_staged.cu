// Staged XQA decode over a paged FP16 KV cache (head dimension 256, six query heads per KV head,
// 256-token partitions): one decode step through launch_flash_attention_decode_paged_xqa_tc_256_staged
// with the arguments the staged entry passes: the QK pass, the PV pass, then the merge, which
// with the default environment is the reduce kernel <256, 256, 0, __half> and with
// TAVRIN_XQA_SPLIT_REDUCE the split-reduce <256, 0, __half> of TAVRIN_XQA_SPLIT_REDUCE_D_TILE.
// The launcher lives in flash_decode_xqa_staged.cu (compiled beside this file); the merge
// launchers it calls are instantiated here.
//
// Arguments: batch, heads (6 x kv_heads), kv_heads, context (tokens of every sequence), page
// (tokens per block), split_reduce (0 or 1), d_tile (8, 16 or 32: the split-reduce's tile).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "flash_decode_paged_launcher.cuh"  // the reduce kernel's launcher
#include "flash_decode_xqa_split_reduce_launcher.cuh"
#include "flash_decode_xqa_staged_launch.h"
#include "harness.h"

// The launchers check every launch through the entry's CUDA error check, which needs the tensor
// library; here an error ends the run with its message.
void tavrin::check_xqa_launch(cudaError_t status) { harness::check_cuda(status, "staged XQA launch"); }

namespace tavrin {
TAVRIN_DECODE_REDUCE_INSTANCE(256, 256, 0, __half)
TAVRIN_XQA_SPLIT_REDUCE_INSTANCE(256, 0, __half)
}  // namespace tavrin

namespace {

constexpr int kHeadDim = 256;
constexpr int kQPerKv = 6;
constexpr int kPartition = 256;

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 1));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 8));
    const int heads = static_cast<int>(args.integer("heads", kQPerKv * kv_heads));
    const int context = static_cast<int>(args.integer("context", 2048));
    const int page = static_cast<int>(args.integer("page", 16));
    const bool split_reduce = args.integer("split_reduce", 0) != 0;
    const int d_tile = static_cast<int>(args.integer("d_tile", 8));
    if (heads != kQPerKv * kv_heads || page < 2) {
        std::printf("harness: the staged decode needs heads = 6 x kv_heads and pages of at least 2 tokens\n");
        return 1;
    }
    constexpr int D = kHeadDim;
    const int partitions = (context + kPartition - 1) / kPartition;
    const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(D));

    harness::Random random(2468);
    const std::vector<uint16_t> q = harness::random_halves(random, static_cast<size_t>(batch) * heads * D, -2.0, 2.0);
    void* d_q = harness::to_device(q);
    const harness::PagedCache cache(random, batch, context, page, kv_heads, D, /*kv_dtype=*/0);
    void* d_active = harness::to_device(std::vector<int>{partitions});
    void* d_out = harness::device_filled(static_cast<size_t>(batch) * heads * D * 2, 0xff);
    const size_t workspace = static_cast<size_t>(batch) * heads * partitions;
    void* d_tmp = harness::device_filled(workspace * D * 2, 0xff);
    void* d_max = harness::device_filled(workspace * sizeof(float), 0xff);
    void* d_sums = harness::device_filled(workspace * sizeof(float), 0xff);
    void* d_rescales = harness::device_filled(workspace * sizeof(float), 0xff);

    tavrin::launch_flash_attention_decode_paged_xqa_tc_256_staged(
        harness::dense_view(d_q, {batch, heads, D}), cache.k_view(), cache.v_view(),
        harness::dense_view(d_out, {batch, heads, D}), cache.table_view(), cache.lens_view(),
        harness::dense_view(d_tmp, {batch, heads, partitions, D}), harness::dense_view(d_max, {batch, heads, partitions}),
        harness::dense_view(d_sums, {batch, heads, partitions}),
        harness::dense_view(d_rescales, {batch, heads, partitions}), harness::dense_view(d_active, {1}), softmax_scale,
        partitions, split_reduce, d_tile, /*stream=*/0);
    harness::finish("staged XQA decode step");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, static_cast<size_t>(batch) * heads * D);

    // K and V of every token once per KV head, q and out.
    harness::report_work(cache.bytes() + 2.0 * batch * heads * D * 2,
                         4.0 * batch * heads * static_cast<double>(context) * D);

    const std::vector<double> expected = harness::decode_reference(q, cache, heads, softmax_scale);
    return harness::conclude(harness::compare("out", harness::halves_as_double(out), expected, 4e-3, 3e-3));
}

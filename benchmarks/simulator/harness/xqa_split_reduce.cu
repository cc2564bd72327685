// XQA split-reduce: the merge of a SplitKWorkspace into the FP16 output (the statistics kernel,
// then the output kernel of the chosen D tile) through
// launch_flash_attention_decode_xqa_split_reduce<PARTITION_SIZE, 0, TmpT>, called as the wide
// launcher calls it when its route asks for the split-reduce (thresholds 0, 0, 0; the block
// table's capacity). The batched E5M2 route with six query heads per KV head takes it as
// <256, 0, __half> for the dual-CTA launch it merges (4 to 12 sequences whose longest is past the
// route's length threshold); the staged decode and the dual-CTA routes with
// TAVRIN_XQA_SPLIT_REDUCE take the same instance, E4M3 dual-CTA launches <P, 0, float>.
//
// The workspace the partition kernels would leave is synthetic: every live partition p of a row
// (p < ceil(length / PARTITION_SIZE)) holds random partial outputs in [-1, 1), a random maximum
// logit in [-6, 6) and a random sum in [1, tokens of the partition]; the partitions past a
// sequence's length are NaN, so that a merge reading one shows.
//
// Compile-time: CASE_PARTITION_SIZE, CASE_TMP_FP32 (FP32 partials, as E4M3 launches write).
// Arguments: batch, heads (query heads of every sequence), context (the longest sequence; the
// launch's partition count follows from it), shortest (the shortest sequence: lengths fall evenly
// from context to shortest over the batch), page (tokens per block: the block table's capacity),
// d_tile (8, 16 or 32: channels per block of the output kernel).
#include "flash_decode_xqa_split_reduce_launcher.cuh"
#include "harness.h"

#ifndef CASE_PARTITION_SIZE
#define CASE_PARTITION_SIZE 256
#endif
#ifndef CASE_TMP_FP32
#define CASE_TMP_FP32 0
#endif
static_assert(CASE_PARTITION_SIZE > 0, "the per-length partition sizes of PARTITION_SIZE 0 come with other schedules");

// The launcher checks every launch through the entry's CUDA error check, which needs the tensor
// library; here an error ends the run with its message.
void tavrin::check_xqa_launch(cudaError_t status) { harness::check_cuda(status, "XQA split-reduce launch"); }

namespace {

constexpr int kHeadDim = 256;
constexpr int kPartition = CASE_PARTITION_SIZE;
using TmpT = std::conditional_t<CASE_TMP_FP32 != 0, float, __half>;

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 12));
    const int heads = static_cast<int>(args.integer("heads", 6));
    const int context = static_cast<int>(args.integer("context", 4096));
    const int shortest = static_cast<int>(args.integer("shortest", context));
    const int page = static_cast<int>(args.integer("page", 16));
    const int d_tile = static_cast<int>(args.integer("d_tile", 8));
    if (shortest < 1 || shortest > context || (d_tile != 8 && d_tile != 16 && d_tile != 32)) {
        std::printf("harness: need 1 <= shortest <= context and d_tile 8, 16 or 32\n");
        return 1;
    }
    constexpr int D = kHeadDim;
    const int partitions = (context + kPartition - 1) / kPartition;
    const int kv_capacity = (context + page - 1) / page * page;

    std::vector<int> seq_lens(batch);
    for (int b = 0; b < batch; ++b)
        seq_lens[b] = batch == 1 ? context
                                 : context - static_cast<int>(static_cast<int64_t>(context - shortest) * b / (batch - 1));

    // The workspace: live partitions random, the others NaN.
    harness::Random random(8642);
    const size_t rows = static_cast<size_t>(batch) * heads;
    std::vector<double> partial(rows * partitions * D, NAN), max_logit(rows * partitions, NAN),
        exp_sum(rows * partitions, NAN);
    std::vector<int> live(rows);
    double live_partitions = 0.0;
    for (int b = 0; b < batch; ++b) {
        const int count = std::min((seq_lens[b] + kPartition - 1) / kPartition, partitions);
        for (int h = 0; h < heads; ++h) {
            const size_t row = static_cast<size_t>(b) * heads + h;
            live[row] = count;
            live_partitions += count;
            for (int p = 0; p < count; ++p) {
                const int tokens = std::min(kPartition, seq_lens[b] - p * kPartition);
                const size_t cell = row * partitions + p;
                max_logit[cell] = random.uniform(-6.0, 6.0);
                exp_sum[cell] = random.uniform(1.0, static_cast<double>(tokens));
                for (int d = 0; d < D; ++d) partial[cell * D + d] = random.uniform(-1.0, 1.0);
            }
        }
    }
    // Stored as the kernels read them; the reference uses the stored values.
    std::vector<TmpT> tmp_host(partial.size());
    std::vector<float> max_host(max_logit.size()), sums_host(exp_sum.size());
    for (size_t i = 0; i < partial.size(); ++i) {
        if constexpr (CASE_TMP_FP32 != 0) {
            tmp_host[i] = static_cast<float>(partial[i]);
            partial[i] = tmp_host[i];
        } else {
            const uint16_t bits = std::isnan(partial[i]) ? 0xffff : harness::half_bits(partial[i]);
            std::memcpy(&tmp_host[i], &bits, 2);
            partial[i] = harness::half_value(bits);
        }
    }
    for (size_t i = 0; i < max_logit.size(); ++i) {
        max_host[i] = static_cast<float>(max_logit[i]);
        sums_host[i] = static_cast<float>(exp_sum[i]);
        max_logit[i] = max_host[i];
        exp_sum[i] = sums_host[i];
    }

    void* d_tmp = harness::to_device(tmp_host);
    void* d_max = harness::to_device(max_host);
    void* d_sums = harness::to_device(sums_host);
    void* d_lens = harness::to_device(seq_lens);
    void* d_out = harness::device_filled(rows * D * 2, 0xff);

    tavrin::launch_flash_attention_decode_xqa_split_reduce<kPartition, 0, TmpT>(
        harness::dense_view(d_out, {batch, heads, D}), harness::dense_view(d_lens, {batch}),
        harness::dense_view(d_tmp, {batch, heads, partitions, D}), harness::dense_view(d_max, {batch, heads, partitions}),
        harness::dense_view(d_sums, {batch, heads, partitions}), partitions, d_tile, /*stream=*/0, /*t0=*/0, /*t1=*/0,
        /*t2=*/0, kv_capacity);
    harness::finish("XQA split-reduce");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, rows * D);

    // The live partitions' partial outputs, maxima and sums read once, out written.
    harness::report_work(live_partitions * (D * sizeof(TmpT) + 2 * sizeof(float)) + rows * D * 2.0,
                         2.0 * live_partitions * D);

    // FP64 reference: the partitions of a row weighted by w_p = exp(m_p - max m) * s_p, their sum
    // divided by the sum of the weights.
    std::vector<double> expected(rows * D, 0.0);
    for (size_t row = 0; row < rows; ++row) {
        const size_t first = row * partitions;
        double global_max = -INFINITY;
        for (int p = 0; p < live[row]; ++p) global_max = std::max(global_max, max_logit[first + p]);
        double total = 0.0;
        for (int p = 0; p < live[row]; ++p) {
            const double weight = std::exp(max_logit[first + p] - global_max) * exp_sum[first + p];
            total += weight;
            for (int d = 0; d < D; ++d) expected[row * D + d] += weight * partial[(first + p) * D + d];
        }
        for (int d = 0; d < D; ++d) expected[row * D + d] /= total;
    }
    return harness::conclude(harness::compare("out", harness::halves_as_double(out), expected, 2e-3, 1e-3));
}

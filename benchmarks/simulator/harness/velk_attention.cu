// Dense non-causal D128 attention (dravik): velk_tavrin_d128<CASE_QUERIES, CASE_KEYS, CASE_FIXED>
// over FP16 [batch, sequence, heads, 128] tensors, out = softmax(scale q.k^T) v.
//
// A runtime instance (CASE_FIXED 0) runs through its launcher (attributes, then the launch over
// the whole grid). A fixed instance (CASE_FIXED 1) has the shape 12,323 tokens x 14 heads built
// in; its whole grid is far beyond a simulation, so the harness sets the launcher's attributes
// and launches the kernel itself on the first `query_tiles` query tiles of head 0 (every one of
// them reads all 97 key tiles of 128 keys, the last with 35 keys).
//
// Compile-time: CASE_QUERIES (64 or 128), CASE_KEYS (64 or 128), CASE_FIXED (0 or 1).
// Arguments: batch, heads, queries, keys (runtime instances); query_tiles (fixed instances).
#include "forward_kernel.cuh"
#include "harness.h"

#ifndef CASE_QUERIES
#define CASE_QUERIES 64
#endif
#ifndef CASE_KEYS
#define CASE_KEYS 128
#endif
#ifndef CASE_FIXED
#define CASE_FIXED 0
#endif

constexpr int kHeadDim = 128;

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    constexpr bool kFixed = CASE_FIXED != 0;
    const int batch = kFixed ? 1 : static_cast<int>(args.integer("batch", 1));
    const int heads = kFixed ? velk::kFixedHeads : static_cast<int>(args.integer("heads", 20));
    const int queries = kFixed ? velk::kFixedTokens : static_cast<int>(args.integer("queries", 512));
    const int keys = kFixed ? velk::kFixedTokens : static_cast<int>(args.integer("keys", 1024));
    const int query_tiles = static_cast<int>(args.integer("query_tiles", 8));
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));

    harness::Random random(2024);
    const size_t q_elements = static_cast<size_t>(batch) * queries * heads * kHeadDim;
    const size_t kv_elements = static_cast<size_t>(batch) * keys * heads * kHeadDim;
    const std::vector<uint16_t> q = harness::random_halves(random, q_elements, -2.0, 2.0);
    const std::vector<uint16_t> k = harness::random_halves(random, kv_elements, -1.0, 1.0);
    const std::vector<uint16_t> v = harness::random_halves(random, kv_elements, -1.0, 1.0);
    void* d_q = harness::to_device(q);
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_out = harness::device_filled(q_elements * 2, 0xff);

    velk::AttentionOperands operands =
        velk::attention_operands(d_q, d_k, d_v, d_out, queries, keys, heads, batch * heads, scale);

    // The (batch, head) pairs and query rows that run.
    int checked_batch_heads = batch * heads;
    int checked_rows = queries;
    if constexpr (kFixed) {
        using Kernel = velk::KernelFor<CASE_QUERIES, CASE_KEYS>;
        using Attributes = velk::InstanceAttributes<CASE_QUERIES, CASE_KEYS>;
        constexpr auto kernel = &velk_tavrin_d128<CASE_QUERIES, CASE_KEYS, true>;
        if (Attributes::kSetsCarveout)
            harness::check_cuda(cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout,
                                                     Attributes::kCarveout), "carveout");
        if (Attributes::kSetsMaxDynamicShared)
            harness::check_cuda(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                     Kernel::kSharedStorageBytes), "maximum dynamic shared memory");
        kernel<<<dim3(query_tiles, 1, 1), Kernel::kThreadCount, Kernel::kSharedStorageBytes>>>(
            velk::direct_params<Kernel>(operands));
        checked_batch_heads = 1;
        checked_rows = std::min(queries, query_tiles * CASE_QUERIES);
    } else {
        harness::check_cuda(velk::launch_velk_tavrin_d128<CASE_QUERIES, CASE_KEYS, false>(operands, 0), "attributes");
    }
    harness::finish("velk_tavrin_d128");
    const std::vector<uint16_t> out = harness::to_host<uint16_t>(d_out, q_elements);

    const double rows = static_cast<double>(checked_batch_heads) * checked_rows;
    harness::report_work(2.0 * rows * kHeadDim * 2 + 2.0 * checked_batch_heads * keys * kHeadDim * 2.0,
                         4.0 * rows * keys * kHeadDim);

    // FP64 reference of the rows that ran: out = softmax(scale q.k^T) v.
    std::vector<double> got, expected;
    std::vector<double> logits(keys), qf(kHeadDim), acc(kHeadDim);
    const size_t row_stride = static_cast<size_t>(heads) * kHeadDim;
    for (int bh = 0; bh < checked_batch_heads; ++bh) {
        const int b = bh / heads, h = bh % heads;
        for (int i = 0; i < checked_rows; ++i) {
            const size_t q_row = (static_cast<size_t>(b) * queries + i) * row_stride + h * kHeadDim;
            for (int d = 0; d < kHeadDim; ++d) qf[d] = harness::half_value(q[q_row + d]);
            double max_logit = -INFINITY;
            for (int j = 0; j < keys; ++j) {
                const size_t k_row = (static_cast<size_t>(b) * keys + j) * row_stride + h * kHeadDim;
                double dot = 0.0;
                for (int d = 0; d < kHeadDim; ++d) dot += qf[d] * harness::half_value(k[k_row + d]);
                logits[j] = dot * scale;
                max_logit = std::max(max_logit, logits[j]);
            }
            double sum = 0.0;
            for (int j = 0; j < keys; ++j) sum += (logits[j] = std::exp(logits[j] - max_logit));
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int j = 0; j < keys; ++j) {
                const size_t v_row = (static_cast<size_t>(b) * keys + j) * row_stride + h * kHeadDim;
                for (int d = 0; d < kHeadDim; ++d) acc[d] += logits[j] / sum * harness::half_value(v[v_row + d]);
            }
            for (int d = 0; d < kHeadDim; ++d) {
                got.push_back(harness::half_value(out[q_row + d]));
                expected.push_back(acc[d]);
            }
        }
    }
    // P is rounded to FP16 for the second product and the output to FP16: within 2^-10 of the
    // largest |v| (1) each, and the hardware's ex2.approx adds a few ulp of FP32.
    return harness::conclude(harness::compare("out", got, expected, 0.0, 1.5e-3));
}

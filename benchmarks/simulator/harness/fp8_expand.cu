// FP8 cache expansion: one call of the E4M3 or E5M2 expansion entry through the launcher instance
// it dispatches to, <FMT, UNIT_SCALE> with UNIT_SCALE when both scales are exactly 1, and the
// parameters it builds for dense caches: sequence b owns output blocks b * out_blocks_per_seq
// onwards, out_blocks_per_seq the fewest output blocks that cover a block-table row.
//
// The sequences have mixed lengths (uniform in [max_context / 8, max_context], mostly not multiples
// of 16), so every launch also zero-fills tokens up to the next multiple of 16 and leaves the rest
// of each run alone. Every one of the 256 codes occurs, NaNs included.
//
// The reference is exact: a code's value in FP64 (exact), times the scale rounded to FP32 as the
// kernel multiplies (the product of an FP8 value and an FP32 scale is exact in FP64), then rounded
// to FP16 to nearest even, overflowing to infinity; the unit-scale E5M2 kernel moves the code into
// the high byte, NaN payloads included. Outputs are compared bit for bit, except that a NaN the
// kernel computes may be any NaN.
//
// Compile-time: CASE_FMT (1 E4M3, 2 E5M2), CASE_UNIT_SCALE (0: k_scale 0.0123 and v_scale 151.7, so
// that products round, FP16 subnormals occur and the largest E4M3 values overflow; 1: both 1).
// Arguments: batch, kv_heads, head_dim, max_context (tokens a block-table row addresses), page
// (input tokens per block), out_page (output tokens per block).
// Pages are scattered: the block table is a random permutation of the cache's blocks.
#include "fp8_kv_bridge_launch.h"
#include "harness.h"

#ifndef CASE_FMT
#define CASE_FMT 1
#endif
#ifndef CASE_UNIT_SCALE
#define CASE_UNIT_SCALE 0
#endif
static_assert(CASE_FMT == tavrin::kFp8BridgeE4m3 || CASE_FMT == tavrin::kFp8BridgeE5m2, "E4M3 or E5M2");

namespace {

constexpr int kZeroFillGranule = 16;

// The expected FP16 bits of a code and whether any NaN is acceptable in their place.
struct Expected {
    uint16_t bits;
    bool any_nan;
};

Expected expand(uint8_t code, float scale) {
    if (CASE_FMT == tavrin::kFp8BridgeE5m2 && CASE_UNIT_SCALE) return {static_cast<uint16_t>(code << 8), false};
    const double value = CASE_FMT == tavrin::kFp8BridgeE4m3 ? harness::e4m3_value(code) : harness::e5m2_value(code);
    if (std::isnan(value)) return {0x7e00, true};
    // The kernel's FP32 product, then its FP16 rounding.
    const double product = CASE_UNIT_SCALE ? value : static_cast<double>(static_cast<float>(value * scale));
    return {harness::half_bits_any(product), false};
}

}  // namespace

int main(int argc, char** argv) {
    const harness::Args args(argc, argv);
    const int batch = static_cast<int>(args.integer("batch", 8));
    const int kv_heads = static_cast<int>(args.integer("kv_heads", 8));
    const int head_dim = static_cast<int>(args.integer("head_dim", 128));
    const int max_context = static_cast<int>(args.integer("max_context", 640));
    const int page = static_cast<int>(args.integer("page", 16));
    const int out_page = static_cast<int>(args.integer("out_page", 16));
    const float k_scale = CASE_UNIT_SCALE ? 1.0f : 0.0123f;
    const float v_scale = CASE_UNIT_SCALE ? 1.0f : 151.7f;

    const int max_blocks = (max_context + page - 1) / page;
    const int in_capacity = max_blocks * page;
    const int out_blocks_per_seq = (in_capacity + out_page - 1) / out_page;
    const int out_capacity = out_blocks_per_seq * out_page;
    const int num_blocks = batch * max_blocks;
    const size_t token_elements = static_cast<size_t>(kv_heads) * head_dim;

    harness::Random random(2718);
    std::vector<int> seq_lens(batch);
    for (auto& len : seq_lens) len = static_cast<int>(max_context / 8 + random.below(max_context - max_context / 8 + 1));
    std::vector<uint8_t> k(static_cast<size_t>(num_blocks) * page * token_elements);
    std::vector<uint8_t> v(k.size());
    for (auto& code : k) code = static_cast<uint8_t>(random.below(256));
    for (auto& code : v) code = static_cast<uint8_t>(random.below(256));
    const std::vector<int> block_table = harness::scattered_block_table(random, num_blocks);

    const size_t out_elements = static_cast<size_t>(batch) * out_capacity * token_elements;
    void* d_k = harness::to_device(k);
    void* d_v = harness::to_device(v);
    void* d_table = harness::to_device(block_table);
    void* d_lens = harness::to_device(seq_lens);
    void* d_k_out = harness::device_filled(out_elements * 2, 0xff);
    void* d_v_out = harness::device_filled(out_elements * 2, 0xff);

    tavrin::Fp8KvBridgeParams params{};
    params.k_cache = d_k;
    params.v_cache = d_v;
    params.block_table = static_cast<const int*>(d_table);
    params.seq_lens = static_cast<const int*>(d_lens);
    params.k_out = d_k_out;
    params.v_out = d_v_out;
    params.num_seqs = batch;
    params.max_blocks_per_seq = max_blocks;
    params.in_block_size = page;
    params.out_blocks_per_seq = out_blocks_per_seq;
    params.out_block_size = out_page;
    params.num_kv_heads = kv_heads;
    params.head_dim = head_dim;
    const int64_t in_strides[3] = {static_cast<int64_t>(page) * kv_heads * head_dim,
                                   static_cast<int64_t>(kv_heads) * head_dim, head_dim};
    const int64_t out_strides[3] = {static_cast<int64_t>(out_page) * kv_heads * head_dim,
                                    static_cast<int64_t>(kv_heads) * head_dim, head_dim};
    for (int i = 0; i < 3; ++i) {
        params.k_cache_stride[i] = params.v_cache_stride[i] = in_strides[i];
        params.k_out_stride[i] = params.v_out_stride[i] = out_strides[i];
    }
    params.k_scale = k_scale;
    params.v_scale = v_scale;
    params.num_blocks = num_blocks;
    tavrin::launch_fp8_paged_kv_to_fp16<CASE_FMT, CASE_UNIT_SCALE != 0>(params, /*stream=*/0);
    harness::finish("FP8 cache expansion");
    std::vector<uint16_t> k_out = harness::to_host<uint16_t>(d_k_out, out_elements);
    std::vector<uint16_t> v_out = harness::to_host<uint16_t>(d_v_out, out_elements);
    harness::report_digest("k_out", k_out);
    harness::report_digest("v_out", v_out);

    // Read: the codes of each sequence's tokens, its block-table entries and length; written: its
    // tokens up to the zero-fill limit, in FP16.
    double read_bytes = 4.0 * batch, written_bytes = 0.0;
    long long tokens = 0;
    for (int b = 0; b < batch; ++b) {
        const int len = seq_lens[b];
        const int limit = std::min((len + kZeroFillGranule - 1) / kZeroFillGranule * kZeroFillGranule, out_capacity);
        tokens += len;
        read_bytes += 2.0 * len * token_elements + 4.0 * ((len + page - 1) / page);
        written_bytes += 2.0 * 2.0 * limit * token_elements;
    }
    std::printf("harness: %d sequences, %lld tokens (lengths %d .. %d), %.2f MB of codes read, %.2f MB of FP16 "
                "written\n", batch, tokens, *std::min_element(seq_lens.begin(), seq_lens.end()),
                *std::max_element(seq_lens.begin(), seq_lens.end()), read_bytes / 1e6, written_bytes / 1e6);
    harness::report_work(read_bytes + written_bytes, 0.0);

    // Reference: decoded tokens below the length, +0.0 up to the zero-fill limit, the untouched fill
    // (0xffff) after it.
    std::vector<uint16_t> k_expected(out_elements, 0xffff), v_expected(out_elements, 0xffff);
    size_t nan_tolerant = 0;
    for (int b = 0; b < batch; ++b) {
        const int len = seq_lens[b];
        const int limit = std::min((len + kZeroFillGranule - 1) / kZeroFillGranule * kZeroFillGranule, out_capacity);
        for (int t = 0; t < limit; ++t) {
            const size_t out_row =
                ((static_cast<size_t>(b) * out_blocks_per_seq + t / out_page) * out_page + t % out_page) * token_elements;
            const size_t in_row =
                (static_cast<size_t>(block_table[static_cast<size_t>(b) * max_blocks + t / page]) * page + t % page) *
                token_elements;
            for (size_t e = 0; e < token_elements; ++e) {
                if (t >= len) {
                    k_expected[out_row + e] = v_expected[out_row + e] = 0;
                    continue;
                }
                const Expected ek = expand(k[in_row + e], k_scale), ev = expand(v[in_row + e], v_scale);
                k_expected[out_row + e] = ek.bits;
                v_expected[out_row + e] = ev.bits;
                // A computed NaN matches any NaN.
                if (ek.any_nan && (k_out[out_row + e] & 0x7fff) > 0x7c00) k_out[out_row + e] = ek.bits, ++nan_tolerant;
                if (ev.any_nan && (v_out[out_row + e] & 0x7fff) > 0x7c00) v_out[out_row + e] = ev.bits, ++nan_tolerant;
            }
        }
    }
    if (nan_tolerant) std::printf("harness: %zu computed NaNs taken as matching\n", nan_tolerant);
    const bool k_ok = harness::compare_exact("k_out", k_out, k_expected);
    const bool v_ok = harness::compare_exact("v_out", v_out, v_expected);
    return harness::conclude(k_ok && v_ok);
}

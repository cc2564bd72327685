// Shared pieces of the simulator harnesses: one harness per kernel family runs one configured case
// on the simulated V100 through the family's launchers, with buffers from cudaMalloc, copies the
// results back and checks them against a plain FP64 reference on the CPU, so that every timed run
// is also a functional run of the device code.
//
// A harness reads its case from `key=value` arguments and prints, besides the simulator's own
// output, lines that benchmarks/simulated_v100.py reads:
//   harness: minimum_bytes=N flops=N   the traffic no implementation can avoid and the FLOPs done
//   harness: check NAME max_error=E worst=INDEX ok|MISMATCH
//   harness: digest NAME bytes=N fnv1a64=HEX   the exact bytes of a result, to compare two builds
//   harness: result match|mismatch
// Exit status 0 when every result matched, 3 when one did not, 1 on a CUDA error.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "launch_interface.h"  // TensorView, refuse_launch

// The launchers refuse arguments through the operators' check error, which needs the tensor
// library; here a refusal ends the run with its message.
[[noreturn]] void tavrin::refuse_launch(const char* message) {
    std::printf("harness: launch refused: %s\n", message);
    std::exit(1);
}

namespace harness {

inline void check_cuda(cudaError_t status, const char* what) {
    if (status != cudaSuccess) {
        std::printf("harness: CUDA error in %s: %s\n", what, cudaGetErrorString(status));
        std::exit(1);
    }
}

// ---- the case's arguments -------------------------------------------------------------------

class Args {
public:
    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const char* eq = std::strchr(argv[i], '=');
            if (eq == nullptr) {
                std::printf("harness: argument '%s' is not key=value\n", argv[i]);
                std::exit(1);
            }
            values_[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
        }
    }
    int64_t integer(const char* key, int64_t fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
    }

private:
    std::map<std::string, std::string> values_;
};

// ---- number formats -------------------------------------------------------------------------

inline double half_value(uint16_t bits) {
    const int sign = bits >> 15, exponent = (bits >> 10) & 31, mantissa = bits & 1023;
    double magnitude;
    if (exponent == 31) magnitude = mantissa ? NAN : INFINITY;
    else if (exponent == 0) magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    else magnitude = std::ldexp(static_cast<double>(mantissa | 1024), exponent - 25);
    return sign ? -magnitude : magnitude;
}

// Nearest binary16, ties to even (finite inputs within the FP16 range).
inline uint16_t half_bits(double value) {
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double magnitude = std::fabs(value);
    if (magnitude < std::ldexp(1.0, -25)) return sign;
    int exponent;
    std::frexp(magnitude, &exponent);
    if (exponent < -13) exponent = -13;  // subnormals: fixed scale 2^-24
    double scaled = std::nearbyint(std::ldexp(magnitude, 11 - exponent));
    if (scaled == 2048.0) { scaled = 1024.0; ++exponent; }
    if (scaled < 1024.0) return static_cast<uint16_t>(sign | static_cast<unsigned>(scaled));
    return static_cast<uint16_t>(sign | ((exponent + 14) << 10) | (static_cast<unsigned>(scaled) & 1023));
}

// E4M3 codes: bias 7, no infinities, 0x7f and 0xff are NaN.
inline double e4m3_value(uint8_t code) {
    const int exponent = (code >> 3) & 15, mantissa = code & 7;
    if ((code & 0x7f) == 0x7f) return NAN;
    const double magnitude = exponent == 0 ? mantissa * std::ldexp(1.0, -9)
                                           : (1.0 + mantissa / 8.0) * std::ldexp(1.0, exponent - 7);
    return (code & 0x80) ? -magnitude : magnitude;
}

// E5M2 codes: the high byte of a binary16 value (bias 15, infinities and NaNs as in FP16).
inline double e5m2_value(uint8_t code) { return half_value(static_cast<uint16_t>(code << 8)); }

// Nearest binary16 of any value: ties to even, magnitudes from 65520 up to infinity, NaN as 0x7e00.
inline uint16_t half_bits_any(double value) {
    if (std::isnan(value)) return 0x7e00;
    if (std::fabs(value) >= 65520.0) return std::signbit(value) ? 0xfc00 : 0x7c00;
    return half_bits(value);
}

// ---- data -----------------------------------------------------------------------------------

class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
    int64_t below(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_); }
    std::mt19937& engine() { return engine_; }

private:
    std::mt19937 engine_;
};

// FP16 values drawn uniformly from [low, high).
inline std::vector<uint16_t> random_halves(Random& random, size_t n, double low, double high) {
    std::vector<uint16_t> out(n);
    for (auto& bits : out) bits = half_bits(random.uniform(low, high));
    return out;
}

// E4M3 codes of magnitude in [2^-4, 2^1) with either sign (no NaN, no subnormals).
inline std::vector<uint8_t> random_e4m3(Random& random, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& code : out) {
        const int exponent = 3 + static_cast<int>(random.below(5));  // 2^-4 .. 2^0
        code = static_cast<uint8_t>((random.below(2) << 7) | (exponent << 3) | random.below(8));
    }
    return out;
}

template <class T>
void* to_device(const std::vector<T>& host) {
    void* device = nullptr;
    check_cuda(cudaMalloc(&device, host.size() * sizeof(T)), "cudaMalloc");
    check_cuda(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), "cudaMemcpy");
    return device;
}

// A device buffer whose every byte is `fill` (0xff reads as NaN in FP16 and FP32).
inline void* device_filled(size_t bytes, unsigned char fill) {
    return to_device(std::vector<unsigned char>(bytes, fill));
}

template <class T>
std::vector<T> to_host(const void* device, size_t n) {
    std::vector<T> host(n);
    check_cuda(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost), "cudaMemcpy back");
    return host;
}

// A dense row-major view of `data` with the given sizes. A view holds four dimensions: of a
// tensor with more, the first four are kept with their strides, as tensor_view keeps them (the
// split workspaces [B, H, S, M, D] are passed so).
inline tavrin::TensorView dense_view(void* data, std::initializer_list<int64_t> sizes) {
    const std::vector<int64_t> all(sizes);
    std::vector<int64_t> strides(all.size());
    int64_t stride = 1;
    for (size_t d = all.size(); d-- > 0;) {
        strides[d] = stride;
        stride *= all[d];
    }
    tavrin::TensorView view;
    view.data = data;
    view.dim = std::min<int>(static_cast<int>(all.size()), 4);
    for (int d = 0; d < view.dim; ++d) {
        view.sizes[d] = all[d];
        view.strides[d] = strides[d];
    }
    return view;
}

// A block table that places the pages of all sequences (row after row) on the cache's blocks in a
// random order: a shuffled permutation of 0 .. num_blocks - 1.
inline std::vector<int> scattered_block_table(Random& random, int num_blocks) {
    std::vector<int> table(static_cast<size_t>(num_blocks));
    for (int i = 0; i < num_blocks; ++i) table[i] = i;
    std::shuffle(table.begin(), table.end(), random.engine());
    return table;
}

// A paged KV cache [num_blocks, page, kv_heads, head_dim] that holds `batch` sequences of
// `context` tokens each: random FP16 values in [-1, 1) or random E4M3 codes (scales 0.75 for K
// and 1.25 for V, so that a scale applied to the wrong operand shows), the pages of all sequences
// scattered over the cache by a shuffled block table [batch, blocks_per_seq]. Draws K, then V,
// then the permutation from `random`.
struct PagedCache {
    int batch = 0, context = 0, page = 0, kv_heads = 0, head_dim = 0;
    int kv_dtype = 0;  // 0 FP16, 1 E4M3
    int blocks_per_seq = 0, num_blocks = 0;
    float k_scale = 1.0f, v_scale = 1.0f;
    std::vector<uint16_t> k16, v16;
    std::vector<uint8_t> k8, v8;
    std::vector<int> block_table, seq_lens;
    void *d_k = nullptr, *d_v = nullptr, *d_table = nullptr, *d_lens = nullptr;

    PagedCache(Random& random, int batch_, int context_, int page_, int kv_heads_, int head_dim_, int kv_dtype_)
        : batch(batch_), context(context_), page(page_), kv_heads(kv_heads_), head_dim(head_dim_),
          kv_dtype(kv_dtype_) {
        blocks_per_seq = (context + page - 1) / page;
        num_blocks = batch * blocks_per_seq;
        if (kv_dtype != 0) {
            k_scale = 0.75f;
            v_scale = 1.25f;
        }
        const size_t elements = static_cast<size_t>(num_blocks) * page * kv_heads * head_dim;
        if (kv_dtype == 0) {
            k16 = random_halves(random, elements, -1.0, 1.0);
            v16 = random_halves(random, elements, -1.0, 1.0);
        } else {
            k8 = random_e4m3(random, elements);
            v8 = random_e4m3(random, elements);
        }
        block_table = scattered_block_table(random, num_blocks);
        seq_lens.assign(batch, context);
        d_k = kv_dtype == 0 ? to_device(k16) : to_device(k8);
        d_v = kv_dtype == 0 ? to_device(v16) : to_device(v8);
        d_table = to_device(block_table);
        d_lens = to_device(seq_lens);
    }

    size_t element_bytes() const { return kv_dtype == 0 ? 2 : 1; }
    // K and V of every token once per KV head.
    double bytes() const {
        return 2.0 * batch * kv_heads * static_cast<double>(context) * head_dim * element_bytes();
    }
    tavrin::TensorView k_view() const { return dense_view(d_k, {num_blocks, page, kv_heads, head_dim}); }
    tavrin::TensorView v_view() const { return dense_view(d_v, {num_blocks, page, kv_heads, head_dim}); }
    tavrin::TensorView table_view() const { return dense_view(d_table, {batch, blocks_per_seq}); }
    tavrin::TensorView lens_view() const { return dense_view(d_lens, {batch}); }

    // Index of the first element of token t of sequence b, KV head kv: block
    // block_table[b][t / page], slot t % page.
    size_t row(int b, int t, int kv) const {
        const size_t block = static_cast<size_t>(block_table[static_cast<size_t>(b) * blocks_per_seq + t / page]);
        return ((block * page + t % page) * kv_heads + kv) * head_dim;
    }
    // The cache's value at `index`, with its scale.
    double key(size_t index) const { return kv_dtype == 0 ? half_value(k16[index]) : e4m3_value(k8[index]) * k_scale; }
    double value(size_t index) const {
        return kv_dtype == 0 ? half_value(v16[index]) : e4m3_value(v8[index]) * v_scale;
    }
    // Largest magnitude of a value: the scale of the output's absolute tolerance.
    double value_bound() const { return kv_dtype == 0 ? 1.0 : 2.0 * v_scale; }
};

// FP64 reference of one decode step over the cache: for every sequence b and query head h (of
// `heads`, row-major [batch, heads, head_dim] in `q`), softmax(scale * q.k) v over the sequence's
// `context` tokens, query head h reading KV head h / (heads / kv_heads).
inline std::vector<double> decode_reference(const std::vector<uint16_t>& q, const PagedCache& cache, int heads,
                                            double scale) {
    const int D = cache.head_dim, group = heads / cache.kv_heads;
    std::vector<double> expected(static_cast<size_t>(cache.batch) * heads * D, 0.0);
    std::vector<double> logits(cache.context);
    for (int b = 0; b < cache.batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const int kv = h / group;
            const uint16_t* q_row = &q[(static_cast<size_t>(b) * heads + h) * D];
            double max_logit = -INFINITY;
            for (int t = 0; t < cache.context; ++t) {
                const size_t row = cache.row(b, t, kv);
                double dot = 0.0;
                for (int d = 0; d < D; ++d) dot += half_value(q_row[d]) * cache.key(row + d);
                logits[t] = dot * scale;
                max_logit = std::max(max_logit, logits[t]);
            }
            double sum = 0.0;
            for (int t = 0; t < cache.context; ++t) sum += (logits[t] = std::exp(logits[t] - max_logit));
            double* acc = &expected[(static_cast<size_t>(b) * heads + h) * D];
            for (int t = 0; t < cache.context; ++t) {
                const size_t row = cache.row(b, t, kv);
                for (int d = 0; d < D; ++d) acc[d] += logits[t] / sum * cache.value(row + d);
            }
        }
    }
    return expected;
}

// FP64 reference of paged prefill over `cache`: q [batch, heads, queries, head_dim] (FP16 bits),
// query m of a sequence at position context - queries + m (0 + m when the context is shorter),
// seeing key t when t <= its position (causal) or always; query head h reads KV head
// h / (heads / kv_heads). out [batch, heads, queries, head_dim] and lse [batch, heads, queries];
// pairs counts the visible (query, key) pairs of one (sequence, head), for the FLOPs.
struct PrefillReference {
    std::vector<double> out, lse;
    double pairs = 0.0;
};

inline PrefillReference prefill_reference(const std::vector<uint16_t>& q, const PagedCache& cache, int heads,
                                          int queries, bool causal, double softmax_scale) {
    const int D = cache.head_dim, context = cache.context;
    const int offset = context > queries ? context - queries : 0;
    auto visible = [&](int m, int t) { return !causal || t <= offset + m; };
    PrefillReference ref;
    ref.out.assign(static_cast<size_t>(cache.batch) * heads * queries * D, 0.0);
    ref.lse.assign(static_cast<size_t>(cache.batch) * heads * queries, 0.0);
    for (int m = 0; m < queries; ++m)
        for (int t = 0; t < context; ++t) ref.pairs += visible(m, t) ? 1.0 : 0.0;
    std::vector<double> keys(static_cast<size_t>(context) * D), values(static_cast<size_t>(context) * D);
    std::vector<double> logits(context), qf(D);
    for (int b = 0; b < cache.batch; ++b) {
        for (int h = 0; h < heads; ++h) {
            const int kv = h / (heads / cache.kv_heads);
            for (int t = 0; t < context; ++t) {
                const size_t row = cache.row(b, t, kv);
                for (int d = 0; d < D; ++d) {
                    keys[static_cast<size_t>(t) * D + d] = cache.key(row + d);
                    values[static_cast<size_t>(t) * D + d] = cache.value(row + d);
                }
            }
            for (int m = 0; m < queries; ++m) {
                const size_t row = (static_cast<size_t>(b) * heads + h) * queries + m;
                for (int d = 0; d < D; ++d) qf[d] = half_value(q[row * D + d]);
                double max_logit = -INFINITY;
                for (int t = 0; t < context; ++t) {
                    if (!visible(m, t)) continue;
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += qf[d] * keys[static_cast<size_t>(t) * D + d];
                    logits[t] = dot * softmax_scale;
                    max_logit = std::max(max_logit, logits[t]);
                }
                double sum = 0.0;
                for (int t = 0; t < context; ++t)
                    if (visible(m, t)) sum += (logits[t] = std::exp(logits[t] - max_logit));
                double* acc = &ref.out[row * D];
                for (int t = 0; t < context; ++t) {
                    if (!visible(m, t)) continue;
                    const double w = logits[t] / sum;
                    for (int d = 0; d < D; ++d) acc[d] += w * values[static_cast<size_t>(t) * D + d];
                }
                ref.lse[row] = max_logit + std::log(sum);
            }
        }
    }
    return ref;
}

// Runs what was enqueued and stops on any launch or execution error.
inline void finish(const char* what) {
    check_cuda(cudaGetLastError(), what);
    check_cuda(cudaDeviceSynchronize(), what);
}

// ---- report ---------------------------------------------------------------------------------

inline void report_work(double minimum_bytes, double flops) {
    std::printf("harness: minimum_bytes=%.0f flops=%.0f\n", minimum_bytes, flops);
}

// Compares `got` with `expected` elementwise: |got - expected| <= atol + rtol * |expected|, NaN
// never matching. Prints one check line; returns whether all matched.
inline bool compare(const char* name, const std::vector<double>& got, const std::vector<double>& expected,
                    double rtol, double atol) {
    double max_error = 0.0;
    size_t worst = 0, bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double error = std::fabs(got[i] - expected[i]);
        const bool ok = error <= atol + rtol * std::fabs(expected[i]);
        if (!ok) ++bad;
        if (!(error <= max_error)) {  // NaN errors count as the worst
            max_error = error;
            worst = i;
        }
    }
    std::printf("harness: check %s elements=%zu max_error=%.3g worst=%zu (got %.6g, expected %.6g) %s\n", name,
                got.size(), max_error, worst, got.empty() ? 0.0 : got[worst],
                expected.empty() ? 0.0 : expected[worst], bad ? "MISMATCH" : "ok");
    if (bad) std::printf("harness: %zu of %zu elements of %s outside tolerance\n", bad, got.size(), name);
    return bad == 0;
}

// Compares integer (or bit-pattern) vectors for equality. Prints one check line in the format of
// compare (the error is the largest absolute difference); returns whether all were equal.
template <class T>
bool compare_exact(const char* name, const std::vector<T>& got, const std::vector<T>& expected) {
    static_assert(std::is_integral<T>::value, "integers or bit patterns");
    size_t worst = 0, bad = 0;
    double max_error = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == expected[i]) continue;
        if (bad++ == 0) worst = i;  // the first difference
        max_error = std::max(max_error, std::fabs(static_cast<double>(got[i]) - static_cast<double>(expected[i])));
    }
    std::printf("harness: check %s elements=%zu max_error=%.3g worst=%zu (got %lld, expected %lld) %s\n", name,
                got.size(), max_error, worst, got.empty() ? 0LL : static_cast<long long>(got[worst]),
                expected.empty() ? 0LL : static_cast<long long>(expected[worst]), bad ? "MISMATCH" : "ok");
    if (bad) std::printf("harness: %zu of %zu elements of %s differ\n", bad, got.size(), name);
    return bad == 0;
}

// Prints a 64-bit FNV-1a digest of a result's bytes: two builds of a kernel whose runs print the
// same digests for every result wrote the same bits.
template <class T>
void report_digest(const char* name, const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable<T>::value, "plain values");
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    const size_t count = values.size() * sizeof(T);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    std::printf("harness: digest %s bytes=%zu fnv1a64=%016llx\n", name, count, static_cast<unsigned long long>(hash));
}

inline int conclude(bool all_match) {
    std::printf("harness: result %s\n", all_match ? "match" : "mismatch");
    std::fflush(stdout);
    return all_match ? 0 : 3;
}

inline std::vector<double> halves_as_double(const std::vector<uint16_t>& bits) {
    std::vector<double> out(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) out[i] = half_value(bits[i]);
    return out;
}

// The checks of a prefill's results against prefill_reference: out (FP16) and softmax_lse.
// Returns whether both matched.
inline bool compare_prefill(const std::vector<uint16_t>& out, const std::vector<float>& lse,
                            const PrefillReference& ref, double value_bound) {
    const bool out_ok = compare("out", halves_as_double(out), ref.out, 4e-3, 3e-3 * value_bound);
    const bool lse_ok = compare("softmax_lse", std::vector<double>(lse.begin(), lse.end()), ref.lse, 1e-5, 1e-3);
    return out_ok && lse_ok;
}

}  // namespace harness

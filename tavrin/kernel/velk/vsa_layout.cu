// The two kernels of the VSA tile layout and their launchers.
#include <gpu/cuda.h>

#include <cstring>

#include "vsa_layout.h"

namespace velk_vsa_layout {

constexpr int kThreads = 256;

// out[which, b, t, :] = input_which[b, rows[t], :] for sources in [0, tokens), else zeros; which
// is 0 for q, 1 for k, 2 (or more) for v. Every vector of out is written.
__global__ void __launch_bounds__(kThreads)
    tile_three(const uint4* q, const uint4* k, const uint4* v, const int* rows, uint4* out, long n, long tokens,
               long tiled_tokens, long row_vectors, long batch) {
    const long i = static_cast<long>(blockIdx.x) * kThreads + static_cast<long>(threadIdx.x);
    if (i >= n) return;
    const long column = i % row_vectors;
    const long slot = (i / row_vectors) % tiled_tokens;
    const long b = (i / (row_vectors * tiled_tokens)) % batch;
    const long which = i / (row_vectors * tiled_tokens * batch);
    const int source = rows[slot];
    if (source < 0 || source >= tokens) {
        out[i] = make_uint4(0u, 0u, 0u, 0u);
        return;
    }
    const uint4* input = which == 0 ? q : (which == 1 ? k : v);
    out[i] = input[(b * tokens + source) * row_vectors + column];
}

// result[b, s, :] = sparse[b, t, :] + compressed[b, t / 64, :] * gate[b, s, :] with t = rows[s],
// or zeros when t is outside [0, tiled_tokens). The product is rounded to FP16 before the sum
// (two roundings, no fused multiply-add).
__global__ void __launch_bounds__(kThreads)
    gate_untiling(const uint4* sparse, const uint4* compressed, const uint4* gate, const int* rows, uint4* out, long n,
                  long tokens, long tiled_tokens, long row_vectors) {
    const long i = static_cast<long>(blockIdx.x) * kThreads + static_cast<long>(threadIdx.x);
    if (i >= n) return;
    const long column = i % row_vectors;
    const long token = (i / row_vectors) % tokens;
    const long b = i / (row_vectors * tokens);
    const int slot = rows[token];
    if (slot < 0 || slot >= tiled_tokens) {
        out[i] = make_uint4(0u, 0u, 0u, 0u);
        return;
    }
    const uint4 a = sparse[(b * tiled_tokens + slot) * row_vectors + column];
    const uint4 m = compressed[(b * (tiled_tokens / 64) + slot / 64) * row_vectors + column];
    const uint4 g = gate[i];
    // The halves are copied out of the vectors rather than read through a __half2 pointer: a
    // compiler that assumes strict aliasing may otherwise read them before the vectors are loaded.
    __half2 a2[4], m2[4], g2[4], r2[4];
    std::memcpy(a2, &a, sizeof(a2));
    std::memcpy(m2, &m, sizeof(m2));
    std::memcpy(g2, &g, sizeof(g2));
#pragma unroll
    for (int pair = 0; pair < 4; ++pair) r2[pair] = __hadd2_rn(a2[pair], __hmul2_rn(m2[pair], g2[pair]));
    uint4 result;
    std::memcpy(&result, r2, sizeof(result));
    out[i] = result;
}

namespace {
dim3 grid_of(int64_t n) { return dim3(static_cast<unsigned>((n + kThreads - 1) / kThreads)); }
}  // namespace

void launch_tile_three(const void* q, const void* k, const void* v, const int32_t* rows, void* out, int64_t n,
                       int64_t tokens, int64_t tiled_tokens, int64_t row_vectors, int64_t batch, cudaStream_t stream) {
    gpu::launch<&tile_three>(grid_of(n), dim3(kThreads), 0, stream, static_cast<const uint4*>(q),
                             static_cast<const uint4*>(k), static_cast<const uint4*>(v), rows, static_cast<uint4*>(out),
                             long(n), long(tokens), long(tiled_tokens), long(row_vectors), long(batch));
}

void launch_gate_untiling(const void* sparse, const void* compressed, const void* gate, const int32_t* rows, void* out,
                          int64_t n, int64_t tokens, int64_t tiled_tokens, int64_t row_vectors, cudaStream_t stream) {
    gpu::launch<&gate_untiling>(grid_of(n), dim3(kThreads), 0, stream, static_cast<const uint4*>(sparse),
                                static_cast<const uint4*>(compressed), static_cast<const uint4*>(gate), rows,
                                static_cast<uint4*>(out), long(n), long(tokens), long(tiled_tokens), long(row_vectors));
}

}  // namespace velk_vsa_layout

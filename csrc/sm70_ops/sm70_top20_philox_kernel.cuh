// The top-20 sampling kernel: one warp picks one token out of 20 candidates as full-vocabulary
// sampling would (softmax, top-p cut, renormalisation, division by Exp(1) noise, arg-max), the
// noise of each candidate regenerated at its id from the Philox stream of PyTorch's element-wise
// random draw over the whole vocabulary (sm70_top20_philox_launch.h).
//
// Lane t < 20 holds candidate t. The lanes rank the valid candidates by logit (largest first, the
// smaller id first among equal logits) with 20 rounds of shuffles, write them to their slots, and
// fill the slots past the valid count with placeholders (-FLT_MAX, slot number); lane s then draws
// the noise of slot s, and lane 0 does the softmax, the cut and the pick in slot order, so that
// every sum runs in one fixed order.
#pragma once

#include <gpu/cuda.h>

#include <ATen/cuda/PhiloxCudaState.h>
#include <tuple>
// PyTorch's unpacking of its Philox state (the captured form reads seed and offset through pointers).
#include <ATen/cuda/detail/UnpackRaw.cuh>

#include <cfloat>
#include <cstdint>

#include "philox4x32_10.cuh"
#include "sm70_top20_philox_launch.h"

namespace calvor {

struct Top20SamplerTraits {
    static constexpr int kCandidates = kTop20Candidates;
    static constexpr int kThreads = 32;  // one warp
    static constexpr unsigned kFullMask = 0xffffffffu;
    static constexpr int kSharedBytes =
        kCandidates * static_cast<int>(sizeof(float) + sizeof(int64_t) + sizeof(float));
    static_assert(kCandidates <= kThreads, "one lane per candidate");
    static_assert(kSharedBytes == 320, "selected_values, selected_ids and selected_random");
};

// Exp(1) noise as PyTorch's exponential transformation makes it from a uniform u in (0, 1]:
// -log(u), with log(u) the fast approximation (lg2.approx times ln 2), and values of u within
// half an epsilon of 1 (whose logarithm could round to 0) replaced by that half epsilon.
__host__ __device__ __forceinline__ float exponential_noise(float u) {
    constexpr float kOneMinusHalfEpsilon = 0x1.fffffep-1f;  // 1 - 2^-24
    constexpr float kHalfEpsilon = 0x1p-24f;
    constexpr float kMinusLn2 = -0.693147182464599609375f;
    return u >= kOneMinusHalfEpsilon ? kHalfEpsilon : gpu::lg2_approx_nonftz(u) * kMinusLn2;
}

// Where token `token` is drawn in the virtual launch of `total_threads` threads: thread
// `virtual_thread` draws it as component `component` of its draw number `draw_index`.
struct VirtualDrawPosition {
    int64_t draw_index;
    int component;
    int64_t virtual_thread;
};

__host__ __device__ __forceinline__ VirtualDrawPosition virtual_draw_position(int64_t token, int64_t total_threads) {
    const int64_t stride = kDistributionValuesPerCall * total_threads;
    const int64_t draw_index = token / stride;
    const int64_t rest = token - draw_index * stride;
    const int64_t component = rest / total_threads;
    return {draw_index, static_cast<int>(component), rest - component * total_threads};
}

// The noise the virtual launch gives token `token` for the generator state (seed, offset).
__host__ __device__ __forceinline__ float exponential_noise_at(uint64_t seed, uint64_t offset, int64_t token,
                                                               int64_t total_threads) {
    const VirtualDrawPosition at = virtual_draw_position(token, total_threads);
    PhiloxStream stream = philox_stream(seed, static_cast<uint64_t>(at.virtual_thread), offset);
    skip_draws(stream, static_cast<uint64_t>(at.draw_index));
    return exponential_noise(uniform_from_word(draw_word(stream, at.component)));
}

}  // namespace calvor

namespace {

template <bool EmitMetadata, bool ChunkedIndices>
__global__ void __launch_bounds__(32)
sm70_sample_sorted_top20_philox_kernel(int64_t* sampled_token_out, int64_t* sparse_ids_out, float* sparse_probs_out,
                                       const float* top_values, const int64_t* top_indices,
                                       const int64_t* local_indices, const int64_t* global_positions,
                                       int64_t local_candidate_count, int chunk_size, int64_t vocab_size,
                                       int64_t total_threads, float top_p, at::PhiloxCudaState philox_args) {
    using Traits = calvor::Top20SamplerTraits;
    constexpr int kCandidates = Traits::kCandidates;
    constexpr unsigned kFullMask = Traits::kFullMask;
    static_assert(!(EmitMetadata && ChunkedIndices), "the chunked operator writes the token only");

    GPU_SHARED(selected_values, float[kCandidates]);
    GPU_SHARED(selected_ids, int64_t[kCandidates]);
    GPU_SHARED(selected_random, float[kCandidates]);

    const int lane = static_cast<int>(threadIdx.x);

    // 1. The candidate of this lane. A chunked position names row position / 20 of local_indices,
    // whose chunk starts at that row times chunk_size.
    int64_t id = -1;
    if (lane < kCandidates) {
        if constexpr (ChunkedIndices) {
            const int64_t position = global_positions[lane];
            if (position >= 0 && position < local_candidate_count) {
                const int64_t local = local_indices[position];
                if (local >= 0 && local < chunk_size) id = local + position / kCandidates * chunk_size;
            }
        } else {
            id = top_indices[lane];
        }
    }
    bool valid = lane < kCandidates && id >= 0 && id < vocab_size;
    // Valid ids are below vocab_size < 2^31: the low 32 bits are the id.
    int candidate = valid ? static_cast<int>(id) : -1;
    float logit = lane < kCandidates ? top_values[lane] : -FLT_MAX;
    if (!(fabsf(logit) <= FLT_MAX)) logit = -FLT_MAX;  // NaN and infinities rank lowest

    // 2. Ranking. Every lane first gathers all 20 candidates (the shuffles issue back to back). A
    // later copy of a candidate (same id, same logit) would rank equal to the first and leave a
    // slot below the count unwritten: it is dropped before the ranks are counted.
    int other[kCandidates];
    float other_logit[kCandidates];
#pragma unroll
    for (int j = 0; j < kCandidates; ++j) {
        other[j] = __shfl_sync(kFullMask, candidate, j);
        other_logit[j] = __shfl_sync(kFullMask, logit, j);
    }
    bool repeated = false;
#pragma unroll
    for (int j = 0; j < kCandidates; ++j) {
        repeated = repeated || (j < lane && other[j] == candidate && other_logit[j] == logit);
    }
    valid = valid && !repeated;
    const unsigned valid_lanes = __ballot_sync(kFullMask, valid);
    const int count = __popc(valid_lanes);
    int rank = 0;
#pragma unroll
    for (int j = 0; j < kCandidates; ++j) {
        const bool above = logit < other_logit[j] || (logit == other_logit[j] && other[j] < candidate);
        rank += ((valid_lanes >> j) & 1u) && above ? 1 : 0;
    }

    // 3. Slots: the valid candidates in rank order, then placeholders.
    if (valid) {
        selected_values[rank] = logit;
        selected_ids[rank] = candidate;
    }
    if (lane >= count && lane < kCandidates) {
        selected_values[lane] = -FLT_MAX;
        selected_ids[lane] = lane;
    }
    __syncwarp(kFullMask);

    // 4. The noise of each slot's token.
    if (lane < kCandidates) {
        const auto [seed, offset] = at::cuda::philox::unpack(philox_args);
        selected_random[lane] = calvor::exponential_noise_at(seed, offset, selected_ids[lane], total_threads);
    }
    __syncwarp(kFullMask);
    if (lane != 0) return;

    // 5. Softmax, top-p cut, renormalisation and the pick, in slot order. Each step runs over all
    // 20 slots before the next starts (the shared loads too), so that its 20 independent operations
    // issue back to back instead of each waiting for the one before.
    constexpr float kLog2e = 1.44269502162933349609375f;
    float prob[kCandidates];
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) prob[i] = selected_values[i];  // the logits, for now
    const float max_logit = prob[0];
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) prob[i] = gpu::ex2_approx_nonftz((prob[i] - max_logit) * kLog2e);
    float sum = 0.0f;
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) sum += prob[i];
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) prob[i] = prob[i] / sum;
    // Slot i is kept while the probabilities of all slots before it, kept or not, sum below top_p.
    float before = 0.0f;
    float kept_sum = 0.0f;
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) {
        const float p = prob[i];
        prob[i] = i == 0 || before < top_p ? p : 0.0f;
        before += p;
        kept_sum += prob[i];
    }
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) prob[i] = prob[i] / kept_sum;
    if constexpr (EmitMetadata) {
#pragma unroll
        for (int i = 0; i < kCandidates; ++i) {
            sparse_probs_out[i] = prob[i];
            sparse_ids_out[i] = selected_ids[i];
        }
    }
    float ratio[kCandidates];
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) ratio[i] = selected_random[i];  // the noise, for now
#pragma unroll
    for (int i = 0; i < kCandidates; ++i) ratio[i] = prob[i] / ratio[i];
    float best = fmaxf(ratio[0], -FLT_MAX);  // a NaN ratio counts as the lowest
    int best_slot = 0;
#pragma unroll
    for (int i = 1; i < kCandidates; ++i) {
        if (ratio[i] > best) {  // strictly: on a tie the earlier slot stays
            best = ratio[i];
            best_slot = i;
        }
    }
    const int64_t choice = selected_ids[best_slot];
    sampled_token_out[0] = choice;
}

}  // namespace

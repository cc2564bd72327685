// TurboQuant split-K decode, partition kernel: one block of 256 threads attends the rotated FP32
// query of (sequence, query head) to one partition of the sequence's tokens, reading keys and
// values straight from TurboQuant codes in the paged cache, and leaves the partition's normalised
// partial output, maximum logit and exponential sum in the SplitKWorkspace. The reduce kernel
// (flash_decode_turboquant_reduce.cuh) merges the partitions.
//
// A partition is not a fixed token range: with P workspace partitions a sequence of L tokens is
// cut into chunks of ceil(L / P) tokens, so every partition that holds tokens holds about as many
// as the others. PARTITION_SIZE is only the capacity of the shared token arrays.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "flash_decode_paged_common.cuh"
#include "flash_decode_turboquant_launch.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

// Added to a codebook vector's sum of squares before its reciprocal square root, so that a key
// whose codes all select zero entries scores 0 instead of dividing by zero.
constexpr float kCodebookNormEpsilon = 1e-16f;

// Blocks per SM the partition kernel is built for: half of a V100's threads stay resident.
constexpr int kTurboQuantPartitionMinBlocks = 4;

// ---- slot format ------------------------------------------------------------------------------

// Byte offsets of the fields of one TurboQuantKvSlot (one token of one KV head). Every field is
// read a byte at a time, so neither the slot start nor any field needs alignment.
template <int HEAD_DIM, int MSE_BITS, int VALUE_BITS>
struct TurboQuantSlotLayout {
    static constexpr int kKeyCodes = 0;
    static constexpr int kKeyNorm = HEAD_DIM * MSE_BITS / 8;  // FP16, little-endian
    static constexpr int kValueCodes = kKeyNorm + 2;
    static constexpr int kValueScale = kValueCodes + HEAD_DIM * VALUE_BITS / 8;  // FP16
    static constexpr int kValueOffset = kValueScale + 2;                        // FP16
    static constexpr int kBytes = kValueOffset + 2;

    static_assert(HEAD_DIM * MSE_BITS % 8 == 0 && HEAD_DIM * VALUE_BITS % 8 == 0,
                  "code fields end on a byte boundary");
    static_assert(kBytes == turboquant_slot_bytes(HEAD_DIM, MSE_BITS, VALUE_BITS),
                  "the entry checks the slot size the kernels read");
};

// A field of W-bit codes packed least significant bit first: code i occupies field bits i*W to
// i*W + W - 1, bit k being bit k % 8 of byte k / 8. A code is read from the byte holding its
// first bit and the byte after it, which always lies inside the slot (at worst it is the first
// byte of the FP16 field behind the codes). Codes of width 4 never cross a byte, so their second
// byte is never read.
template <int W>
struct PackedCodes {
    static_assert(W == 3 || W == 4, "3- and 4-bit codes");
    static constexpr uint32_t kMask = (1u << W) - 1;
    static constexpr bool kMayStraddle = 8 % W != 0;
    // Codes i and i + 32 lie 4 * W bytes apart and start at the same bit of their byte.
    static constexpr int kBytesPer32Codes = 4 * W;

    __host__ __device__ static constexpr int byte_of(int i) { return i * W / 8; }
    __host__ __device__ static constexpr int shift_of(int i) { return i * W % 8; }

    __device__ static __forceinline__ uint32_t extract(uint32_t first_byte, uint32_t next_byte, int shift) {
        return ((first_byte | next_byte << 8) >> shift) & kMask;
    }
};

__device__ __forceinline__ float fp16_from_bytes(uint32_t low_byte, uint32_t high_byte) {
    return half_bits_to_float(static_cast<unsigned short>(low_byte | high_byte << 8));
}

// ---- traits and shared memory -----------------------------------------------------------------

template <int HEAD_DIM, int PARTITION_SIZE, int MSE_BITS, int VALUE_BITS, bool RENORMALIZE_KEYS>
struct TurboQuantPartitionTraits {
    static constexpr int kThreads = kDecodeThreads;
    static constexpr int kWarps = kDecodeWarps;
    static constexpr int kHeadDim = HEAD_DIM;
    static constexpr int kPartitionSize = PARTITION_SIZE;
    using Slot = TurboQuantSlotLayout<HEAD_DIM, MSE_BITS, VALUE_BITS>;
    using KeyCodes = PackedCodes<MSE_BITS>;
    using ValueCodes = PackedCodes<VALUE_BITS>;

    // Score phase: lane l of a warp owns the components l, l + 32, ... of a key.
    static constexpr int kComponentsPerLane = (HEAD_DIM + 31) / 32;
    // Byte loads of one key per lane: its code bytes and the key norm's two.
    static constexpr int kKeyLoadsPerLane = kComponentsPerLane * (KeyCodes::kMayStraddle ? 2 : 1) + 2;
    // Keys a warp fetches before using any: about a dozen loads per lane, at least one key (the
    // next batch is always fetched while the current one is used).
    static constexpr int kKeysInFlight =
        12 / kKeyLoadsPerLane < 1 ? 1 : (12 / kKeyLoadsPerLane > 4 ? 4 : 12 / kKeyLoadsPerLane);
    // Output phase: tokens whose value bytes a thread fetches ahead of their use.
    static constexpr int kValuesInFlight = 4;

    // Reduction slots, query row, and per token: score, physical block, position in the block.
    static constexpr int kSharedBytes = 80 + 4 * HEAD_DIM + 12 * PARTITION_SIZE;

    static_assert(HEAD_DIM % 16 == 0 && HEAD_DIM <= kThreads, "one output component per thread");
    static_assert(PARTITION_SIZE % kThreads == 0, "tokens are staged in whole block strides");
    static_assert(sizeof(BlockReduceSlots) == 80, "reduction slots");
};

// Static shared memory of one block, in the order of its areas; the launch relies on its size
// (no dynamic shared memory, no attribute change).
template <int HEAD_DIM, int PARTITION_SIZE>
struct TurboQuantPartitionShared {
    BlockReduceSlots reduce;
    float q_row[HEAD_DIM];
    float scores[PARTITION_SIZE];        // scaled logits, then their exponentials
    int physical_block[PARTITION_SIZE];  // kInvalidPhysicalBlock for a block outside the cache
    int position[PARTITION_SIZE];        // position of the token inside its block
};

// Tokens one sequence may use: those its block-table row addresses, and no more than the P
// partitions hold, so that ceil(length / P) never exceeds PARTITION_SIZE. Saturates at INT32_MAX.
__host__ __device__ __forceinline__ int turboquant_token_capacity(int block_size, int max_num_blocks,
                                                                  int num_partitions, int partition_size) {
    const int table_capacity = paged_kv_capacity(block_size, max_num_blocks);
    if (num_partitions < 1) return 0;
    const int64_t partition_capacity = static_cast<int64_t>(num_partitions) * partition_size;
    return partition_capacity < table_capacity ? static_cast<int>(partition_capacity) : table_capacity;
}

// ---- score phase ------------------------------------------------------------------------------

// The bytes one lane reads of one key: the first (and, for 3-bit codes, second) byte of each of
// its components' codes, and the key norm. Loads only: decoding waits until the bytes are used.
template <class Traits>
struct KeySlotBytes {
    static constexpr int K = Traits::kComponentsPerLane;
    static constexpr bool kTwoBytes = Traits::KeyCodes::kMayStraddle;
    static constexpr int kStep = Traits::KeyCodes::kBytesPer32Codes;

    uint32_t first[K];
    uint32_t next[K];
    uint32_t norm_low;
    uint32_t norm_high;

    // `lane_codes` is the lane's first code byte in the slot.
    __device__ __forceinline__ void load(const unsigned char* slot, const unsigned char* lane_codes, int lane) {
#pragma unroll
        for (int k = 0; k < K; ++k) {
            first[k] = 0;
            next[k] = 0;
            if (lane + 32 * k < Traits::kHeadDim) {
                first[k] = lane_codes[kStep * k];
                if constexpr (kTwoBytes) next[k] = lane_codes[kStep * k + 1];
            }
        }
        norm_low = slot[Traits::Slot::kKeyNorm];
        norm_high = slot[Traits::Slot::kKeyNorm + 1];
    }

    // The lane's share of q . c and of c . c (c the codebook vector the codes select): fused
    // multiply-adds over the lane's components in increasing order, from 0.
    __device__ __forceinline__ void dot(const float (&q)[K], const float* __restrict__ centroids, int lane,
                                        int shift, float& qc, float& cc) const {
        qc = 0.0f;
        cc = 0.0f;
#pragma unroll
        for (int k = 0; k < K; ++k) {
            if (lane + 32 * k >= Traits::kHeadDim) continue;
            const float c = __ldg(centroids + Traits::KeyCodes::extract(first[k], next[k], shift));
            qc = fmaf(q[k], c, qc);
            cc = fmaf(c, c, cc);
        }
    }
};

// ---- output phase -----------------------------------------------------------------------------

// The bytes one thread reads of one token's value: its component's code and the FP16 scale and
// offset of the slot.
template <class Traits>
struct ValueSlotBytes {
    uint32_t first;
    uint32_t next;
    uint32_t scale_low, scale_high;
    uint32_t offset_low, offset_high;

    __device__ __forceinline__ void load(const unsigned char* slot, int code_byte) {
        first = slot[code_byte];
        next = Traits::ValueCodes::kMayStraddle ? slot[code_byte + 1] : 0u;
        scale_low = slot[Traits::Slot::kValueScale];
        scale_high = slot[Traits::Slot::kValueScale + 1];
        offset_low = slot[Traits::Slot::kValueOffset];
        offset_high = slot[Traits::Slot::kValueOffset + 1];
    }

    // code * scale + offset as one fused multiply-add of the exactly widened fields.
    __device__ __forceinline__ float value(int shift) const {
        const float code = static_cast<float>(Traits::ValueCodes::extract(first, next, shift));
        return fmaf(code, fp16_from_bytes(scale_low, scale_high), fp16_from_bytes(offset_low, offset_high));
    }
};

// ---- kernel -----------------------------------------------------------------------------------

// The first 25 parameters are the family's fixed list. num_blocks (kv_cache.size(0)) bounds the
// block ids the kernel dereferences; token_capacity (turboquant_token_capacity of the launch)
// bounds the sequence lengths. The reduce kernel receives the same capacity.
template <int HEAD_DIM, int PARTITION_SIZE, int MSE_BITS, int VALUE_BITS, bool RENORMALIZE_KEYS>
__global__ void __launch_bounds__(kDecodeThreads, kTurboQuantPartitionMinBlocks)
    flash_attention_turboquant_decode_partition_kernel(
        const float* __restrict__ q_rot, const uint8_t* __restrict__ kv_cache, float* __restrict__ tmp_out,
        float* __restrict__ max_logits, float* __restrict__ exp_sums, const int* __restrict__ block_table,
        const int* __restrict__ seq_lens, const float* __restrict__ centroids, int num_seqs,
        int max_num_blocks, int num_partitions, int num_heads, int num_kv_heads, int block_size,
        int64_t q_stride_seq, int64_t q_stride_head, int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head,
        int64_t tmp_out_stride_partition, int64_t max_logits_stride_seq, int64_t max_logits_stride_head,
        int64_t kv_stride_block, int64_t kv_stride_slot, int64_t kv_stride_head, float scale, int num_blocks,
        int token_capacity) {
    using Traits = TurboQuantPartitionTraits<HEAD_DIM, PARTITION_SIZE, MSE_BITS, VALUE_BITS, RENORMALIZE_KEYS>;
    using Shared = TurboQuantPartitionShared<HEAD_DIM, PARTITION_SIZE>;
    using Keys = KeySlotBytes<Traits>;
    using Values = ValueSlotBytes<Traits>;
    constexpr int kComponents = Traits::kComponentsPerLane;
    constexpr int kKeys = Traits::kKeysInFlight;
    constexpr int kKeyBatch = kDecodeWarps * kKeys;
    static_assert(sizeof(Shared) == Traits::kSharedBytes, "shared layout differs from its size");

    GPU_SHARED(smem, Shared);

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int partition = blockIdx.z;
    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;
    if (seq >= num_seqs || head >= num_heads || partition >= num_partitions) return;

    // Chunks of ceil(length / P) tokens; a partition that starts past the end holds nothing and
    // writes nothing. 64-bit, as a length near INT32_MAX plus P would overflow 32 bits.
    const int seq_len = clamped_seq_len(seq_lens[seq], token_capacity);
    if (seq_len < 1) return;
    const int64_t chunk = (static_cast<int64_t>(seq_len) + num_partitions - 1) / num_partitions;
    const int64_t partition_begin_wide = partition * chunk;
    if (partition_begin_wide >= seq_len) return;
    const int partition_begin = static_cast<int>(partition_begin_wide);
    const int num_tokens = static_cast<int>(chunk < seq_len - partition_begin_wide ? chunk
                                                                                   : seq_len - partition_begin_wide);
    const int kv_head = head / (num_heads / num_kv_heads);

    // Staging: the query row, and each token's block and position, so that the loops below do no
    // division and no block-table read.
    const float* const q_row =
        q_rot + static_cast<int64_t>(seq) * q_stride_seq + static_cast<int64_t>(head) * q_stride_head;
    for (int d = tid; d < HEAD_DIM; d += kDecodeThreads) smem.q_row[d] = q_row[d];
    for (int t = tid; t < num_tokens; t += kDecodeThreads) {
        const int token = partition_begin + t;
        const int logical_block = token / block_size;
        smem.physical_block[t] = physical_block_of(block_table, seq, max_num_blocks, logical_block, num_blocks);
        smem.position[t] = token - logical_block * block_size;
    }
    __syncthreads();

    const PagedHeadRows slots =
        paged_head_rows(kv_cache, PagedCacheStrides{kv_stride_block, kv_stride_slot, kv_stride_head}, kv_head, 1, 0);
    auto slot_of = [&](int t) {
        const int block = smem.physical_block[t];
        // A masked token still gets an address inside the cache (block 0), never dereferenced
        // for its value, so that loads need not wait behind a branch.
        return slots.row(block != kInvalidPhysicalBlock ? block : 0, smem.position[t]);
    };
    auto in_cache = [&](int t) { return smem.physical_block[t] != kInvalidPhysicalBlock; };

    // Scores: warp w takes tokens w, w + 8, ...; the lanes of the warp share one key's components.
    // The warp fetches the keys of its next batch before it decodes the current one.
    float q[kComponents];
#pragma unroll
    for (int k = 0; k < kComponents; ++k) q[k] = lane + 32 * k < HEAD_DIM ? smem.q_row[lane + 32 * k] : 0.0f;
    const int key_shift = Traits::KeyCodes::shift_of(lane);
    const int key_byte = Traits::Slot::kKeyCodes + Traits::KeyCodes::byte_of(lane);
    float warp_running_max = kInitialMaxLogit;
    if (num_blocks > 0) {
        auto fetch = [&](int first, Keys (&keys)[kKeys]) {
#pragma unroll
            for (int r = 0; r < kKeys; ++r) {
                const int t = first + r * kDecodeWarps;
                const unsigned char* slot = slot_of(t < num_tokens ? t : first);
                keys[r].load(slot, slot + key_byte, lane);
            }
        };
        Keys next[kKeys];
        if (warp < num_tokens) fetch(warp, next);
        for (int first = warp; first < num_tokens; first += kKeyBatch) {
            Keys keys[kKeys];
#pragma unroll
            for (int r = 0; r < kKeys; ++r) keys[r] = next[r];
            if (first + kKeyBatch < num_tokens) fetch(first + kKeyBatch, next);
            float qc[kKeys];
            float cc[kKeys];
#pragma unroll
            for (int r = 0; r < kKeys; ++r) keys[r].dot(q, centroids, lane, key_shift, qc[r], cc[r]);
            // Shift-down sums over the warp, each in the fixed order 16 .. 1; lane 0 ends with the totals.
#pragma unroll
            for (int offset = 16; offset > 0; offset >>= 1) {
#pragma unroll
                for (int r = 0; r < kKeys; ++r) {
                    qc[r] += __shfl_down_sync(kFullWarpMask, qc[r], offset);
                    if constexpr (RENORMALIZE_KEYS) cc[r] += __shfl_down_sync(kFullWarpMask, cc[r], offset);
                }
            }
#pragma unroll
            for (int r = 0; r < kKeys; ++r) {
                const int t = first + r * kDecodeWarps;
                if (t >= num_tokens) continue;
                // The factors in a fixed order: reciprocal codebook norm, key norm, softmax scale.
                float a = qc[r];
                if constexpr (RENORMALIZE_KEYS) a *= gpu::rsqrt_approx(cc[r] + kCodebookNormEpsilon);
                a *= fp16_from_bytes(keys[r].norm_low, keys[r].norm_high);
                const float logit = a * scale;
                const bool visible = in_cache(t);
                if (lane == 0) smem.scores[t] = visible ? logit : kMaskedLogit;
                warp_running_max = visible && lane == 0 ? fmaxf(warp_running_max, logit) : warp_running_max;
            }
        }
    } else {
        // No block in the cache: every token is masked.
        for (int t = warp; t < num_tokens; t += kDecodeWarps)
            if (lane == 0) smem.scores[t] = kMaskedLogit;
    }
    const float max_logit = block_reduce_max(warp_running_max, smem.reduce);

    // Exponentials relative to the partition maximum, in place; a masked token weighs exactly 0.
    float thread_sum = 0.0f;
    for (int t = tid; t < num_tokens; t += kDecodeThreads) {
        const float weight = in_cache(t) ? gpu::ex2_approx((smem.scores[t] - max_logit) * kLog2e) : 0.0f;
        smem.scores[t] = weight;
        thread_sum += weight;
    }
    // The barriers inside also publish the weights to every thread.
    const float exp_sum = block_reduce_sum(thread_sum, smem.reduce);
    const float inv_sum = exp_sum > 0.0f ? gpu::rcp_approx(exp_sum) : 0.0f;

    // Output: thread d accumulates component d over the tokens in increasing order, one chain of
    // fused multiply-adds; the value bytes of the next tokens are fetched before they are used.
    float* const partial_out = tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
                               static_cast<int64_t>(head) * tmp_out_stride_head +
                               static_cast<int64_t>(partition) * tmp_out_stride_partition;
    for (int d = tid; d < HEAD_DIM; d += kDecodeThreads) {
        const int value_shift = Traits::ValueCodes::shift_of(d);
        const int value_byte = Traits::Slot::kValueCodes + Traits::ValueCodes::byte_of(d);
        float acc = 0.0f;
        if (num_blocks > 0) {
            constexpr int kAhead = Traits::kValuesInFlight;
            auto accumulate = [&](int t, const Values& value) {
                const float sum = fmaf(value.value(value_shift), smem.scores[t], acc);
                acc = in_cache(t) ? sum : acc;
            };
            Values next[kAhead];
            if (num_tokens >= kAhead) {
#pragma unroll
                for (int u = 0; u < kAhead; ++u) next[u].load(slot_of(u), value_byte);
            }
            int t = 0;
            for (; t + kAhead <= num_tokens; t += kAhead) {
                Values current[kAhead];
#pragma unroll
                for (int u = 0; u < kAhead; ++u) current[u] = next[u];
                if (t + 2 * kAhead <= num_tokens) {
#pragma unroll
                    for (int u = 0; u < kAhead; ++u) next[u].load(slot_of(t + kAhead + u), value_byte);
                }
#pragma unroll
                for (int u = 0; u < kAhead; ++u) accumulate(t + u, current[u]);
            }
            for (; t < num_tokens; ++t) {
                Values value;
                value.load(slot_of(t), value_byte);
                accumulate(t, value);
            }
        }
        partial_out[d] = acc * inv_sum;
    }

    if (tid == 0) {
        const int64_t stat_index = static_cast<int64_t>(seq) * max_logits_stride_seq +
                                   static_cast<int64_t>(head) * max_logits_stride_head + partition;
        max_logits[stat_index] = max_logit;
        exp_sums[stat_index] = exp_sum;
    }
}

}  // namespace tavrin

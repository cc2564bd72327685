// Split-K decode partition kernel: one block of 256 threads attends the single query token of
// (sequence, query head) to one partition of the sequence's cached tokens and leaves the partial
// softmax result in the SplitKWorkspace (normalised partial output, maximum logit, exponential
// sum). The reduce kernel merges the partitions.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "flash_decode_paged_common.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

// Blocks per SM the partition kernel is built for: at least half of a V100's threads stay
// resident (the registers of the values in flight must fit 64 per thread).
constexpr int kDecodePartitionMinBlocks = 4;

template <int HEAD_DIM, int PARTITION_SIZE>
struct DecodePartitionTraits {
    static constexpr int kThreads = kDecodeThreads;
    static constexpr int kWarps = kDecodeWarps;
    static constexpr int kHeadDim = HEAD_DIM;
    static constexpr int kPartitionSize = PARTITION_SIZE;
    // q row (FP16) + reduction slots + per token: logit, physical block, slot.
    static constexpr int kSharedBytes = 2 * HEAD_DIM + 80 + 12 * PARTITION_SIZE;

    static_assert(HEAD_DIM % 16 == 0, "key rows are read in whole element pairs");
    static_assert(HEAD_DIM <= kThreads, "one output element per thread");
    static_assert(PARTITION_SIZE % kThreads == 0, "tokens are staged in whole block strides");
};

// Static shared memory of one block; its size is checked against the traits' figure, which the
// launch relies on (no dynamic shared memory, no attribute change).
template <int HEAD_DIM, int PARTITION_SIZE>
struct DecodePartitionShared {
    BlockReduceSlots reduce;
    unsigned short q_bits[HEAD_DIM];    // query row as binary16 bit patterns
    float logits[PARTITION_SIZE];       // scaled logits, then their exponentials
    int physical_block[PARTITION_SIZE]; // kInvalidPhysicalBlock for a block id outside the cache;
    int slot[PARTITION_SIZE];           // both then hold the value row (store_value_row)
};

// After the logits the two per-token arrays hold each token's value row instead, as a byte
// offset from the KV head's first row, so that the output loop works out a token's address once
// per token rather than once per token and thread: the low word in `low` (physical_block), the
// high word in `high` (slot), whose bit 31 marks a token outside the cache. Such a token reads
// offset 0 (block 0's first row) and its product is not added.
constexpr uint32_t kValueRowOutsideCache = 0x80000000u;

__device__ __forceinline__ void store_value_row(int* low, int* high, int i, int block, int slot,
                                                const PagedHeadRows& rows) {
    const bool in_cache = block != kInvalidPhysicalBlock;
    const uint64_t offset = in_cache ? static_cast<uint64_t>(static_cast<uint32_t>(block)) * rows.block_bytes +
                                           static_cast<uint64_t>(static_cast<uint32_t>(slot)) * rows.slot_bytes
                                     : 0;
    low[i] = static_cast<int>(static_cast<uint32_t>(offset));
    high[i] = static_cast<int>(static_cast<uint32_t>(offset >> 32) | (in_cache ? 0u : kValueRowOutsideCache));
}

// The output elements first .. first + E - 1 of a partition: the weighted sum of the tokens'
// values, each element adding its tokens in increasing order, times inv_sum, into partial_out.
//
// Software-pipelined: the values of the next kValuesInFlight tokens are fetched before the
// current ones are used, every one of them (a token outside the cache reads block 0 and its
// product is not added), so no load waits behind a branch or behind an earlier use.
template <int KV_DTYPE, int E, typename TmpT>
__device__ __forceinline__ void partition_value_sums(const int* row_low, const int* row_high, const float* weight,
                                                     int num_tokens, int num_blocks, const void* v_cache,
                                                     const PagedCacheStrides& strides, int kv_head, int first,
                                                     float inv_sum, TmpT* partial_out) {
    using Vector = ValueVector<KV_DTYPE, E>;
    float acc[E];
    for (int j = 0; j < E; ++j) acc[j] = 0.0f;
    if (num_blocks > 0) {
        constexpr size_t kElementBytes = sizeof(typename Vector::Storage);
        const PagedHeadRows values = paged_head_rows(v_cache, strides, kv_head, kElementBytes, first * kElementBytes);
        auto load_value = [&](int i) {
            const uint64_t high = static_cast<uint32_t>(row_high[i]) & ~kValueRowOutsideCache;
            return Vector::load(values.base + (high << 32 | static_cast<uint32_t>(row_low[i])));
        };
        auto accumulate = [&](int i, const Vector& value) {
            const bool in_cache = (static_cast<uint32_t>(row_high[i]) & kValueRowOutsideCache) == 0;
            // E4M3 elements come without their 2^8, which the weight takes (an exact product).
            const float w = KV_DTYPE == kKvCacheDtypeFp8E4m3 ? weight[i] * 256.0f : weight[i];
#pragma unroll
            for (int j = 0; j < E; ++j) {
                const float sum = fmaf(w, value.element(j), acc[j]);
                acc[j] = in_cache ? sum : acc[j];
            }
        };
        // Only HEAD_DIM / E threads walk the values, so the loads on their way per block are
        // kValuesInFlight rows: 16 rows (4 KB of FP16 per block, 16 KB per SM at four blocks)
        // cover the memory latency at L2's rate, and still fit the 64 registers that four
        // resident blocks leave a thread.
        constexpr int kValuesInFlight = 16;
        Vector next[kValuesInFlight];
        if (num_tokens >= kValuesInFlight) {
#pragma unroll
            for (int u = 0; u < kValuesInFlight; ++u) next[u] = load_value(u);
        }
        int i = 0;
        for (; i + kValuesInFlight <= num_tokens; i += kValuesInFlight) {
            // Each value is replaced by the one kValuesInFlight tokens ahead as soon as it is taken,
            // so only one more value than those in flight is ever held.
            const bool fetch_ahead = i + 2 * kValuesInFlight <= num_tokens;
#pragma unroll
            for (int u = 0; u < kValuesInFlight; ++u) {
                const Vector current = next[u];
                if (fetch_ahead) next[u] = load_value(i + kValuesInFlight + u);
                accumulate(i + u, current);
            }
        }
        for (; i < num_tokens; ++i) accumulate(i, load_value(i));
    }
#pragma unroll
    for (int j = 0; j < E; ++j) store_element(partial_out + first + j, acc[j] * inv_sum);
}

// Parameters after the first 38 of the family's fixed list: num_blocks, the smaller block count of
// the two caches, against which every block-table entry is checked before use.
//
// active_num_partitions and window_right are accepted and never read: neither can change a
// written value (the grid depth already bounds the partitions, and in decode the query is the
// last position, so nothing lies to its right). route_param1/2 are likewise unused.
//
// SCALAR_FAST names the TP2 E4M3 scalar-fast instance, which the launcher counts; every E4M3
// instance now fetches its values ahead and decodes them the same branch-free way, so its code is
// that of the plain E4M3 instance.
template <int HEAD_DIM, int PARTITION_SIZE, int KV_DTYPE, int ROUTE, bool ANCHORED, typename TmpT,
          bool SCALAR_FAST>
__global__ void __launch_bounds__(kDecodeThreads, kDecodePartitionMinBlocks) flash_attention_decode_partition_kernel(
    const __half* __restrict__ q, const void* __restrict__ k_cache,
    const void* __restrict__ v_cache, TmpT* __restrict__ tmp_out, float* __restrict__ max_logits,
    float* __restrict__ exp_sums, const int* __restrict__ block_table,
    const int* __restrict__ seq_lens, const int* __restrict__ active_num_partitions, int num_seqs,
    int max_blocks_per_seq, int launch_num_partitions, int num_heads, int num_kv_heads,
    int block_size, int64_t q_stride_seq, int64_t q_stride_head, int64_t tmp_out_stride_seq,
    int64_t tmp_out_stride_head, int64_t tmp_out_stride_partition, int64_t max_logits_stride_seq,
    int64_t max_logits_stride_head, int64_t k_stride_block, int64_t k_stride_slot,
    int64_t k_stride_head, int64_t v_stride_block, int64_t v_stride_slot, int64_t v_stride_head,
    float softmax_scale, float k_scale, float v_scale, int window_left, int window_right,
    int route_param0, int route_param1, int route_param2, const int* __restrict__ anchor_lens,
    int anchored_window, int num_blocks) {
    using Traits = DecodePartitionTraits<HEAD_DIM, PARTITION_SIZE>;
    using Shared = DecodePartitionShared<HEAD_DIM, PARTITION_SIZE>;
    using ValueElement = KvCacheElement<KV_DTYPE>;
    static_assert(sizeof(Shared) == Traits::kSharedBytes, "shared layout differs from its size");
    static_assert(KV_DTYPE >= kKvCacheDtypeFp16 && KV_DTYPE <= kKvCacheDtypeFp8E5m2, "unknown cache code");
    static_assert(ROUTE == 0 || ROUTE == -1, "routes are 0 (all sequences) and -1 (short ones)");
    static_assert(!ANCHORED || KV_DTYPE == kKvCacheDtypeFp16, "the anchored window is FP16-only");
    static_assert(std::is_same<TmpT, __half>::value ||
                      (std::is_same<TmpT, float>::value && KV_DTYPE == kKvCacheDtypeFp8E4m3),
                  "FP32 partials exist only for E4M3 caches");
    static_assert(!SCALAR_FAST || KV_DTYPE == kKvCacheDtypeFp8E4m3, "scalar-fast decodes E4M3 only");
    (void)active_num_partitions;
    (void)window_right;
    (void)route_param1;
    (void)route_param2;

    GPU_SHARED(smem, Shared);

    const int seq = blockIdx.x;
    const int head = blockIdx.y;
    const int partition = blockIdx.z;
    const int tid = threadIdx.x;
    const int lane = tid & 31;

    if (head >= num_heads || seq >= num_seqs || partition >= launch_num_partitions) return;
    const int raw_seq_len = seq_lens[seq];
    // The short-sequence route decides on the length as stored, like the kernels that serve the
    // other sequences of the same batch, so every sequence is served by exactly one of them.
    if constexpr (ROUTE == -1) {
        if (raw_seq_len >= route_param0) return;
    }
    const int seq_len =
        clamped_seq_len(raw_seq_len, paged_kv_capacity(block_size, max_blocks_per_seq));
    const int64_t partition_begin_wide = static_cast<int64_t>(partition) * PARTITION_SIZE;
    if (seq_len < 1 || partition_begin_wide >= seq_len) return;
    const int partition_begin = static_cast<int>(partition_begin_wide);

    const int kv_head = head / (num_heads / num_kv_heads);
    const int window_begin =
        (window_left >= 0 && seq_len - 1 - window_left > 0) ? seq_len - 1 - window_left : 0;
    const int token_begin = partition_begin > window_begin ? partition_begin : window_begin;
    const int token_end =
        seq_len - partition_begin < PARTITION_SIZE ? seq_len : partition_begin + PARTITION_SIZE;

    TmpT* const partial_out = tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
                              static_cast<int64_t>(head) * tmp_out_stride_head +
                              static_cast<int64_t>(partition) * tmp_out_stride_partition;
    const int64_t stat_index = static_cast<int64_t>(seq) * max_logits_stride_seq +
                               static_cast<int64_t>(head) * max_logits_stride_head + partition;

    if (token_end <= token_begin) {
        // Inside the sequence but wholly outside the window: an empty partition of weight 0.
        for (int d = tid; d < HEAD_DIM; d += kDecodeThreads) store_element(partial_out + d, 0.0f);
        if (tid == 0) {
            max_logits[stat_index] = kInitialMaxLogit;
            exp_sums[stat_index] = 0.0f;
        }
        return;
    }
    const int num_tokens = token_end - token_begin;

    // Anchored window: tokens in [hidden_begin, hidden_end) are hidden; the anchors before it and
    // the most recent anchored_window tokens stay visible.
    int hidden_begin = 0;
    int hidden_end = 0;
    if constexpr (ANCHORED) {
        hidden_begin = anchor_lens[seq];
        const int tail_begin = seq_len - anchored_window;
        hidden_end = tail_begin > hidden_begin ? tail_begin : hidden_begin;
    }

    // Staging: the query row and each token's page and slot, so the loops below do no division
    // and no block-table read.
    const __half* q_row = q + static_cast<int64_t>(seq) * q_stride_seq +
                          static_cast<int64_t>(head) * q_stride_head;
    for (int d = tid; d < HEAD_DIM; d += kDecodeThreads) smem.q_bits[d] = __half_as_ushort(q_row[d]);
    for (int i = tid; i < num_tokens; i += kDecodeThreads) {
        const int token = token_begin + i;
        const int logical_block = token / block_size;
        smem.physical_block[i] =
            physical_block_of(block_table, seq, max_blocks_per_seq, logical_block, num_blocks);
        smem.slot[i] = token - logical_block * block_size;
    }
    __syncthreads();

    // Anchored window: the tokens the window hides.
    auto hidden = [&](int i) {
        if constexpr (ANCHORED) {
            const int token = token_begin + i;
            return token >= hidden_begin && token < hidden_end;
        }
        return false;
    };

    // Logits: one warp per token, several tokens per warp in flight.
    const float factor = logit_factor<KV_DTYPE>(softmax_scale, k_scale);
    const PagedCacheStrides k_strides{k_stride_block, k_stride_slot, k_stride_head};
    float warp_running_max = kInitialMaxLogit;
    warp_key_dots<HEAD_DIM, KV_DTYPE>(
        smem.q_bits, k_cache, smem.physical_block, smem.slot, num_tokens, kv_head, k_strides, num_blocks, hidden,
        [&](int i, bool visible, float dot) {
            // Lane 0 holds the dot; selects rather than branches keep the warp together.
            const float logit = dot * factor;
            if (lane == 0) smem.logits[i] = visible ? logit : kMaskedLogit;
            warp_running_max = visible && lane == 0 ? fmaxf(warp_running_max, logit) : warp_running_max;
        });
    const float max_logit = block_reduce_max(warp_running_max, smem.reduce);

    // Exponentials relative to the partition maximum; a masked token weighs exactly 0. The thread
    // that weighs a token also replaces its page and slot by its value row (no other thread reads
    // them until the barrier of the sum).
    const PagedCacheStrides v_strides{v_stride_block, v_stride_slot, v_stride_head};
    const PagedHeadRows v_rows =
        paged_head_rows(v_cache, v_strides, kv_head, sizeof(typename ValueElement::Storage), 0);
    float thread_sum = 0.0f;
    for (int i = tid; i < num_tokens; i += kDecodeThreads) {
        const int block = smem.physical_block[i];
        float weight = 0.0f;
        if (block != kInvalidPhysicalBlock && !hidden(i)) {
            const float shifted = smem.logits[i] - max_logit;
            weight = gpu::ex2_approx(shifted * kLog2e);
        }
        smem.logits[i] = weight;
        thread_sum += weight;
        store_value_row(smem.physical_block, smem.slot, i, block, smem.slot[i], v_rows);
    }
    const float exp_sum = block_reduce_sum(thread_sum, smem.reduce);

    float inv_sum = exp_sum > 0.0f ? gpu::rcp_approx(exp_sum) : 0.0f;
    if constexpr (KV_DTYPE != kKvCacheDtypeFp16) inv_sum *= v_scale;

    // Output: each element accumulates its tokens in increasing order, in one thread. A thread
    // owns E consecutive elements and reads them with one load per token where the value rows
    // allow loads that wide; otherwise one element each.
    constexpr int kVector = value_vector_elements<HEAD_DIM, KV_DTYPE>();
    constexpr auto kVectorBytes = static_cast<uintptr_t>(kVector * sizeof(typename ValueElement::Storage));
    const bool vector_aligned = reinterpret_cast<uintptr_t>(v_cache) % kVectorBytes == 0 &&
                                v_stride_block % kVector == 0 && v_stride_slot % kVector == 0 &&
                                v_stride_head % kVector == 0;
    if (vector_aligned) {
        if (tid < HEAD_DIM / kVector)
            partition_value_sums<KV_DTYPE, kVector>(smem.physical_block, smem.slot, smem.logits, num_tokens,
                                                    num_blocks, v_cache, v_strides, kv_head, tid * kVector,
                                                    inv_sum, partial_out);
    } else if (tid < HEAD_DIM) {
        partition_value_sums<KV_DTYPE, 1>(smem.physical_block, smem.slot, smem.logits, num_tokens, num_blocks,
                                          v_cache, v_strides, kv_head, tid, inv_sum, partial_out);
    }
    if (tid == 0) {
        max_logits[stat_index] = max_logit;
        exp_sums[stat_index] = exp_sum;
    }
}

}  // namespace tavrin

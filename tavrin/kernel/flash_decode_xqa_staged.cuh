// Staged XQA decode kernels: the partition work of one (sequence, KV head, 256-token partition)
// split over two launches that meet in the SplitKWorkspace.
//
//  * QK pass: the six query heads of the KV head form rows 0-5 of an 8-row tile; Q . K^T runs on
//    the tensor cores (warps 0-3, 32 keys each, FP16 operands, FP32 accumulation) a 128-dimension
//    key half at a time, then each warp runs the online softmax of its head over the 128-token
//    chunk and writes the chunk's FP16 probabilities into the head's tmp_out row. The running
//    maximum, the sum relative to it and the rescale of the first chunk (exp(M0 - M), 1 for a
//    single chunk) go to max_logits, exp_sums and online_rescales.
//  * PV pass: each warp reads its head's probabilities back, multiplies them with the value rows
//    (64-token tiles, FP32 fused multiply-adds), rescales the first chunk's sum by the factor the
//    QK pass left, and overwrites the same tmp_out row with the partition's normalised output.
//
// Lengths come from the caller: a length is clamped to the tokens one block-table row addresses,
// and a block id outside the cache masks its tokens (probability 0, rows read as zeros). The host
// guarantees a page of at least 2 tokens, so one chunk's pages fit the page-id tables.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>
#include <gpu/wmma.h>

#include "attention_numerics.cuh"
#include "paged_kv_cache.cuh"

namespace tavrin {

namespace staged_xqa {

constexpr int kHeads = 6;
constexpr int kThreads = 192;
constexpr int kPartition = 256;
constexpr int kChunk = 128;
constexpr int kQueryPitch = 264;  // halves per query-tile row (256 + 8 padding)
constexpr int kTilePitch = 136;   // halves per key or value tile row (128 + 8 padding)
constexpr float kExponentFloor = -80.0f;

// QK pass, 45568 bytes.
constexpr int kQkQueryOffset = 0;
constexpr int kQkKeyOffset = kQkQueryOffset + 8 * kQueryPitch * 2;    // 4224
constexpr int kQkScoreOffset = kQkKeyOffset + kChunk * kTilePitch * 2;  // 39040
constexpr int kQkProbOffset = kQkScoreOffset + 8 * kChunk * 4;          // 43136
constexpr int kQkPageIds = 80;
constexpr int kQkSharedBytes = 45568;
constexpr int kQkPageIdOffset = kQkSharedBytes - kQkPageIds * 4;        // 45248, the last 320 bytes
static_assert(kQkProbOffset + kHeads * kChunk * 2 <= kQkPageIdOffset, "the probabilities end before the page ids");

// PV pass, 17664 bytes.
constexpr int kPvValueTokens = 64;
constexpr int kPvValueOffset = 0;
constexpr int kPvPageIdOffset = kPvValueTokens * kTilePitch * 2;        // 17408
constexpr int kPvPageIds = 64;
constexpr int kPvSharedBytes = kPvPageIdOffset + kPvPageIds * 4;        // 17664

static_assert(kQkSharedBytes == 45568 && kPvSharedBytes == 17664, "the passes' shared-memory budgets");

__device__ __forceinline__ float warp_max(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) value = fmaxf(value, __shfl_xor_sync(0xffffffffu, value, offset));
    return value;
}

__device__ __forceinline__ float warp_sum(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) value += __shfl_xor_sync(0xffffffffu, value, offset);
    return value;
}

// Which CTAs take part, and the partition's length: the clamped sequence length, or 0 when the
// CTA writes nothing.
__device__ __forceinline__ int partition_tokens(const int* seq_lens, int seq, int num_seqs, int kv_head,
                                                int num_kv_heads, int partition, int launch_num_partitions,
                                                int num_heads, int block_size, int max_blocks_per_seq) {
    if (seq >= num_seqs || kv_head >= num_kv_heads || partition >= launch_num_partitions) return 0;
    const int seq_len = clamped_seq_len(seq_lens[seq], paged_kv_capacity(block_size, max_blocks_per_seq));
    if (seq_len < 1 || seq_len <= kPartition * partition) return 0;
    if (kHeads * kv_head + kHeads > num_heads) return 0;
    const int rest = seq_len - kPartition * partition;
    return rest < kPartition ? rest : kPartition;
}

// The physical blocks of the chunk starting at token `first` (`tokens` long) into `page_ids`;
// returns the chunk's offset inside its first block. Ends with a barrier.
__device__ __forceinline__ int stage_page_ids(int* page_ids, const int* block_table, int seq, int max_blocks_per_seq,
                                              int num_blocks, int block_size, int first, int tokens, int tid) {
    const int first_block = first / block_size;
    const int offset = first - first_block * block_size;
    const int count = (offset + tokens - 1) / block_size + 1;
    for (int i = tid; i < count; i += kThreads)
        page_ids[i] = physical_block_of(block_table, seq, max_blocks_per_seq, first_block + i, num_blocks);
    __syncthreads();
    return offset;
}

// 128 dimensions from `first_dim` of `rows` tokens of one KV head into a padded tile, 16-byte
// vectors; rows past the tokens, and rows of masked blocks, are zero.
__device__ __forceinline__ void load_cache_rows(__half* tile, const __half* cache, const int* page_ids, int offset,
                                                int first_token, int rows, int tile_rows, int block_size,
                                                const PagedCacheStrides& strides, int kv_head, int first_dim,
                                                int tid) {
    for (int v = tid; v < tile_rows * 16; v += kThreads) {
        const int row = v >> 4;
        const int column = (v & 15) * 8;
        uint4 value = make_uint4(0, 0, 0, 0);
        if (row < rows) {
            const int position = offset + first_token + row;
            const int page = position / block_size;
            const int block = page_ids[page];
            if (block != kInvalidPhysicalBlock) {
                const int slot = position - page * block_size;
                value = *reinterpret_cast<const uint4*>(cache + page_row_offset(block, slot, kv_head, strides) +
                                                        first_dim + column);
            }
        }
        *reinterpret_cast<uint4*>(tile + row * kTilePitch + column) = value;
    }
}

}  // namespace staged_xqa

template <int PARTITION_SIZE, int Q_PER_KV, bool PADDED_SMEM, int CTA_THREADS, int MIN_CTAS_PER_SM>
__global__ void __launch_bounds__(CTA_THREADS, MIN_CTAS_PER_SM) flash_attention_decode_xqa_tc_qk_softmax_staged_kernel_256_wide(
    const __half* __restrict__ q, const __half* __restrict__ k_cache, __half* __restrict__ tmp_out,
    float* __restrict__ max_logits, float* __restrict__ exp_sums, float* __restrict__ online_rescales,
    const int* __restrict__ block_table, const int* __restrict__ seq_lens,
    const int* __restrict__ active_num_partitions, int num_seqs, int max_blocks_per_seq, int launch_num_partitions,
    int num_heads, int num_kv_heads, int block_size, int64_t q_stride_seq, int64_t q_stride_head,
    int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head, int64_t tmp_out_stride_partition,
    int64_t max_logits_stride_seq, int64_t max_logits_stride_head, int64_t online_rescales_stride_seq,
    int64_t online_rescales_stride_head, int64_t k_stride_block, int64_t k_stride_slot, int64_t k_stride_head,
    float scale, int num_blocks) {
    using namespace staged_xqa;
    namespace wmma = nvcuda::wmma;
    static_assert(PARTITION_SIZE == kPartition && Q_PER_KV == kHeads && PADDED_SMEM && CTA_THREADS == kThreads,
                  "the staged kernels exist for partitions of 256, six heads per KV head, padded tiles, 192 threads");
    (void)active_num_partitions;  // never narrows the work
    const int seq = blockIdx.x;
    const int kv_head = blockIdx.y;
    const int partition = blockIdx.z;
    const int tokens = partition_tokens(seq_lens, seq, num_seqs, kv_head, num_kv_heads, partition,
                                        launch_num_partitions, num_heads, block_size, max_blocks_per_seq);
    if (tokens == 0) return;

    const int tid = threadIdx.x;
    const int warp = tid >> 5;
    const int lane = tid & 31;
    const int head = kHeads * kv_head + warp;

    unsigned char* const smem = gpu::dynamic_shared<unsigned char>();
    __half* const query_tile = reinterpret_cast<__half*>(smem + kQkQueryOffset);
    __half* const key_tile = reinterpret_cast<__half*>(smem + kQkKeyOffset);
    float* const scores = reinterpret_cast<float*>(smem + kQkScoreOffset);
    __half* const probabilities = reinterpret_cast<__half*>(smem + kQkProbOffset);
    int* const page_ids = reinterpret_cast<int*>(smem + kQkPageIdOffset);

    // Rows 0-5: the six heads; rows 6 and 7 zero.
    for (int v = tid; v < 8 * 32; v += kThreads) {
        const int row = v >> 5;
        const int column = (v & 31) * 8;
        uint4 value = make_uint4(0, 0, 0, 0);
        if (row < kHeads) {
            const __half* q_row = q + static_cast<int64_t>(seq) * q_stride_seq +
                                  static_cast<int64_t>(kHeads * kv_head + row) * q_stride_head;
            value = *reinterpret_cast<const uint4*>(q_row + column);
        }
        *reinterpret_cast<uint4*>(query_tile + row * kQueryPitch + column) = value;
    }

    const PagedCacheStrides strides{k_stride_block, k_stride_slot, k_stride_head};
    __half* const out_row = tmp_out + static_cast<int64_t>(seq) * tmp_out_stride_seq +
                            static_cast<int64_t>(partition) * tmp_out_stride_partition;
    float running_max = kMaskedLogit;
    float running_sum = 0.0f;
    float rescale = 1.0f;
    wmma::fragment<wmma::accumulator, 8, 32, 16, float> score_acc;

    for (int c = 0; c * kChunk < tokens; ++c) {
        const int first = kPartition * partition + kChunk * c;
        const int chunk_tokens = tokens - kChunk * c < kChunk ? tokens - kChunk * c : kChunk;
        const int offset = stage_page_ids(page_ids, block_table, seq, max_blocks_per_seq, num_blocks, block_size,
                                          first, chunk_tokens, tid);

        if (warp < 4) wmma::fill_fragment(score_acc, 0.0f);
        for (int half = 0; half < 2; ++half) {
            load_cache_rows(key_tile, k_cache, page_ids, offset, 0, chunk_tokens, kChunk, block_size, strides, kv_head,
                            128 * half, tid);
            __syncthreads();  // the key half is in place
            if (warp < 4) {
#pragma unroll 2
                for (int k = 0; k < 128; k += 16) {
                    wmma::fragment<wmma::matrix_a, 8, 32, 16, __half, wmma::row_major> a;
                    wmma::fragment<wmma::matrix_b, 8, 32, 16, __half, wmma::col_major> b;
                    wmma::load_matrix_sync(a, query_tile + 128 * half + k, kQueryPitch);
                    wmma::load_matrix_sync(b, key_tile + 32 * warp * kTilePitch + k, kTilePitch);
                    wmma::mma_sync(score_acc, a, b, score_acc);
                }
            }
            __syncthreads();  // the tile is free for the next half
        }
        if (warp < 4) {
#pragma unroll
            for (int i = 0; i < score_acc.num_elements; ++i) score_acc.x[i] *= scale;
            wmma::store_matrix_sync(scores + 32 * warp, score_acc, kChunk, wmma::mem_row_major);
        }
        __syncthreads();  // the score tile is complete

        // Online softmax of head `warp` over the chunk.
        float score[4];
        bool visible[4];
        float chunk_max = kMaskedLogit;
#pragma unroll
        for (int t = 0; t < 4; ++t) {
            const int j = lane + 32 * t;
            visible[t] = j < chunk_tokens && page_ids[(offset + j) / block_size] != kInvalidPhysicalBlock;
            score[t] = scores[warp * kChunk + j];
            chunk_max = visible[t] ? fmaxf(chunk_max, score[t]) : chunk_max;
        }
        chunk_max = warp_max(chunk_max);
        const float new_max = fmaxf(running_max, chunk_max);
        float chunk_sum = 0.0f;
#pragma unroll
        for (int t = 0; t < 4; ++t) {
            const float exponent = fmaxf(score[t] - new_max, kExponentFloor);
            const float p = visible[t] ? gpu::ex2_approx(exponent * kLog2e) : 0.0f;
            chunk_sum += p;
            probabilities[warp * kChunk + lane + 32 * t] = __float2half_rn(p);
        }
        chunk_sum = warp_sum(chunk_sum);
        const float alpha = gpu::ex2_approx((running_max - new_max) * kLog2e);
        running_sum = alpha * running_sum + chunk_sum;
        running_max = new_max;
        if (c > 0) rescale = alpha;
        __syncthreads();  // every head's probabilities are in place

        for (int i = tid; i < kHeads * chunk_tokens; i += kThreads) {
            const int w = i / chunk_tokens;
            const int j = i - w * chunk_tokens;
            out_row[static_cast<int64_t>(kHeads * kv_head + w) * tmp_out_stride_head + kChunk * c + j] =
                probabilities[w * kChunk + j];
        }
        __syncthreads();  // the next chunk rewrites the page ids, the tiles and the probabilities
    }

    if (lane == 0) {
        const int64_t stat = static_cast<int64_t>(seq) * max_logits_stride_seq +
                             static_cast<int64_t>(head) * max_logits_stride_head + partition;
        max_logits[stat] = running_max;
        exp_sums[stat] = running_sum;
        online_rescales[static_cast<int64_t>(seq) * online_rescales_stride_seq +
                        static_cast<int64_t>(head) * online_rescales_stride_head + partition] = rescale;
    }
}

template <int PARTITION_SIZE, int Q_PER_KV, bool PADDED_SMEM, int CTA_THREADS, int MIN_CTAS_PER_SM>
__global__ void __launch_bounds__(CTA_THREADS, MIN_CTAS_PER_SM) flash_attention_decode_xqa_tc_pv_staged_kernel_256_wide(
    const __half* __restrict__ v_cache, const __half* probabilities, __half* tmp_out,
    const float* __restrict__ exp_sums, const float* __restrict__ online_rescales,
    const int* __restrict__ block_table, const int* __restrict__ seq_lens,
    const int* __restrict__ active_num_partitions, int num_seqs, int max_blocks_per_seq, int launch_num_partitions,
    int num_heads, int num_kv_heads, int block_size, int64_t tmp_out_stride_seq, int64_t tmp_out_stride_head,
    int64_t tmp_out_stride_partition, int64_t max_logits_stride_seq, int64_t max_logits_stride_head,
    int64_t online_rescales_stride_seq, int64_t online_rescales_stride_head, int64_t v_stride_block,
    int64_t v_stride_slot, int64_t v_stride_head, int num_blocks) {
    using namespace staged_xqa;
    static_assert(PARTITION_SIZE == kPartition && Q_PER_KV == kHeads && PADDED_SMEM && CTA_THREADS == kThreads,
                  "the staged kernels exist for partitions of 256, six heads per KV head, padded tiles, 192 threads");
    (void)active_num_partitions;  // never narrows the work
    const int seq = blockIdx.x;
    const int kv_head = blockIdx.y;
    const int partition = blockIdx.z;
    const int tokens = partition_tokens(seq_lens, seq, num_seqs, kv_head, num_kv_heads, partition,
                                        launch_num_partitions, num_heads, block_size, max_blocks_per_seq);
    if (tokens == 0) return;

    const int tid = threadIdx.x;
    const int warp = tid >> 5;
    const int lane = tid & 31;
    const int head = kHeads * kv_head + warp;

    unsigned char* const smem = gpu::dynamic_shared<unsigned char>();
    __half* const value_tile = reinterpret_cast<__half*>(smem + kPvValueOffset);
    int* const page_ids = reinterpret_cast<int*>(smem + kPvPageIdOffset);

    const PagedCacheStrides strides{v_stride_block, v_stride_slot, v_stride_head};
    const int64_t row_offset = static_cast<int64_t>(seq) * tmp_out_stride_seq +
                               static_cast<int64_t>(head) * tmp_out_stride_head +
                               static_cast<int64_t>(partition) * tmp_out_stride_partition;
    const __half* const probability_row = probabilities + row_offset;
    const int64_t stat = static_cast<int64_t>(seq) * max_logits_stride_seq +
                         static_cast<int64_t>(head) * max_logits_stride_head + partition;
    // Lane l owns dimensions l + 32 k, k = 0..7: four in each 128-dimension half.
    float acc[8];
#pragma unroll
    for (int k = 0; k < 8; ++k) acc[k] = 0.0f;

    for (int c = 0; c * kChunk < tokens; ++c) {
        const int first = kPartition * partition + kChunk * c;
        const int chunk_tokens = tokens - kChunk * c < kChunk ? tokens - kChunk * c : kChunk;
        const int offset = stage_page_ids(page_ids, block_table, seq, max_blocks_per_seq, num_blocks, block_size,
                                          first, chunk_tokens, tid);
        if (c > 0) {
            const float factor = __shfl_sync(0xffffffffu,
                                             lane == 0 ? online_rescales[static_cast<int64_t>(seq) *
                                                                             online_rescales_stride_seq +
                                                                         static_cast<int64_t>(head) *
                                                                             online_rescales_stride_head +
                                                                         partition]
                                                       : 0.0f,
                                             0);
#pragma unroll
            for (int k = 0; k < 8; ++k) acc[k] *= factor;
        }
        // Both halves unrolled, so that the accumulators stay in registers.
#pragma unroll
        for (int half = 0; half < 2; ++half) {
#pragma unroll 1
            for (int sub = 0; sub * kPvValueTokens < chunk_tokens; ++sub) {
                const int first_token = sub * kPvValueTokens;
                const int rows = chunk_tokens - first_token < kPvValueTokens ? chunk_tokens - first_token
                                                                             : kPvValueTokens;
                load_cache_rows(value_tile, v_cache, page_ids, offset, first_token, rows, kPvValueTokens, block_size,
                                strides, kv_head, 128 * half, tid);
                // Probabilities of the sub-tile, two per lane, broadcast token by token below.
                const int base = kChunk * c + first_token;
                const float p_low = lane < rows ? __half2float(probability_row[base + lane]) : 0.0f;
                const float p_high = lane + 32 < rows ? __half2float(probability_row[base + lane + 32]) : 0.0f;
                __syncthreads();  // the value rows are in place
                for (int j = 0; j < rows; ++j) {
                    const float p = __shfl_sync(0xffffffffu, j < 32 ? p_low : p_high, j & 31);
                    const __half* value_row = value_tile + j * kTilePitch + lane;
#pragma unroll
                    for (int k = 0; k < 4; ++k)
                        acc[4 * half + k] = fmaf(p, __half2float(value_row[32 * k]), acc[4 * half + k]);
                }
                __syncthreads();  // the tile takes the next rows
            }
        }
    }

    const float sum = exp_sums[stat];
    const float inv_sum = sum > 0.0f ? 1.0f / sum : 0.0f;
    __half* const out_row = tmp_out + row_offset;
#pragma unroll
    for (int k = 0; k < 8; ++k) out_row[lane + 32 * k] = __float2half_rn(acc[k] * inv_sum);
}

}  // namespace tavrin

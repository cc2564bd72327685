// Device code shared by the split-K decode partition kernel, its reduce kernel and the decode
// QK-score dump: numeric constants, warp and block reductions, element loads of the three cache
// encodings and the per-token key dot product. The dot product is one routine on purpose: the
// QK-score dump must reproduce the partition kernel's logits bit for bit.
#pragma once

#include <cstdint>
#include <type_traits>

#include <gpu/cuda.h>

#include "attention_numerics.cuh"
#include "fp8_decode.cuh"
#include "kv_cache_dtype.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

// Starting value of every running maximum: a fully masked partition still ends finite.
constexpr float kInitialMaxLogit = -1e20f;

constexpr int kDecodeThreads = 256;
constexpr int kDecodeWarps = kDecodeThreads / 32;

// ---- reductions -------------------------------------------------------------------------------

// Shift-down reductions (offsets 16, 8, 4, 2, 1): lane 0 ends with the warp's result; the order of
// the additions is fixed, so every kernel that reduces this way sums in the same order.
__device__ __forceinline__ float warp_sum_to_lane0(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value += __shfl_down_sync(kFullWarpMask, value, offset);
    return value;
}

__device__ __forceinline__ float warp_max_to_lane0(float value) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
        value = fmaxf(value, __shfl_down_sync(kFullWarpMask, value, offset));
    return value;
}

// Per-warp and per-block slots of the two block reductions: 80 bytes of static shared memory
// (72 used, padded to 16-byte alignment). The figure is part of the reduce launch's contract:
// its 8 bytes per partition of dynamic shared memory plus these 80 must fit the 48 KB default.
struct alignas(16) BlockReduceSlots {
    float warp_max[kDecodeWarps];
    float block_max;
    float warp_sum[kDecodeWarps];
    float block_sum;
};
static_assert(sizeof(BlockReduceSlots) == 80, "reduction slots occupy 80 bytes of shared memory");

// Block-wide maximum over every thread's value, returned to all threads. fmaxf keeps the number
// when one operand is NaN. Two barriers: the warp slots must be complete before warp 0 reads them,
// and the result must be stored before anyone reads it.
__device__ __forceinline__ float block_reduce_max(float value, BlockReduceSlots& slots) {
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
    value = warp_max_to_lane0(value);
    if (lane == 0) slots.warp_max[warp] = value;
    __syncthreads();
    if (warp == 0) {
        float block_value = lane < kDecodeWarps ? slots.warp_max[lane] : kInitialMaxLogit;
        block_value = warp_max_to_lane0(block_value);
        if (lane == 0) slots.block_max = block_value;
    }
    __syncthreads();
    return slots.block_max;
}

__device__ __forceinline__ float block_reduce_sum(float value, BlockReduceSlots& slots) {
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
    value = warp_sum_to_lane0(value);
    if (lane == 0) slots.warp_sum[warp] = value;
    __syncthreads();
    if (warp == 0) {
        float block_value = lane < kDecodeWarps ? slots.warp_sum[lane] : 0.0f;
        block_value = warp_sum_to_lane0(block_value);
        if (lane == 0) slots.block_sum = block_value;
    }
    __syncthreads();
    return slots.block_sum;
}

// The merge weights of a row's first `count` partitions, for the reduce kernels: partition p weighs
// 2^((max_p - global max) log2 e) times its exponential sum, as a rounded product (the running sum
// must add the very weight that the output pass multiplies with, not a product fused into the
// addition). The maxima are staged in partition_max, the weights left in partition_weight (which
// may be max_row itself: each maximum is staged before its cell is overwritten); the barriers of the
// block reductions publish them to every thread. Returns the weights' sum.
__device__ __forceinline__ float partition_merge_weight_sum(const float* max_row, const float* sum_row, int count,
                                                            float* partition_max, float* partition_weight,
                                                            BlockReduceSlots& slots) {
    float running_max = kInitialMaxLogit;
    for (int p = threadIdx.x; p < count; p += kDecodeThreads) {
        const float partition_logit = max_row[p];
        partition_max[p] = partition_logit;
        running_max = fmaxf(running_max, partition_logit);
    }
    const float global_max = block_reduce_max(running_max, slots);

    float running_sum = 0.0f;
    for (int p = threadIdx.x; p < count; p += kDecodeThreads) {
        const float shifted = partition_max[p] - global_max;
        const float weight = __fmul_rn(gpu::ex2_approx(shifted * kLog2e), sum_row[p]);
        partition_weight[p] = weight;
        running_sum += weight;
    }
    return block_reduce_sum(running_sum, slots);
}

// The same, returning 1 / the weights' sum, 0 when it is not positive.
__device__ __forceinline__ float partition_merge_weights(const float* max_row, const float* sum_row, int count,
                                                         float* partition_max, float* partition_weight,
                                                         BlockReduceSlots& slots) {
    const float weight_sum = partition_merge_weight_sum(max_row, sum_row, count, partition_max, partition_weight, slots);
    return weight_sum > 0.0f ? gpu::rcp_approx(weight_sum) : 0.0f;
}

// ---- cache elements ---------------------------------------------------------------------------

// Value elements of one cache encoding: load_raw fetches an element's bits without decoding them,
// so that a thread can have several loads in flight before the first decode.
template <int KV_DTYPE>
struct KvCacheElement;

template <>
struct KvCacheElement<kKvCacheDtypeFp16> {
    using Storage = __half;
    using Raw = unsigned short;
    __device__ static __forceinline__ Raw load_raw(const Storage* p) { return *reinterpret_cast<const Raw*>(p); }
    __device__ static __forceinline__ float decode_raw(Raw bits) { return half_bits_to_float(bits); }
};

template <>
struct KvCacheElement<kKvCacheDtypeFp8E5m2> {
    using Storage = uint8_t;
    using Raw = uint8_t;
    __device__ static __forceinline__ Raw load_raw(const Storage* p) { return *p; }
    __device__ static __forceinline__ float decode_raw(Raw code) { return fp8_e5m2_to_float(code); }
};

template <>
struct KvCacheElement<kKvCacheDtypeFp8E4m3> {
    using Storage = uint8_t;
    using Raw = uint8_t;
    __device__ static __forceinline__ Raw load_raw(const Storage* p) { return *p; }
    __device__ static __forceinline__ float decode_raw(Raw code) {
        return fp8_e4m3_to_float(code);
    }
};

// E consecutive value elements of one token's row, fetched with a single load: the threads of
// the output loop own E elements each, so that the address of a token is worked out once per E
// elements. element(j) is the decoded element j; for E4M3 it is the value times 2^-8
// (fp8_e4m3_to_float_over_256) and the weight it multiplies carries the 2^8 instead.
template <int KV_DTYPE, int E>
struct ValueVector {
    using Storage = typename KvCacheElement<KV_DTYPE>::Storage;
    static constexpr int kBytes = E * static_cast<int>(sizeof(Storage));
    using Word = std::conditional_t<kBytes == 1, uint8_t,
                 std::conditional_t<kBytes == 2, unsigned short, std::conditional_t<kBytes == 4, uint32_t, uint2>>>;
    static_assert(kBytes == 1 || kBytes == 2 || kBytes == 4 || kBytes == 8, "one load of 1, 2, 4 or 8 bytes");

    Word raw;

    __device__ static __forceinline__ ValueVector load(const unsigned char* p) {
        return ValueVector{*reinterpret_cast<const Word*>(p)};
    }

    __device__ __forceinline__ uint32_t word(int w) const {
        if constexpr (kBytes == 8) return w == 0 ? raw.x : raw.y;
        else return raw;
    }

    __device__ __forceinline__ float element(int j) const {
        if constexpr (KV_DTYPE == kKvCacheDtypeFp16) {
            return half_bits_to_float(static_cast<unsigned short>(word(j / 2) >> (16 * (j % 2))));
        } else {
            const uint8_t code = static_cast<uint8_t>(word(j / 4) >> (8 * (j % 4)));
            if constexpr (KV_DTYPE == kKvCacheDtypeFp8E5m2) return fp8_e5m2_to_float(code);
            else return fp8_e4m3_to_float_over_256(code);
        }
    }
};

// Elements per thread of the output loop. Each output element sums its tokens in order in one
// thread, so the loop runs on HEAD_DIM / elements threads.
//   FP16: at least four warps busy (with four elements per thread one warp walked the values while
//         the others idled), two elements per load where the head dimension still gives that many.
//   FP8:  up to four one-byte codes per load, as many as keep a whole warp busy: there the load and
//         address work per byte, not the idle warps, bounds the loop.
template <int HEAD_DIM, int KV_DTYPE>
constexpr int value_vector_elements() {
    if constexpr (KV_DTYPE == kKvCacheDtypeFp16) return HEAD_DIM % 2 == 0 && HEAD_DIM / 2 >= 128 ? 2 : 1;
    else return HEAD_DIM % 4 == 0 && HEAD_DIM / 4 >= 32 ? 4 : (HEAD_DIM % 2 == 0 && HEAD_DIM / 2 >= 32 ? 2 : 1);
}

// The factor applied to a finished dot product: the softmax scale, times the key scale for FP8
// caches, formed once as one FP32 product.
template <int KV_DTYPE>
__device__ __forceinline__ float logit_factor(float scale, float k_scale) {
    if constexpr (KV_DTYPE == kKvCacheDtypeFp16) return scale;
    else return scale * k_scale;
}

// ---- key dot products ---------------------------------------------------------------------------

// The part of one key row a lane reads, as raw cache words, and its share of the dot product.
//   FP16 and E5M2: lane l owns the element pairs (2j, 2j + 1) for j = l, l + 32, ... < HEAD_DIM/2,
//                  each pair read with one load (4 and 2 bytes).
//   E4M3:          lane l owns the elements l, l + 32, ... < HEAD_DIM, one byte each.
// Each lane accumulates its elements in increasing order with fused multiply-adds.
template <int HEAD_DIM, int KV_DTYPE>
struct KeyRowFragment {
    static constexpr bool kPairs = KV_DTYPE != kKvCacheDtypeFp8E4m3;
    static constexpr int kLoads = kPairs ? HEAD_DIM / 2 : HEAD_DIM;  // loads per row, over the warp
    static constexpr int kLoadsPerLane = (kLoads + 31) / 32;
    static constexpr int kElementsPerLoad = kPairs ? 2 : 1;
    // Rows a warp fetches before using any: about eight loads in flight per lane, and never fewer
    // than two rows, so the latency of one row's loads hides behind the others'.
    static constexpr int kRowsInFlight = 8 / kLoadsPerLane < 2 ? 2 : (8 / kLoadsPerLane > 4 ? 4 : 8 / kLoadsPerLane);
    static_assert(HEAD_DIM % 2 == 0, "FP16 and E5M2 rows are read in whole element pairs");

    // The lane's query elements, widened once per block rather than once per key. For E4M3 they
    // carry the 2^8 that the key decode leaves out (fp8_e4m3_to_float_over_256): the products, and
    // so the sums, are exactly those of the unscaled query with the decoded keys.
    struct Query {
        float element[kLoadsPerLane * kElementsPerLoad];
    };

    __device__ static __forceinline__ Query load_query(const unsigned short* q_bits, int lane) {
        Query q;
#pragma unroll
        for (int k = 0; k < kLoadsPerLane; ++k) {
            const int j = lane + 32 * k < kLoads ? lane + 32 * k : 0;
#pragma unroll
            for (int e = 0; e < kElementsPerLoad; ++e) {
                const float value = half_bits_to_float(q_bits[kElementsPerLoad * j + e]);
                q.element[kElementsPerLoad * k + e] = KV_DTYPE == kKvCacheDtypeFp8E4m3 ? value * 256.0f : value;
            }
        }
        return q;
    }

    uint32_t raw[kLoadsPerLane];

    // Bytes of one load, and the lane's offset into a row: its first load.
    static constexpr int kLoadBytes = KV_DTYPE == kKvCacheDtypeFp16 ? 4 : (KV_DTYPE == kKvCacheDtypeFp8E5m2 ? 2 : 1);
    __device__ static __forceinline__ size_t lane_offset(int lane) { return static_cast<size_t>(lane) * kLoadBytes; }

    // Loads the lane's words of the row whose lane offset is at `lane_row`.
    __device__ __forceinline__ void load(const unsigned char* lane_row, int lane) {
#pragma unroll
        for (int k = 0; k < kLoadsPerLane; ++k) {
            raw[k] = 0;
            if (lane + 32 * k < kLoads) {
                const unsigned char* p = lane_row + 32 * k * kLoadBytes;
                if constexpr (kLoadBytes == 4) raw[k] = *reinterpret_cast<const uint32_t*>(p);
                else if constexpr (kLoadBytes == 2) raw[k] = *reinterpret_cast<const unsigned short*>(p);
                else raw[k] = *p;
            }
        }
    }

    __device__ __forceinline__ float dot(const Query& q, int lane) const {
        float partial = 0.0f;
#pragma unroll
        for (int k = 0; k < kLoadsPerLane; ++k) {
            const int j = lane + 32 * k;
            if (j >= kLoads) continue;
            if constexpr (KV_DTYPE == kKvCacheDtypeFp16) {
                // The element at the lower address is the low half.
                partial = fmaf(q.element[2 * k], half_bits_to_float(static_cast<unsigned short>(raw[k])), partial);
                partial = fmaf(q.element[2 * k + 1], half_bits_to_float(static_cast<unsigned short>(raw[k] >> 16)),
                               partial);
            } else if constexpr (KV_DTYPE == kKvCacheDtypeFp8E5m2) {
                partial = fmaf(q.element[2 * k], fp8_e5m2_to_float(static_cast<uint8_t>(raw[k])), partial);
                partial = fmaf(q.element[2 * k + 1], fp8_e5m2_to_float(static_cast<uint8_t>(raw[k] >> 8)), partial);
            } else {
                partial = fmaf(q.element[k], fp8_e4m3_to_float_over_256(static_cast<uint8_t>(raw[k])), partial);
            }
        }
        return partial;
    }
};

// Dot products of the query with the keys of entries 0 .. num_tokens - 1 of a partition, whose
// pages and slots are staged in shared memory. Warp w takes the entries w, w + 8, w + 16, ...;
// for each it calls emit(i, visible, dot) on all lanes, where dot (valid in lane 0) is the warp's
// sum by shift-down of the lanes' partial products. An entry is not visible when its block lies
// outside the cache or hidden(i) says so; its dot is then not computed from its own key.
//
// The loads never wait behind a branch, and a warp keeps kRowsInFlight rows on their way while it
// works on the previous ones: the rows of the next batch are fetched before the current batch is
// used. An entry that is not visible (or lies past the end) still reads a row, at a valid address
// (block 0, or the batch's first entry), whose value is discarded. With no block in the cache
// there is no valid address, and nothing is read.
template <int HEAD_DIM, int KV_DTYPE, class Hidden, class Emit>
__device__ __forceinline__ void warp_key_dots(const unsigned short* q_bits, const void* k_cache,
                                              const int* physical_block, const int* slot, int num_tokens,
                                              int kv_head, const PagedCacheStrides& strides, int num_blocks,
                                              Hidden hidden, Emit emit) {
    using Row = KeyRowFragment<HEAD_DIM, KV_DTYPE>;
    constexpr int kRows = Row::kRowsInFlight;
    constexpr int kBatch = kDecodeWarps * kRows;  // entries of all warps per batch
    const int lane = threadIdx.x & 31;
    const int warp = threadIdx.x >> 5;
    if (num_blocks < 1) {
        for (int i = warp; i < num_tokens; i += kDecodeWarps) emit(i, false, 0.0f);
        return;
    }
    const PagedHeadRows keys =
        paged_head_rows(k_cache, strides, kv_head, KV_DTYPE == kKvCacheDtypeFp16 ? 2 : 1, Row::lane_offset(lane));
    auto fetch = [&](int first, Row (&rows)[kRows]) {
#pragma unroll
        for (int r = 0; r < kRows; ++r) {
            const int i = first + r * kDecodeWarps;
            const int entry = i < num_tokens ? i : first;
            const int block = physical_block[entry];
            rows[r].load(keys.row(block != kInvalidPhysicalBlock ? block : 0, slot[entry]), lane);
        }
    };
    const typename Row::Query q = Row::load_query(q_bits, lane);
    Row next[kRows];
    if (warp < num_tokens) fetch(warp, next);
    for (int first = warp; first < num_tokens; first += kBatch) {
        Row rows[kRows];
#pragma unroll
        for (int r = 0; r < kRows; ++r) rows[r] = next[r];
        if (first + kBatch < num_tokens) fetch(first + kBatch, next);
        float dots[kRows];
#pragma unroll
        for (int r = 0; r < kRows; ++r) dots[r] = rows[r].dot(q, lane);
        // The shift-down sums of the rows, interleaved; each row adds in the fixed order 16 .. 1.
#pragma unroll
        for (int offset = 16; offset > 0; offset >>= 1) {
#pragma unroll
            for (int r = 0; r < kRows; ++r) dots[r] += __shfl_down_sync(kFullWarpMask, dots[r], offset);
        }
#pragma unroll
        for (int r = 0; r < kRows; ++r) {
            const int i = first + r * kDecodeWarps;
            if (i < num_tokens) emit(i, physical_block[i] != kInvalidPhysicalBlock && !hidden(i), dots[r]);
        }
    }
}

// ---- stores -----------------------------------------------------------------------------------

__device__ __forceinline__ void store_element(__half* p, float value) { *p = __float2half_rn(value); }
__device__ __forceinline__ void store_element(float* p, float value) { *p = value; }

// A workspace element as stored (FP16 bits or FP32), and its value.
__device__ __forceinline__ unsigned short load_stored(const __half* p) {
    return *reinterpret_cast<const unsigned short*>(p);
}
__device__ __forceinline__ float load_stored(const float* p) { return *p; }
__device__ __forceinline__ float stored_value(unsigned short bits) { return half_bits_to_float(bits); }
__device__ __forceinline__ float stored_value(float value) { return value; }

__device__ __forceinline__ float load_element(const __half* p) { return stored_value(load_stored(p)); }
__device__ __forceinline__ float load_element(const float* p) { return *p; }

// The weighted sum of one workspace element over partitions 0 .. count - 1: one accumulator,
// fmaf(weight(p), element of partition p, sum) with the partitions in increasing order. The
// elements and weights of eight partitions are fetched before any of them is added, so a thread
// keeps eight loads on their way instead of waiting on each in turn.
template <typename TmpT, class Weight>
__device__ __forceinline__ float partition_weighted_sum(const TmpT* partial, int64_t stride, int count,
                                                        Weight weight) {
    constexpr int kAhead = 8;
    using Stored = decltype(load_stored(partial));
    float acc = 0.0f;
    int p = 0;
    for (; p + kAhead <= count; p += kAhead) {
        Stored stored[kAhead];
        float w[kAhead];
#pragma unroll
        for (int u = 0; u < kAhead; ++u) {
            stored[u] = load_stored(partial + static_cast<int64_t>(p + u) * stride);
            w[u] = weight(p + u);
        }
#pragma unroll
        for (int u = 0; u < kAhead; ++u) acc = fmaf(w[u], stored_value(stored[u]), acc);
    }
    for (; p < count; ++p) acc = fmaf(weight(p), load_element(partial + static_cast<int64_t>(p) * stride), acc);
    return acc;
}

}  // namespace tavrin

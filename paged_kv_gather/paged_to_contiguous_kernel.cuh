// Gather of a paged FP16 cache (or a key/value pair sharing one block table) into packed rows:
// token t of sequence s becomes row start(s) + t of a dense [rows, num_heads, head_dim] output,
// start(s) the sum of the lengths before s. One block of 256 threads per sequence. Included by
// the instance files; everyone else uses paged_to_contiguous_launch.h.
//
// The block walks its sequence's packed rows as one run of accesses (VEC FP16 elements each):
// access i is column i mod C of row i / C, C the accesses of a row (num_heads * head_dim / VEC),
// so consecutive threads copy consecutive pieces of a head's row, and thread j takes accesses j,
// j + 256, j + 512, ... Each thread keeps its place as (block, slot, head, column) and steps it by
// 256 accesses with carries, so the walk needs no division; it reads the block ids of its next
// few accesses while their predecessors' data is on its way, and has several loads of each cache
// outstanding before it stores any (Traits::accesses_in_flight).
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "paged_to_contiguous_launch.h"

namespace fennix {

// The register type of one access of VEC FP16 elements: plain integers up to 8 bytes, and a vector
// of four 32-bit words for 16, so that an access is one load and one store of that width and the
// accesses in flight stay in registers (a struct such as uint4 is copied piecewise through memory).
typedef unsigned int Bits128 __attribute__((vector_size(16)));

template <int VEC>
struct AccessOf;
template <>
struct AccessOf<8> {
    using type = Bits128;
};
template <>
struct AccessOf<4> {
    using type = unsigned long long;
};
template <>
struct AccessOf<2> {
    using type = unsigned int;
};
template <>
struct AccessOf<1> {
    using type = unsigned short;
};

template <int VEC>
struct PagedGatherTraits {
    static constexpr int kThreads = 256;  // one block per sequence
    // Blocks resident on an SM at least (at most 80 registers a thread), whichever ptxas
    // assembles the kernels: with 80 SMs, 240 sequences are all in flight at once.
    static constexpr int kMinBlocksPerSm = 3;
    static constexpr int kWarps = kThreads / 32;
    static constexpr int kVec = VEC;  // FP16 elements per access
    static constexpr int kAccessBytes = 2 * VEC;
    // Loads per cache each thread issues before its first store: eight 16- or 8-byte accesses
    // over its caches (128 or 64 bytes a thread), and eight per cache of the narrow ones, whose
    // address arithmetic costs as much.
    static constexpr int accesses_in_flight(int caches) { return VEC >= 4 ? 8 / caches : 8; }
    using Access = typename AccessOf<VEC>::type;

    static_assert(VEC == 1 || VEC == 2 || VEC == 4 || VEC == 8, "accesses of 2, 4, 8 or 16 bytes");
    static_assert(sizeof(Access) == kAccessBytes, "one access moves VEC FP16 elements");
    static_assert(kThreads % 32 == 0, "whole warps: the start is summed warp by warp");
};

namespace gather {

// The extents of one sequence's walk, the head's row counted in accesses.
struct Geometry {
    uint32_t block_size;
    uint32_t num_heads;
    uint32_t columns;  // accesses per head: head_dim / VEC
};

// Where an access of the sequence's run lies: logical block, slot within the block, head and
// column. A step of a fixed number of accesses is written in the same mixed radix.
struct Position {
    uint32_t block;
    uint32_t slot;
    uint32_t head;
    uint32_t column;
};

__device__ __forceinline__ Position position_of(uint32_t index, const Geometry& g, uint32_t per_token) {
    const uint32_t token = index / per_token, in_token = index % per_token;
    return {token / g.block_size, token % g.block_size, in_token / g.columns, in_token % g.columns};
}

// p + step, each digit carrying at most once: a digit and its step are each below the radix.
__device__ __forceinline__ void advance(Position& p, const Position& step, const Geometry& g) {
    p.column += step.column;
    uint32_t carry = p.column >= g.columns ? 1u : 0u;
    p.column -= carry * g.columns;
    p.head += step.head + carry;
    carry = p.head >= g.num_heads ? 1u : 0u;
    p.head -= carry * g.num_heads;
    p.slot += step.slot + carry;
    p.block += step.block;
    if (p.slot >= g.block_size) {
        p.slot -= g.block_size;
        ++p.block;
    }
}

// One cache's rows in bytes. Neither an index nor a stride is negative, so the products are
// unsigned (half the instructions of signed 64-bit ones).
struct CacheRows {
    const unsigned char* base;
    uint64_t block_bytes;
    uint64_t slot_bytes;
    uint64_t head_bytes;

    template <int kAccessBytes>
    __device__ __forceinline__ const unsigned char* at(int block, const Position& p) const {
        return base + static_cast<uint64_t>(static_cast<uint32_t>(block)) * block_bytes + p.slot * slot_bytes +
               p.head * head_bytes + p.column * static_cast<uint32_t>(kAccessBytes);
    }
};

__device__ __forceinline__ CacheRows cache_rows(const __half* cache, int64_t stride0, int64_t stride1,
                                                int64_t stride2) {
    return {reinterpret_cast<const unsigned char*>(cache), 2 * static_cast<uint64_t>(stride0),
            2 * static_cast<uint64_t>(stride1), 2 * static_cast<uint64_t>(stride2)};
}

// The first row of sequence `seq`: the lengths before it summed in 64 bits, a negative length
// counting as 0. Every thread returns the same value. The index is unsigned: up to 2^31 - 1
// sequences are accepted, and for the last ones a thread's step past `seq` would not fit in an int.
template <class Traits>
__device__ __forceinline__ int64_t sequence_start(const int* __restrict__ seq_lens, int seq) {
    GPU_SHARED(warp_sums, long long[Traits::kWarps]);
    long long sum = 0;
    for (uint32_t i = threadIdx.x; i < static_cast<uint32_t>(seq); i += Traits::kThreads) {
        const int length = seq_lens[i];
        sum += length > 0 ? length : 0;
    }
    for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    if (threadIdx.x % 32 == 0) warp_sums[threadIdx.x / 32] = sum;
    // Every warp's sum is written before any thread adds them up.
    __syncthreads();
    long long start = 0;
#pragma unroll
    for (int w = 0; w < Traits::kWarps; ++w) start += warp_sums[w];
    return start;
}

// The copy of this block's sequence from kCaches caches into their outputs (for a pair, keys
// first in both arrays).
template <class Traits, int kCaches>
__device__ __forceinline__ void gather_sequence(const CacheRows (&caches)[kCaches], __half* const (&outs)[kCaches],
                                                const int* __restrict__ block_table,
                                                const int* __restrict__ seq_lens, int block_size, int num_heads,
                                                int head_dim, int max_blocks_per_seq, int64_t num_blocks) {
    using Access = typename Traits::Access;
    constexpr int kInFlight = Traits::accesses_in_flight(kCaches);
    const int seq = static_cast<int>(blockIdx.x);
    const int length = seq_lens[seq];
    // The same for every thread of the block, so the block leaves together (before the barrier).
    if (length <= 0 || block_size < 1 || num_heads < 1 || head_dim < Traits::kVec) return;
    const int64_t start = sequence_start<Traits>(seq_lens, seq);

    // Tokens copied: within the block-table row, and within the output (the grid has one block per
    // sequence, so the output holds gridDim.x rows per table row's capacity).
    const int64_t capacity = static_cast<int64_t>(max_blocks_per_seq) * block_size;
    const int64_t out_rows = static_cast<int64_t>(gridDim.x) * capacity;
    int64_t tokens = length < capacity ? length : capacity;
    if (tokens > out_rows - start) tokens = out_rows - start;
    if (tokens <= 0) return;

    const Geometry g{static_cast<uint32_t>(block_size), static_cast<uint32_t>(num_heads),
                     static_cast<uint32_t>(head_dim / Traits::kVec)};
    const uint32_t per_token = g.num_heads * g.columns;
    // The host bounds the output to 2^31 - 1 elements, so access counts and indices fit 32 bits.
    const uint32_t accesses = static_cast<uint32_t>(tokens) * per_token;
    const uint32_t out_first = static_cast<uint32_t>(start) * per_token;
    const int* __restrict__ table_row = block_table + static_cast<uint32_t>(seq) * static_cast<uint32_t>(max_blocks_per_seq);
    const Position step = position_of(Traits::kThreads, g, per_token);
    // Block ids are 32-bit: one unsigned comparison with the cache's block count (at most 2^31
    // counted) refuses negative ids and ids past the cache alike.
    const uint32_t block_limit = num_blocks < (int64_t{1} << 31) ? static_cast<uint32_t>(num_blocks) : 1u << 31;

    // The batch in hand: accesses first + threadIdx.x + u * kThreads for u < kInFlight, the first
    // of them at `batch`, and their block ids (-1 past the end of the run). Each access's place is
    // worked out twice, for its block id and for its data, so that only the ids wait in registers.
    Position batch = position_of(threadIdx.x, g, per_token);
    int block[kInFlight];
    const auto read_block_ids = [&](uint32_t first) {
        Position p = batch;
#pragma unroll
        for (int u = 0; u < kInFlight; ++u) {
            const bool inside = first + threadIdx.x + static_cast<uint32_t>(u * Traits::kThreads) < accesses;
            block[u] = inside ? table_row[p.block] : -1;
            advance(p, step, g);
        }
    };

    read_block_ids(0);
    for (uint32_t first = 0; first < accesses; first += Traits::kThreads * kInFlight) {
        Access data[kCaches][kInFlight];
        bool live[kInFlight];
#pragma unroll
        for (int u = 0; u < kInFlight; ++u) {
            // A block id outside the cache is not read: its rows keep the outputs' zeros.
            live[u] = static_cast<uint32_t>(block[u]) < block_limit;
            if (live[u]) {
                // Values before keys, as each element is read.
#pragma unroll
                for (int c = kCaches - 1; c >= 0; --c) {
                    data[c][u] = *reinterpret_cast<const Access*>(
                        caches[c].template at<Traits::kAccessBytes>(block[u], batch));
                }
            }
            advance(batch, step, g);
        }
        const uint32_t out_index = out_first + first + threadIdx.x;
        // The next batch's block ids, read while this batch's data is on its way.
        read_block_ids(first + Traits::kThreads * kInFlight);
#pragma unroll
        for (int u = 0; u < kInFlight; ++u) {
            if (live[u]) {
#pragma unroll
                for (int c = 0; c < kCaches; ++c) {
                    reinterpret_cast<Access*>(outs[c])[out_index + u * Traits::kThreads] = data[c][u];
                }
            }
        }
    }
}

}  // namespace gather

template <class Traits>
__global__ void __launch_bounds__(Traits::kThreads, Traits::kMinBlocksPerSm)
    paged_to_contiguous_stride_aware_kernel(const __half* __restrict__ cache, const int* __restrict__ block_table,
                                            const int* __restrict__ seq_lens, __half* __restrict__ out,
                                            int64_t stride0, int64_t stride1, int64_t stride2, int block_size,
                                            int num_heads, int head_dim, int max_blocks_per_seq, int64_t num_blocks) {
    const gather::CacheRows caches[1] = {gather::cache_rows(cache, stride0, stride1, stride2)};
    __half* const outs[1] = {out};
    gather::gather_sequence<Traits>(caches, outs, block_table, seq_lens, block_size, num_heads, head_dim,
                                    max_blocks_per_seq, num_blocks);
}

template <class Traits>
__global__ void __launch_bounds__(Traits::kThreads, Traits::kMinBlocksPerSm)
    paged_kv_to_contiguous_stride_aware_kernel(const __half* __restrict__ k_cache, const __half* __restrict__ v_cache,
                                               const int* __restrict__ block_table,
                                               const int* __restrict__ seq_lens, __half* __restrict__ k_out,
                                               __half* __restrict__ v_out, int64_t k_stride0, int64_t k_stride1,
                                               int64_t k_stride2, int64_t v_stride0, int64_t v_stride1,
                                               int64_t v_stride2, int block_size, int num_heads, int head_dim,
                                               int max_blocks_per_seq, int64_t num_blocks) {
    const gather::CacheRows caches[2] = {gather::cache_rows(k_cache, k_stride0, k_stride1, k_stride2),
                                         gather::cache_rows(v_cache, v_stride0, v_stride1, v_stride2)};
    __half* const outs[2] = {k_out, v_out};
    gather::gather_sequence<Traits>(caches, outs, block_table, seq_lens, block_size, num_heads, head_dim,
                                    max_blocks_per_seq, num_blocks);
}

template <int VEC>
cudaError_t launch_paged_to_contiguous(const PagedGatherArgs& a, cudaStream_t stream) {
    using Traits = PagedGatherTraits<VEC>;
    gpu::launch<&paged_to_contiguous_stride_aware_kernel<Traits>>(
        dim3(static_cast<unsigned>(a.num_seqs)), dim3(Traits::kThreads), 0, stream,
        static_cast<const __half*>(a.cache[0].data), a.block_table, a.seq_lens, static_cast<__half*>(a.out[0]),
        a.cache[0].stride[0], a.cache[0].stride[1], a.cache[0].stride[2], a.block_size, a.num_heads, a.head_dim,
        a.max_blocks_per_seq, a.num_blocks);
    return cudaGetLastError();
}

template <int VEC>
cudaError_t launch_paged_kv_to_contiguous(const PagedGatherArgs& a, cudaStream_t stream) {
    using Traits = PagedGatherTraits<VEC>;
    gpu::launch<&paged_kv_to_contiguous_stride_aware_kernel<Traits>>(
        dim3(static_cast<unsigned>(a.num_seqs)), dim3(Traits::kThreads), 0, stream,
        static_cast<const __half*>(a.cache[0].data), static_cast<const __half*>(a.cache[1].data), a.block_table,
        a.seq_lens, static_cast<__half*>(a.out[0]), static_cast<__half*>(a.out[1]), a.cache[0].stride[0],
        a.cache[0].stride[1], a.cache[0].stride[2], a.cache[1].stride[0], a.cache[1].stride[1], a.cache[1].stride[2],
        a.block_size, a.num_heads, a.head_dim, a.max_blocks_per_seq, a.num_blocks);
    return cudaGetLastError();
}

}  // namespace fennix

#define FENNIX_PAGED_TO_CONTIGUOUS_INSTANCE(VEC) \
    template cudaError_t launch_paged_to_contiguous<VEC>(const PagedGatherArgs&, cudaStream_t);
#define FENNIX_PAGED_KV_TO_CONTIGUOUS_INSTANCE(VEC) \
    template cudaError_t launch_paged_kv_to_contiguous<VEC>(const PagedGatherArgs&, cudaStream_t);

// Page4 table planner kernel: one block of 512 threads turns the selected token positions of one
// group of 8 query rows into the group's Page4Tables (page4 ids, per-row visibility masks, token
// slots in use).
//
// Collection deduplicates page4s in an open-addressing table in shared memory (64-bit
// compare-and-swap to claim a slot and to OR in mask bits, an atomic minimum for the first-reference
// key), so the tables do not depend on the order in which threads insert. The occupied slots are
// then ordered by (tile set, first-reference key) with a stable radix sort of records held in
// registers, 16 per thread, and placed run by run, each run padded to a multiple of 8 entries.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "attention_numerics.cuh"
#include "flash_decode_grouped_launch.h"

namespace tavrin {

struct Page4PlanTraits {
    static constexpr int kThreads = 512;
    static constexpr int kWarps = kThreads / 32;
    static constexpr int kRows = 8;                 // query rows of a group
    static constexpr int kTableSlots = 8192;
    static constexpr int kSlotsPerThread = kTableSlots / kThreads;  // 16
    static constexpr int kDigitBits = 4;
    static constexpr int kDigits = 1 << kDigitBits;
    static constexpr int kSortPasses = 9;           // sort-key bits 0 to 35
    static constexpr int kTileSets = 8;             // 1..7 used
    static constexpr int kRunAlignment = 8;

    // Shared memory: the slot table (page4 id in the low word, -1 when empty; mask in the high
    // word), then the first-reference keys. During the sort the same bytes hold the scattered
    // records (key and id in the table area, mask in the key area) and, between scatters, the
    // per-warp digit counts at the start of the key area.
    static constexpr int kTableOffset = 0;
    static constexpr int kTableBytes = kTableSlots * 8;
    static constexpr int kKeysOffset = kTableOffset + kTableBytes;
    static constexpr int kKeysBytes = kTableSlots * 4;
    static constexpr int kSharedBytes = kPage4PlanSharedBytes;
    static_assert(kKeysOffset + kKeysBytes == kSharedBytes, "table and keys fill the block's shared memory");
    static_assert(kWarps * kDigits * 2 <= kKeysBytes, "warp digit counts fit the key area");
    static_assert(kSlotsPerThread * kThreads == kTableSlots, "every thread owns 16 slots");
};

namespace page4_plan {

constexpr uint64_t kEmptySlot = 0x00000000ffffffffull;  // page4 id -1, mask 0
constexpr uint32_t kEmptyId = 0xffffffffu;

// Tile set of a mask: bit 0 when rows 0-2 see a slot, bit 1 for rows 2-5, bit 2 for rows 5-7 (the
// rows whose vectors meet the 16-vector blocks 0-15, 16-31 and 32-47 of the decode's products).
__device__ __forceinline__ uint32_t tile_set(uint32_t mask) {
    return ((mask & 0x00000fffu) ? 1u : 0u) | ((mask & 0x00ffff00u) ? 2u : 0u) | ((mask & 0xfff00000u) ? 4u : 0u);
}

// Where the sort keeps element p of its sequence: p with its low four bits XORed with the next four.
// Thread t gathers elements 16t .. 16t + 15 one at a time, so at p itself the lanes of a warp would
// hit one shared-memory bank 128 bytes apart (a 32-way conflict on every gather, and on the
// scatters of runs of equal digits); permuted inside each aligned group of 16 they spread over the
// banks, and the sequence's order is untouched.
__device__ __forceinline__ int sorted_at(int p) { return p ^ ((p >> 4) & 15); }

// Digit `pass` of a record's 36-bit sort key (tile set << 32 | first-reference key): 4-bit digits of
// the key, then the tile set; an empty slot's key is all ones, so it sorts after every tile set.
__device__ __forceinline__ uint32_t sort_digit(uint32_t key, uint32_t id, uint32_t mask, int pass) {
    if (id == kEmptyId) return 0xfu;
    return pass < 8 ? (key >> (4 * pass)) & 0xfu : tile_set(mask);
}

// Per-digit counts packed in 16-bit fields: digit d in word d / 4, bits 16 (d % 4) and up.
struct DigitCounts {
    uint64_t word[4];

    __device__ __forceinline__ void clear() {
#pragma unroll
        for (int w = 0; w < 4; ++w) word[w] = 0;
    }
    __device__ __forceinline__ void add(uint32_t digit) {
        const uint64_t one = 1ull << (16 * (digit & 3));
#pragma unroll
        for (int w = 0; w < 4; ++w) word[w] += (digit >> 2) == static_cast<uint32_t>(w) ? one : 0ull;
    }
    __device__ __forceinline__ uint32_t get(uint32_t digit) const {
        const uint64_t w = (digit >> 2) == 0 ? word[0] : (digit >> 2) == 1 ? word[1] : (digit >> 2) == 2 ? word[2] : word[3];
        return static_cast<uint32_t>((w >> (16 * (digit & 3))) & 0xffffu);
    }
    __device__ __forceinline__ void add(const DigitCounts& other) {
#pragma unroll
        for (int w = 0; w < 4; ++w) word[w] += other.word[w];
    }
};

}  // namespace page4_plan

// Grid (groups), 512 threads, 96 KiB of dynamic shared memory. Parameters in the order of
// Page4PlanParams.
__global__ void __launch_bounds__(Page4PlanTraits::kThreads, 1) grouped_sparse_page4_plan_kernel(
    const int* __restrict__ indices, const int* __restrict__ block_table,
    const int* __restrict__ request_metadata, const int64_t* __restrict__ visibility_metadata64,
    const int* __restrict__ visibility_metadata32, int* __restrict__ block_ids_out,
    uint32_t* __restrict__ masks_out, int* __restrict__ seq_lens_out, int index_columns,
    int64_t indices_row_stride, int64_t block_table_row_stride, int num_requests, int max_blocks,
    int table_capacity, int page_size, int pages_per_block, int num_blocks) {
    using Traits = Page4PlanTraits;
    using page4_plan::DigitCounts;
    const int group = blockIdx.x;
    const int tid = threadIdx.x;
    const int lane = tid & 31;
    const int warp = tid >> 5;

    unsigned char* const smem = gpu::dynamic_shared<unsigned char>();
    unsigned long long* const table = reinterpret_cast<unsigned long long*>(smem + Traits::kTableOffset);
    uint32_t* const first_ref = reinterpret_cast<uint32_t*>(smem + Traits::kKeysOffset);

    for (int slot = tid; slot < Traits::kTableSlots; slot += Traits::kThreads) {
        table[slot] = page4_plan::kEmptySlot;
        first_ref[slot] = 0xffffffffu;
    }

    // A row of the group as every thread sees it: request (-1 when invalid), length L, visible count V
    // and full quads. Recomputed where needed rather than kept in arrays (which would live in local
    // memory); the loads hit the same addresses in every thread.
    struct RowPlan {
        int request;
        int length;
        int visible;
        int quads;
    };
    const int quads = index_columns / 4;
    const auto row_plan = [&](int r) {
        const int64_t x = static_cast<int64_t>(group) * Traits::kRows + r;
        const int request = request_metadata[x];
        RowPlan plan{-1, 0, 0, 0};
        if (request < 0 || request >= num_requests) return plan;
        plan.request = request;
        plan.length = visibility_metadata32[request];
        const int64_t position = visibility_metadata64[x];
        // V = p + 1 while that is below L, else max(L, 0); compared as p < L - 1 so that no sum overflows.
        if (position < 0) plan.visible = 0;
        else if (position < static_cast<int64_t>(plan.length) - 1) plan.visible = static_cast<int>(position + 1);
        else plan.visible = plan.length > 0 ? plan.length : 0;
        int full = plan.length / 4 < plan.visible / 4 ? plan.length / 4 : plan.visible / 4;
        plan.quads = full < quads ? full : quads;
        return plan;
    };
    __syncthreads();

    // Page4 id of token t (0 <= t < L) of a request, or -1 when its logical block lies beyond the
    // table, its block outside the cache, or its id beyond 32 bits.
    const auto resolve = [&](int request, int token) -> int {
        const int logical = token / page_size;
        if (logical >= max_blocks) return -1;
        const int block = block_table[static_cast<int64_t>(request) * block_table_row_stride + logical];
        if (block < 0 || block >= num_blocks) return -1;
        const int64_t id = static_cast<int64_t>(block) * pages_per_block + (token - logical * page_size) / 4;
        return id <= INT32_MAX ? static_cast<int>(id) : -1;
    };
    // Adds (page4 id, mask bits, first-reference key) to the table; dropped after 8192 probes.
    const auto insert = [&](int id, uint32_t bits, uint32_t key) {
        const uint32_t hash = static_cast<uint32_t>(id) * 0x9E3779B1u;
        const unsigned long long claimed = (static_cast<unsigned long long>(bits) << 32) | static_cast<uint32_t>(id);
        for (int probe = 0; probe < Traits::kTableSlots; ++probe) {
            const int slot = static_cast<int>((hash + static_cast<uint32_t>(probe)) & (Traits::kTableSlots - 1));
            const unsigned long long previous = atomicCAS(&table[slot], page4_plan::kEmptySlot, claimed);
            if (previous != page4_plan::kEmptySlot) {
                if (static_cast<uint32_t>(previous) != static_cast<uint32_t>(id)) continue;
                unsigned long long current = previous;
                while (true) {
                    const unsigned long long desired = current | (static_cast<unsigned long long>(bits) << 32);
                    if (desired == current) break;
                    const unsigned long long seen = atomicCAS(&table[slot], current, desired);
                    if (seen == current) break;
                    current = seen;
                }
            }
            atomicMin(&first_ref[slot], key);
            return;
        }
    };
    const auto reference_key = [](int row, int token) {
        return (static_cast<uint32_t>(row) << 29) + static_cast<uint32_t>(token / 4);
    };

    // ---- collection: thread k takes quad k of every row ---------------------------------------------
    for (int quad = tid; quad < quads; quad += Traits::kThreads) {
#pragma unroll 1
        for (int r = 0; r < Traits::kRows; ++r) {
            const RowPlan row = row_plan(r);
            if (row.request < 0 || quad >= row.quads) continue;
            const int* columns = indices + (static_cast<int64_t>(group) * Traits::kRows + r) * indices_row_stride + 4 * quad;
            const int c0 = columns[0];
            if (c0 < 0) continue;
            const int64_t c1 = columns[1], c2 = columns[2], c3 = columns[3];
            const bool full = c0 % 4 == 0 && c1 == c0 + int64_t{1} && c2 == c0 + int64_t{2} &&
                              c3 == c0 + int64_t{3} && c0 + int64_t{3} < row.length;
            if (full) {
                const int id = resolve(row.request, c0);
                if (id >= 0) insert(id, 0xfu << (4 * r), reference_key(r, c0));
                continue;
            }
            const int tokens[4] = {c0, static_cast<int>(c1), static_cast<int>(c2), static_cast<int>(c3)};
#pragma unroll
            for (int i = 0; i < 4; ++i) {
                const int token = tokens[i];
                if (token < 0 || token >= row.length) continue;
                const int id = resolve(row.request, token);
                if (id >= 0) insert(id, 1u << (4 * r + token % 4), reference_key(r, token));
            }
        }
    }
    // ---- the tails: the partial last page4 of each row's visible range ------------------------------
    if (tid < Traits::kRows) {
        const int r = tid;
        const RowPlan row = row_plan(r);
        const int remainder = row.visible % 4;
        const int tail_base = row.visible - remainder;
        const int column = 4 * row.quads;
        // The tail column is read only when there is a tail (a row without visible tokens may have a
        // negative quad count) and the column exists.
        if (row.request >= 0 && remainder > 0 && column < index_columns) {
            const int token = indices[(static_cast<int64_t>(group) * Traits::kRows + r) * indices_row_stride + column];
            if (token == tail_base && token < row.length) {
                const int id = resolve(row.request, token);
                if (id >= 0) insert(id, ((1u << remainder) - 1u) << (4 * r), reference_key(r, token));
            }
        }
    }
    __syncthreads();

    // ---- records: 16 consecutive slots per thread: first-reference key, page4 id, mask ---------------
    uint32_t record_key[Traits::kSlotsPerThread];
    uint32_t record_id[Traits::kSlotsPerThread];
    uint32_t record_mask[Traits::kSlotsPerThread];
#pragma unroll
    for (int j = 0; j < Traits::kSlotsPerThread; ++j) {
        const int slot = Traits::kSlotsPerThread * tid + j;
        const unsigned long long value = table[slot];
        record_id[j] = static_cast<uint32_t>(value);
        record_mask[j] = static_cast<uint32_t>(value >> 32);
        record_key[j] = first_ref[slot];
    }

    // ---- stable LSD radix sort, 4-bit digits; records stay blocked (thread t: elements 16t..16t+15) ---
    unsigned long long* const scatter_key_id = table;  // (key | id << 32) of each placed record
    uint32_t* const scatter_mask = first_ref;
    unsigned long long* const warp_counts = reinterpret_cast<unsigned long long*>(first_ref);  // [warp][4]
    // Of the last pass (the tile-set digit): counts and run starts. That pass always runs and sets
    // them; they start cleared all the same, so no path can read them unset.
    DigitCounts digit_total, digit_base;
    digit_total.clear();
    digit_base.clear();
#pragma unroll 1
    for (int pass = 0; pass < Traits::kSortPasses; ++pass) {
        DigitCounts own;
        own.clear();
#pragma unroll
        for (int j = 0; j < Traits::kSlotsPerThread; ++j)
            own.add(page4_plan::sort_digit(record_key[j], record_id[j], record_mask[j], pass));
        // Inclusive scan of the packed counts over the warp's lanes (fields never carry: at most 512).
        DigitCounts scan = own;
#pragma unroll
        for (int offset = 1; offset < 32; offset <<= 1) {
#pragma unroll
            for (int w = 0; w < 4; ++w) {
                const unsigned long long from = __shfl_up_sync(kFullWarpMask, static_cast<unsigned long long>(scan.word[w]), offset);
                if (lane >= offset) scan.word[w] += from;
            }
        }
        __syncthreads();  // the previous pass's gathers are done with the key area
        if (lane == 31) {
#pragma unroll
            for (int w = 0; w < 4; ++w) warp_counts[4 * warp + w] = scan.word[w];
        }
        __syncthreads();
        DigitCounts before_warp, total;
        before_warp.clear();
        total.clear();
#pragma unroll 1
        for (int v = 0; v < Traits::kWarps; ++v) {
            DigitCounts counts;
#pragma unroll
            for (int w = 0; w < 4; ++w) counts.word[w] = warp_counts[4 * v + w];
            if (v < warp) before_warp.add(counts);
            total.add(counts);
        }
        __syncthreads();  // every thread has read the counts before the scatter overwrites them
        // Start of each digit's output range, then this thread's first position per digit.
        DigitCounts start;
        start.clear();
        uint32_t running = 0;
#pragma unroll
        for (uint32_t d = 0; d < Traits::kDigits; ++d) {
            const uint32_t first = running + before_warp.get(d) + scan.get(d) - own.get(d);
            start.word[d >> 2] |= static_cast<uint64_t>(first) << (16 * (d & 3));
            running += total.get(d);
        }
        if (pass == Traits::kSortPasses - 1) {
            digit_total = total;
            running = 0;
            digit_base.clear();
#pragma unroll
            for (uint32_t d = 0; d < Traits::kDigits; ++d) {
                digit_base.word[d >> 2] |= static_cast<uint64_t>(running) << (16 * (d & 3));
                running += total.get(d);
            }
        }
        DigitCounts placed;
        placed.clear();
#pragma unroll
        for (int j = 0; j < Traits::kSlotsPerThread; ++j) {
            const uint32_t digit = page4_plan::sort_digit(record_key[j], record_id[j], record_mask[j], pass);
            const uint32_t position = start.get(digit) + placed.get(digit);
            placed.add(digit);
            const int at = page4_plan::sorted_at(static_cast<int>(position));
            scatter_key_id[at] = (static_cast<unsigned long long>(record_id[j]) << 32) | record_key[j];
            scatter_mask[at] = record_mask[j];
        }
        __syncthreads();
#pragma unroll
        for (int j = 0; j < Traits::kSlotsPerThread; ++j) {
            const int at = page4_plan::sorted_at(Traits::kSlotsPerThread * tid + j);
            const unsigned long long key_id = scatter_key_id[at];
            record_id[j] = static_cast<uint32_t>(key_id >> 32);
            record_mask[j] = scatter_mask[at];
            record_key[j] = static_cast<uint32_t>(key_id);
        }
    }
    // After the last scatter the records lie in sorted order in the scatter arrays (element e at
    // sorted_at(e)).

    // ---- runs: one per tile set 1..7, each starting at a multiple of 8 ------------------------------
    uint32_t run_offset[Traits::kTileSets];
    uint32_t total_entries = 0;
#pragma unroll
    for (int c = 1; c < Traits::kTileSets; ++c) {
        run_offset[c] = total_entries;
        const uint32_t n = digit_total.get(c);
        total_entries += (n + Traits::kRunAlignment - 1) / Traits::kRunAlignment * Traits::kRunAlignment;
    }
    run_offset[0] = 0;
    uint32_t occupied = 0;
#pragma unroll
    for (int c = 1; c < Traits::kTileSets; ++c) occupied += digit_total.get(c);

    const int64_t out_row = static_cast<int64_t>(group) * table_capacity;
    for (int e = tid; e < static_cast<int>(occupied); e += Traits::kThreads) {
        const int at = page4_plan::sorted_at(e);
        const uint32_t mask = scatter_mask[at];
        const uint32_t id = static_cast<uint32_t>(scatter_key_id[at] >> 32);
        const uint32_t set = page4_plan::tile_set(mask);
        uint32_t offset = 0, first = 0;
#pragma unroll
        for (int c = 1; c < Traits::kTileSets; ++c) {
            if (set == static_cast<uint32_t>(c)) {
                offset = run_offset[c];
                first = digit_base.get(c);
            }
        }
        const uint32_t position = offset + (static_cast<uint32_t>(e) - first);
        if (position < static_cast<uint32_t>(table_capacity)) {
            block_ids_out[out_row + position] = static_cast<int>(id);
            masks_out[out_row + position] = mask;
        }
    }
#pragma unroll
    for (int c = 1; c < Traits::kTileSets; ++c) {
        if (tid != c) continue;  // thread c pads run c
        const uint32_t n = digit_total.get(c);
        const uint32_t end = run_offset[c] + (n + Traits::kRunAlignment - 1) / Traits::kRunAlignment * Traits::kRunAlignment;
        for (uint32_t position = run_offset[c] + n; position < end; ++position) {
            if (position >= static_cast<uint32_t>(table_capacity)) break;
            block_ids_out[out_row + position] = 0;
            masks_out[out_row + position] = 0u;
        }
    }
    if (tid == 0) {
        const uint32_t used = total_entries < static_cast<uint32_t>(table_capacity) ? total_entries
                                                                                    : static_cast<uint32_t>(table_capacity);
        seq_lens_out[group] = static_cast<int>(4 * used);
    }
}

}  // namespace tavrin

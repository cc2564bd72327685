// Addressing of a paged key/value cache [num_blocks, block_size, num_kv_heads, head_dim].
//
// Token t of sequence b lives in physical block block_table[b * max_blocks_per_seq +
// t / block_size], slot t % block_size. Element d of KV head g of that token is at
// block * stride_block + slot * stride_slot + g * stride_head + d elements from the cache base;
// the head dimension is always unit stride.
//
// The block table and the sequence lengths come from the caller, so device code never trusts
// them: a length is clamped to the tokens one block-table row can address, and a block id outside
// [0, num_blocks) is reported as kInvalidPhysicalBlock instead of being dereferenced.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

namespace tavrin {

// Stands for a block-table entry outside the cache; tokens in it are masked.
constexpr int kInvalidPhysicalBlock = -1;

// Element strides of one cache tensor's first three dimensions.
struct PagedCacheStrides {
    int64_t block;
    int64_t slot;
    int64_t head;
};

// Tokens addressable by one row of the block table, saturated at INT32_MAX; 0 when either
// extent is below 1 (a zero block_size then never reaches a division).
__host__ __device__ __forceinline__ int paged_kv_capacity(int block_size, int max_blocks_per_seq) {
    if (block_size < 1 || max_blocks_per_seq < 1) return 0;
    const int64_t capacity = static_cast<int64_t>(block_size) * max_blocks_per_seq;
    return capacity > INT32_MAX ? INT32_MAX : static_cast<int>(capacity);
}

// A sequence length as the kernels use it: never beyond the row's capacity, never negative.
__device__ __forceinline__ int clamped_seq_len(int seq_len, int kv_capacity) {
    const int len = seq_len < kv_capacity ? seq_len : kv_capacity;
    return len > 0 ? len : 0;
}

// Physical block holding logical block `logical_block` of sequence `seq`, or
// kInvalidPhysicalBlock when the table names a block the cache does not have.
__device__ __forceinline__ int physical_block_of(const int* __restrict__ block_table, int seq,
                                                 int max_blocks_per_seq, int logical_block,
                                                 int num_blocks) {
    const int block =
        block_table[static_cast<int64_t>(seq) * max_blocks_per_seq + logical_block];
    return (block >= 0 && block < num_blocks) ? block : kInvalidPhysicalBlock;
}

// Element offset of the first head-dimension element of (block, slot, kv_head). None of them is
// ever negative, nor is a stride, so the products are taken unsigned: a 32-bit by 64-bit unsigned
// multiply takes half the instructions of a signed one, and these sit in the hot loops.
__device__ __forceinline__ int64_t page_row_offset(int block, int slot, int kv_head,
                                                   const PagedCacheStrides& strides) {
    const uint64_t offset = static_cast<uint64_t>(static_cast<uint32_t>(block)) * static_cast<uint64_t>(strides.block) +
                            static_cast<uint64_t>(static_cast<uint32_t>(slot)) * static_cast<uint64_t>(strides.slot) +
                            static_cast<uint64_t>(static_cast<uint32_t>(kv_head)) * static_cast<uint64_t>(strides.head);
    return static_cast<int64_t>(offset);
}

}  // namespace tavrin

// Host-side interface of the FP8 paged cache expansion: the kernel's parameters and the launch of
// its four instances. Plain C++ and CUDA-runtime types only: the entry file (.cpp, with torch) and
// the instance file (.cu, without torch) both include it.
//
// ------------------------------------------------------------------------------------------------
// What the entry functions must guarantee before calling in (the kernel relies on it):
//
//  * k_cache, v_cache: UINT8 [num_blocks, in_block_size, num_kv_heads, head_dim], k_out, v_out:
//    FP16 [num_seqs * out_blocks_per_seq (+ spare), out_block_size, num_kv_heads, head_dim], each
//    with unit last stride and even strides in dimensions 0 to 2, data aligned to two elements
//    (element pairs are read and written with one access); head_dim even.
//  * block_table [num_seqs, max_blocks_per_seq] and seq_lens [num_seqs] dense INT32.
//  * Every capacity and extent fits in 32 bits: max_blocks_per_seq * in_block_size and
//    out_blocks_per_seq * out_block_size <= INT32_MAX, the first no larger than the second.
//
// What the kernel guards itself (so user-controlled indices never leave the tensors):
//  * seq_lens[b] is clamped to [0, max_blocks_per_seq * in_block_size].
//  * A block id outside [0, num_blocks) is never dereferenced: its tokens are written as zeros.
// ------------------------------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "launch_interface.h"  // cudaStream_t

namespace tavrin {

constexpr int kFp8BridgeE4m3 = 1;
constexpr int kFp8BridgeE5m2 = 2;

struct Fp8KvBridgeParams {
    const void* k_cache;        // UINT8 codes
    const void* v_cache;
    const int* block_table;
    const int* seq_lens;
    void* k_out;                // FP16
    void* v_out;
    int num_seqs;
    int max_blocks_per_seq;
    int in_block_size;
    int out_blocks_per_seq;
    int out_block_size;
    int num_kv_heads;
    int head_dim;
    int64_t k_cache_stride[3];  // elements (bytes) of dimensions 0, 1, 2
    int64_t v_cache_stride[3];
    int64_t k_out_stride[3];    // FP16 elements
    int64_t v_out_stride[3];
    float k_scale;
    float v_scale;
    int num_blocks;             // blocks of the input caches
};

// One thread per element pair (d, d + 1) of one token and KV head of K and V together: grid
// (ceil(out_capacity * num_kv_heads * head_dim / 2 / 256), num_seqs), 256 threads, no shared
// memory; an empty grid is not launched. Tokens below seq_lens[b] are decoded (times the scales
// unless UNIT_SCALE) into sequence b's run of output blocks, tokens up to the next multiple of 16
// (below out_capacity) are zeroed, later ones are left alone. No error check.
// Instances: FMT in {1 (E4M3), 2 (E5M2)} x UNIT_SCALE in {false, true}.
template <int FMT, bool UNIT_SCALE>
void launch_fp8_paged_kv_to_fp16(const Fp8KvBridgeParams& params, cudaStream_t stream);

}  // namespace tavrin

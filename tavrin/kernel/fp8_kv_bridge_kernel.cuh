// Expansion of a paged FP8 key/value cache (E4M3 or E5M2 codes) into an FP16 paged workspace in
// which every sequence owns a fixed run of consecutive output blocks. One thread per pair of
// adjacent head-dimension elements of one token and KV head, for K and V together: one 16-bit
// read per input cache, one 32-bit write per output cache. Included by the instance file; everyone
// else uses fp8_kv_bridge_launch.h.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "fp8_decode.cuh"
#include "fp8_kv_bridge_launch.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

struct Fp8KvBridgeTraits {
    static constexpr int kThreads = 256;
    // Tokens from a sequence's length up to the next multiple of this are zeroed.
    static constexpr int kZeroFillGranule = 16;
};

namespace fp8_bridge {

// The FP16 bit pattern of one code: E5M2 is the high byte of a binary16 value (unit scale: the
// code moved up by 8 bits, infinities and NaNs carried over); E4M3 is decoded exactly in FP32.
// Unless UNIT_SCALE the value is multiplied by the scale in FP32 and rounded to nearest-even.
template <int FMT, bool UNIT_SCALE>
__device__ __forceinline__ uint32_t code_to_half_bits(uint32_t code, float scale) {
    static_assert(FMT == kFp8BridgeE4m3 || FMT == kFp8BridgeE5m2, "FP8 formats");
    if constexpr (FMT == kFp8BridgeE5m2 && UNIT_SCALE) {
        return code << 8;
    } else {
        const uint8_t byte = static_cast<uint8_t>(code);
        float value = FMT == kFp8BridgeE4m3 ? fp8_e4m3_to_float(byte) : fp8_e5m2_to_float(byte);
        if constexpr (!UNIT_SCALE) value *= scale;
        return __half_as_ushort(__float2half_rn(value));
    }
}

// Two codes read as one 16-bit word (element d in the low byte) -> two FP16 values in one 32-bit
// word (element d in the low half).
template <int FMT, bool UNIT_SCALE>
__device__ __forceinline__ uint32_t decode_pair(uint32_t codes, float scale) {
    return code_to_half_bits<FMT, UNIT_SCALE>(codes & 0xffu, scale) |
           (code_to_half_bits<FMT, UNIT_SCALE>(codes >> 8, scale) << 16);
}

__device__ __forceinline__ uint64_t element_offset(uint64_t block, uint32_t slot, uint32_t head,
                                                   uint32_t d, const int64_t (&stride)[3]) {
    return block * static_cast<uint64_t>(stride[0]) + slot * static_cast<uint64_t>(stride[1]) +
           head * static_cast<uint64_t>(stride[2]) + d;
}

}  // namespace fp8_bridge

template <int FMT, bool UNIT_SCALE>
__global__ void __launch_bounds__(Fp8KvBridgeTraits::kThreads)
    fp8_paged_kv_to_fp16_kernel(const Fp8KvBridgeParams p) {
    const int b = static_cast<int>(blockIdx.y);
    if (b >= p.num_seqs) return;
    // Capacities fit in 32 bits (checked by the host); the element count of a run may not.
    const int out_capacity = p.out_blocks_per_seq * p.out_block_size;
    const int in_capacity = p.max_blocks_per_seq * p.in_block_size;
    const uint32_t pairs = static_cast<uint32_t>(p.head_dim) / 2;
    const uint64_t per_token = static_cast<uint64_t>(p.num_kv_heads) * pairs;
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const uint64_t total = static_cast<uint64_t>(out_capacity) * per_token;
    if (i >= total) return;
    // Token and pair within the token: a 32-bit division whenever the run allows it (the same
    // choice for the whole grid).
    uint32_t t, in_token;
    if (total <= UINT32_MAX) {
        const uint32_t i32 = static_cast<uint32_t>(i), per_token32 = static_cast<uint32_t>(per_token);
        t = i32 / per_token32;
        in_token = i32 - t * per_token32;
    } else {
        t = static_cast<uint32_t>(i / per_token);
        in_token = static_cast<uint32_t>(i - static_cast<uint64_t>(t) * per_token);
    }
    const uint32_t head = in_token / pairs;
    const uint32_t d = 2 * (in_token - head * pairs);

    // The sequence's length within what its block-table row addresses; zero fill up to the next
    // multiple of 16 within its output run.
    const int len = clamped_seq_len(p.seq_lens[b], in_capacity);
    const int64_t fill_end = (static_cast<int64_t>(len) + Fp8KvBridgeTraits::kZeroFillGranule - 1) &
                             ~static_cast<int64_t>(Fp8KvBridgeTraits::kZeroFillGranule - 1);
    const int64_t limit = fill_end < out_capacity ? fill_end : out_capacity;
    if (static_cast<int64_t>(t) >= limit) return;

    uint32_t k_pair = 0u, v_pair = 0u;  // +0.0, +0.0
    if (static_cast<int64_t>(t) < len) {
        const uint32_t in_block_size = static_cast<uint32_t>(p.in_block_size);
        const int block = physical_block_of(p.block_table, b, p.max_blocks_per_seq,
                                            static_cast<int>(t / in_block_size), p.num_blocks);
        if (block != kInvalidPhysicalBlock) {
            const uint32_t slot = t % in_block_size;
            const auto* k_codes = static_cast<const uint8_t*>(p.k_cache);
            const auto* v_codes = static_cast<const uint8_t*>(p.v_cache);
            const uint32_t k_word = *reinterpret_cast<const uint16_t*>(
                k_codes + fp8_bridge::element_offset(static_cast<uint32_t>(block), slot, head, d, p.k_cache_stride));
            const uint32_t v_word = *reinterpret_cast<const uint16_t*>(
                v_codes + fp8_bridge::element_offset(static_cast<uint32_t>(block), slot, head, d, p.v_cache_stride));
            k_pair = fp8_bridge::decode_pair<FMT, UNIT_SCALE>(k_word, p.k_scale);
            v_pair = fp8_bridge::decode_pair<FMT, UNIT_SCALE>(v_word, p.v_scale);
        }
    }
    const uint32_t out_block_size = static_cast<uint32_t>(p.out_block_size);
    const uint64_t out_block =
        static_cast<uint64_t>(b) * static_cast<uint64_t>(p.out_blocks_per_seq) + t / out_block_size;
    const uint32_t out_slot = t % out_block_size;
    auto* k_out = static_cast<__half*>(p.k_out);
    auto* v_out = static_cast<__half*>(p.v_out);
    *reinterpret_cast<uint32_t*>(k_out + fp8_bridge::element_offset(out_block, out_slot, head, d, p.k_out_stride)) =
        k_pair;
    *reinterpret_cast<uint32_t*>(v_out + fp8_bridge::element_offset(out_block, out_slot, head, d, p.v_out_stride)) =
        v_pair;
}

template <int FMT, bool UNIT_SCALE>
void launch_fp8_paged_kv_to_fp16(const Fp8KvBridgeParams& params, cudaStream_t stream) {
    using Traits = Fp8KvBridgeTraits;
    const int64_t out_capacity = static_cast<int64_t>(params.out_blocks_per_seq) * params.out_block_size;
    const int64_t pairs_per_seq = out_capacity * params.num_kv_heads * (params.head_dim / 2);
    const int64_t blocks = (pairs_per_seq + Traits::kThreads - 1) / Traits::kThreads;
    if (blocks <= 0 || params.num_seqs <= 0) return;  // nothing to write: not a launch
    // A grid too large for the device is left to the launch to refuse, not narrowed here.
    const dim3 grid(static_cast<unsigned>(blocks > UINT32_MAX ? UINT32_MAX : blocks),
                    static_cast<unsigned>(params.num_seqs), 1);
    gpu::launch<&fp8_paged_kv_to_fp16_kernel<FMT, UNIT_SCALE>>(grid, dim3(Traits::kThreads, 1, 1), 0,
                                                               stream, params);
}

}  // namespace tavrin

#define TAVRIN_FP8_KV_BRIDGE_INSTANCE(FMT, UNIT_SCALE) \
    template void launch_fp8_paged_kv_to_fp16<FMT, UNIT_SCALE>(const Fp8KvBridgeParams&, cudaStream_t);

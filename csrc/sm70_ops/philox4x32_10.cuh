// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw ("Parallel random
// numbers: as easy as 1, 2, 3", SC 2011): ten rounds over a 128-bit counter under a 64-bit key, and
// the stream of one subsequence as cuRAND's device API draws it (the state curand_init gives for
// (seed, subsequence, offset), four-value draws, the uniform conversion), so that a kernel can
// regenerate any value of PyTorch's element-wise random draws without drawing the ones before it.
//
// Host and device functions: the tests run them on the CPU against published test vectors.
#pragma once

#include <gpu/cuda.h>

#include <cstdint>

namespace calvor {

constexpr uint32_t kPhiloxMultiplier0 = 0xD2511F53u;
constexpr uint32_t kPhiloxMultiplier1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxKeyIncrement0 = 0x9E3779B9u;  // golden ratio
constexpr uint32_t kPhiloxKeyIncrement1 = 0xBB67AE85u;  // sqrt(3) - 1
constexpr int kPhiloxRounds = 10;
constexpr int kPhiloxWordsPerBlock = 4;

__host__ __device__ __forceinline__ uint32_t multiply_high_low(uint32_t a, uint32_t b, uint32_t& low) {
    const uint64_t product = static_cast<uint64_t>(a) * b;
    low = static_cast<uint32_t>(product);
    return static_cast<uint32_t>(product >> 32);
}

// The four 32-bit words of the block at `counter` under `key`.
__host__ __device__ __forceinline__ uint4 philox4x32_10(uint4 counter, uint2 key) {
#pragma unroll
    for (int round = 0; round < kPhiloxRounds; ++round) {
        if (round > 0) {
            key.x += kPhiloxKeyIncrement0;
            key.y += kPhiloxKeyIncrement1;
        }
        uint32_t low0, low1;
        const uint32_t high0 = multiply_high_low(kPhiloxMultiplier0, counter.x, low0);
        const uint32_t high1 = multiply_high_low(kPhiloxMultiplier1, counter.z, low1);
        counter = make_uint4(high1 ^ counter.y ^ key.x, low1, high0 ^ counter.w ^ key.y, low0);
    }
    return counter;
}

// Adds `blocks` to the 128-bit counter (x is the lowest word), with the carry through to w.
__host__ __device__ __forceinline__ void advance_counter(uint4& counter, uint64_t blocks) {
    const uint64_t low = (static_cast<uint64_t>(counter.y) << 32) | counter.x;
    const uint64_t sum = low + blocks;
    counter.x = static_cast<uint32_t>(sum);
    counter.y = static_cast<uint32_t>(sum >> 32);
    if (sum < blocks && ++counter.z == 0) ++counter.w;
}

// One subsequence's stream of 32-bit words, positioned as cuRAND's Philox4_32_10 state is: the
// next four-value draw starts at word `sub_position` of the block at `counter`. (cuRAND also keeps
// that block; here it is computed when a draw needs it.)
struct PhiloxStream {
    uint4 counter;
    uint2 key;
    int sub_position;
};

// The state curand_init(seed, subsequence, offset) gives: the key is the seed, the counter holds
// offset / 4 in its low 64 bits and the subsequence in its high 64 bits, and the draw starts
// offset mod 4 words into that block.
__host__ __device__ __forceinline__ PhiloxStream philox_stream(uint64_t seed, uint64_t subsequence, uint64_t offset) {
    PhiloxStream stream;
    stream.key = make_uint2(static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32));
    const uint64_t skipped_blocks = offset / kPhiloxWordsPerBlock;
    stream.counter = make_uint4(static_cast<uint32_t>(skipped_blocks), static_cast<uint32_t>(skipped_blocks >> 32),
                                static_cast<uint32_t>(subsequence), static_cast<uint32_t>(subsequence >> 32));
    stream.sub_position = static_cast<int>(offset % kPhiloxWordsPerBlock);
    return stream;
}

// Skips `draws` four-value draws: each moves the counter on by exactly one block, whatever the
// sub-position, so skipping is one addition to the counter.
__host__ __device__ __forceinline__ void skip_draws(PhiloxStream& stream, uint64_t draws) {
    advance_counter(stream.counter, draws);
}

__host__ __device__ __forceinline__ uint32_t word_of(uint4 words, int index) {
    return index == 0 ? words.x : index == 1 ? words.y : index == 2 ? words.z : words.w;
}

// cuRAND's four-value draw (curand4): the four words from the sub-position on, continuing into the
// next block when the sub-position is not 0; the stream then stands one block further.
__host__ __device__ __forceinline__ uint4 draw4(PhiloxStream& stream) {
    const uint4 current = philox4x32_10(stream.counter, stream.key);
    advance_counter(stream.counter, 1);
    if (stream.sub_position == 0) return current;
    const uint4 next = philox4x32_10(stream.counter, stream.key);
    switch (stream.sub_position) {
        case 1: return make_uint4(current.y, current.z, current.w, next.x);
        case 2: return make_uint4(current.z, current.w, next.x, next.y);
        default: return make_uint4(current.w, next.x, next.y, next.z);
    }
}

// Word `component` (0 to 3) of the next four-value draw, without drawing: one block, the current
// one or the next.
__host__ __device__ __forceinline__ uint32_t draw_word(const PhiloxStream& stream, int component) {
    const int position = stream.sub_position + component;
    uint4 counter = stream.counter;
    if (position >= kPhiloxWordsPerBlock) advance_counter(counter, 1);
    return word_of(philox4x32_10(counter, stream.key), position % kPhiloxWordsPerBlock);
}

// cuRAND's uniform conversion: n * 2^-32 + 2^-33 in one fused multiply-add on the rounded float
// of n, so the value lies in (0, 1].
__host__ __device__ __forceinline__ float uniform_from_word(uint32_t word) {
    constexpr float kTwoPowMinus32 = 0x1p-32f;
    constexpr float kTwoPowMinus33 = 0x1p-33f;
    return fmaf(static_cast<float>(word), kTwoPowMinus32, kTwoPowMinus33);
}

}  // namespace calvor

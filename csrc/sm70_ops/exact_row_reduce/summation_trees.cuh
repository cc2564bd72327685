// The 15 orders in which four values a, b, c, d (of ranks 0, 1, 2, 3) are added two at a time.
// Every + is one FP32 add rounded to nearest even with subnormals kept, its left operand first;
// nothing is fused, reassociated or computed wider, so a code and four inputs fix the result bit
// for bit on every rank and in every run.
#pragma once

#include <gpu/cuda.h>

#include <cstdint>

namespace pomrel {

constexpr int kSummationTrees = 15;
// What a code outside the table yields: a quiet NaN that no sum of inputs produces by chance.
constexpr unsigned int kUnknownCodeBits = 0x7FFFFFFFu;

__device__ __forceinline__ float summation_tree(uint8_t code, float a, float b, float c, float d) {
    switch (code) {
        case 0: return a + (b + (c + d));
        case 1: return a + ((b + c) + d);
        case 2: return a + ((b + d) + c);
        case 3: return (a + b) + (c + d);
        case 4: return (a + c) + (b + d);
        case 5: return (a + d) + (b + c);
        case 6: return (a + (b + c)) + d;
        case 7: return ((a + b) + c) + d;
        case 8: return ((a + c) + b) + d;
        case 9: return (a + (b + d)) + c;
        case 10: return ((a + b) + d) + c;
        case 11: return ((a + d) + b) + c;
        case 12: return (a + (c + d)) + b;
        case 13: return ((a + c) + d) + b;
        case 14: return ((a + d) + c) + b;
        default: return __uint_as_float(kUnknownCodeBits);
    }
}

}  // namespace pomrel

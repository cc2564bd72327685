// CUTLASS on the host layer: Volta's mma.sync m8n8k4 as the layer's gpu::mma_m8n8k4.
//
// Stands in for CUTLASS's own cutlass/arch/mma_sm70.h (this folder comes first on the include path
// of the host build's CUTLASS translation units), whose operator() has no host form. Every Volta
// tensor-op MMA of CUTLASS ends in one of these calls, with each lane holding its operands in the
// instruction's register layout for the operand layouts named. The layer computes the row.col
// form; a column-major A or a row-major B holds, in the lanes of a quad, the transpose of the
// 4x4 piece that row.col expects, so those operands are first transposed within the quad by
// shuffles. The accumulator layout is the same for every operand layout.
#pragma once

#include <cstring>
#include <type_traits>

#include <gpu/wmma.h>

#include "cutlass/arch/mma.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/numeric_types.h"

#define CUTLASS_ARCH_MMA_SM70_SUPPORTED

namespace cutlass {
namespace arch {

namespace host_sm70 {

// x holds one row (or column) of a 4x4 piece per lane of the quad; returns the lane's column (or
// row): out[i] of lane t is x[t] of lane i of the same quad.
inline void transpose_in_quad(__half2 (&out)[2], Array<half_t, 4> const& x) {
    const int lane = static_cast<int>(::gpu::host::lane_id());
    const int t = lane & 3;
    __half in[4];
    std::memcpy(in, &x, sizeof(in));
    __half got[4];
    for (int j = 0; j < 4; ++j) {
        // Round j: every lane hands over the element that lane (t - j) mod 4 needs, and takes its
        // own element from lane (t + j) mod 4.
        const int source = (t + j) & 3;
        got[source] = __shfl_sync(0xffffffffu, in[(t - j) & 3], (lane & ~3) | source);
    }
    out[0] = __halves2half2(got[0], got[1]);
    out[1] = __halves2half2(got[2], got[3]);
}

inline void as_half2(__half2 (&out)[2], Array<half_t, 4> const& x) { std::memcpy(out, &x, sizeof(out)); }

}  // namespace host_sm70

// F16 or F32 = F16 * F16 + the same, any operand layouts.
template <typename LayoutA, typename LayoutB, typename ElementC>
struct Mma<gemm::GemmShape<8, 8, 4>, 8, half_t, LayoutA, half_t, LayoutB, ElementC, layout::RowMajor,
           OpMultiplyAdd> {
    static_assert(std::is_same<ElementC, half_t>::value || std::is_same<ElementC, float>::value,
                  "Volta's m8n8k4 accumulates in F16 or F32");

    using Shape = gemm::GemmShape<8, 8, 4>;
    using ElementA = half_t;
    using FragmentA = Array<half_t, 4>;
    using ElementB = half_t;
    using FragmentB = Array<half_t, 4>;
    using LayoutC = layout::RowMajor;
    using FragmentC = Array<ElementC, 8>;
    using Operator = OpMultiplyAdd;
    using ArchTag = arch::Sm70;

    CUTLASS_HOST_DEVICE
    void operator()(FragmentC& d, FragmentA const& a, FragmentB const& b, FragmentC const& c) {
        __half2 a_row[2], b_col[2];
        if (std::is_same<LayoutA, layout::RowMajor>::value) {
            host_sm70::as_half2(a_row, a);
        } else {
            host_sm70::transpose_in_quad(a_row, a);
        }
        if (std::is_same<LayoutB, layout::ColumnMajor>::value) {
            host_sm70::as_half2(b_col, b);
        } else {
            host_sm70::transpose_in_quad(b_col, b);
        }
        if constexpr (std::is_same<ElementC, float>::value) {
            float acc_in[8], acc_out[8];
            std::memcpy(acc_in, &c, sizeof(acc_in));
            ::gpu::mma_m8n8k4(acc_out, a_row, b_col, acc_in);
            std::memcpy(&d, acc_out, sizeof(acc_out));
        } else {
            __half2 acc_in[4], acc_out[4];
            std::memcpy(acc_in, &c, sizeof(acc_in));
            ::gpu::mma_m8n8k4(acc_out, a_row, b_col, acc_in);
            std::memcpy(&d, acc_out, sizeof(acc_out));
        }
    }
};

// The whole warp's 16x16x4: the four quad pairs' 8x8x4 products at once.
template <typename LayoutA, typename LayoutB, typename ElementC, typename LayoutC, typename Operator>
struct Mma<gemm::GemmShape<16, 16, 4>, 32, half_t, LayoutA, half_t, LayoutB, ElementC, LayoutC, Operator>
    : public Mma<gemm::GemmShape<8, 8, 4>, 8, half_t, LayoutA, half_t, LayoutB, ElementC, LayoutC, Operator> {
    using Shape = gemm::GemmShape<16, 16, 4>;
};

}  // namespace arch
}  // namespace cutlass

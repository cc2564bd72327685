// CUTLASS on the host layer: Volta's mma.sync m8n8k4 as the layer's gpu::mma_m8n8k4.
//
// Stands in for CUTLASS's own cutlass/arch/mma_sm70.h (this folder comes first on the include path
// of the host build's CUTLASS translation units), whose operator() has no host form. Every Volta
// tensor-op MMA of CUTLASS ends in one of these calls, with each lane holding its operands in the
// instruction's register layout for the operand layouts named. The layer computes the row.col
// form; a column-major A or a row-major B holds, in the lanes of a quad, the transpose of the
// 4x4 piece that row.col expects, so those operands are first transposed within the quad (one
// exchange among the lanes of each quad). The accumulator layout is the same for every operand
// layout.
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

// The operands of one lane, as held (in) and in the row.col form (out).
struct QuadOperands {
    __half a[4], b[4];
    __half2 a_out[2], b_out[2];
    bool transpose_a, transpose_b;
};

// A quad's lanes each hold one row (or column) of a 4x4 piece of an operand; the transposed
// operand's lane t holds element t of every lane of its quad: out[i] of lane t is in[t] of lane i.
// One exchange within the quads of the warp serves both operands.
inline void to_row_col(__half2 (&a_row)[2], __half2 (&b_col)[2], Array<half_t, 4> const& a, Array<half_t, 4> const& b,
                       bool transpose_a, bool transpose_b) {
    QuadOperands mine;
    std::memcpy(mine.a, &a, sizeof(mine.a));
    std::memcpy(mine.b, &b, sizeof(mine.b));
    mine.transpose_a = transpose_a;
    mine.transpose_b = transpose_b;
    ::gpu::host::warp_rendezvous(0xffffffffu, &mine, [](void* const* lane_data) {
        for (int lane = 0; lane < 32; ++lane) {
            auto* me = static_cast<QuadOperands*>(lane_data[lane]);
            if (me == nullptr) ::gpu::host::kernel_fault("Volta mma.sync needs all 32 lanes of the warp");
            __half a_row[4], b_col[4];
            for (int i = 0; i < 4; ++i) {
                const auto* other = static_cast<const QuadOperands*>(lane_data[(lane & ~3) | i]);
                if (other == nullptr) ::gpu::host::kernel_fault("Volta mma.sync needs all 32 lanes of the warp");
                a_row[i] = me->transpose_a ? other->a[lane & 3] : me->a[i];
                b_col[i] = me->transpose_b ? other->b[lane & 3] : me->b[i];
            }
            std::memcpy(me->a_out, a_row, sizeof(a_row));
            std::memcpy(me->b_out, b_col, sizeof(b_col));
        }
    });
    std::memcpy(a_row, mine.a_out, sizeof(mine.a_out));
    std::memcpy(b_col, mine.b_out, sizeof(mine.b_out));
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
        constexpr bool kTransposeA = !std::is_same<LayoutA, layout::RowMajor>::value;
        constexpr bool kTransposeB = !std::is_same<LayoutB, layout::ColumnMajor>::value;
        __half2 a_row[2], b_col[2];
        if (kTransposeA || kTransposeB) {
            host_sm70::to_row_col(a_row, b_col, a, b, kTransposeA, kTransposeB);
        } else {
            host_sm70::as_half2(a_row, a);
            host_sm70::as_half2(b_col, b);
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

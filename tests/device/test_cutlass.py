"""CUTLASS's Volta tensor-op GEMM run on the device layer (host build), against an FP64 product.

The kernel is CUTLASS's own: the two-stage pipelined threadblock MMA with predicated global tile
iterators, the warp-level Volta MMA (mma.sync m8n8k4) and the Volta epilogue, on a 64x64x32 tile
with four warps. CUTLASS's iterators were written for the hardware's lane layouts, so a correct
result in every operand layout checks the layer's m8n8k4 model and the CUTLASS overlay (the
quad exchanges that turn col-A and row-B operands into the row.col form) together.
"""
import pytest
import torch

import _cutlass_test_kernels as kernels

LAYOUTS = [(True, True), (True, False), (False, True), (False, False)]


def layout_id(layouts):
    a_row, b_row = layouts
    return f"A{'row' if a_row else 'col'}-B{'row' if b_row else 'col'}"


def stored(matrix, row_major):
    """The matrix as contiguous storage in the layout named, and its leading dimension."""
    data = matrix if row_major else matrix.t()
    return data.contiguous().reshape(-1), data.shape[1]


# (m, n, k): whole tiles, ragged edges in each extent (rows and columns past the edge are
# predicated off), and a depth of one partial k-tile. CUTLASS moves 8-element vectors, so every
# extent is a multiple of 8.
SHAPES = [(64, 64, 32), (72, 80, 40), (136, 72, 96), (16, 24, 8)]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=["f32-acc", "f16-acc"])
@pytest.mark.parametrize("layouts", LAYOUTS, ids=layout_id)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_volta_gemm_matches_fp64(shape, layouts, dtype):
    m, n, k = shape
    a_row, b_row = layouts
    generator = torch.Generator().manual_seed(m * 1000 + n * 10 + k)
    a = (torch.rand(m, k, generator=generator, dtype=torch.float64) * 2 - 1).half()
    b = (torch.rand(k, n, generator=generator, dtype=torch.float64) * 2 - 1).half()
    c = (torch.rand(m, n, generator=generator, dtype=torch.float64) * 2 - 1).to(dtype)
    alpha, beta = 0.75, -0.5
    a_storage, lda = stored(a, a_row)
    b_storage, ldb = stored(b, b_row)
    d = torch.full((m, n), float("nan"), dtype=dtype)
    kernels.gemm(a_storage, lda, a_row, b_storage, ldb, b_row, c, d, n, m, n, k, alpha, beta)

    product = a.double() @ b.double()
    expected = alpha * product + beta * c.double()
    # Float accumulators round each of the k additions; half accumulators round the sum to half
    # after every m8n8k4 step (k / 4 times), and the output is rounded once to its type.
    magnitude = a.double().abs() @ b.double().abs()
    unit = 2.0 ** -24 if dtype == torch.float32 else 2.0 ** -11
    steps = k if dtype == torch.float32 else k // 4
    bound = (steps + 2) * unit * (magnitude + c.double().abs()) + 2.0 ** -24
    assert not torch.isnan(d).any()
    assert ((d.double() - expected).abs() <= bound).all()

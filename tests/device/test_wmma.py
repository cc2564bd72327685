"""Tensor cores of the device layer: nvcuda::wmma fragments and gpu::mma_m8n8k4 on the host build.

References are plain FP64 products; where the layer's rounding is part of its contract (float
sums in increasing k, one rounding to half per mma_sync) a float32 re-computation checks it bit
for bit. The lane -> element ownership below is the sm_70 mapping the header documents.
"""
import itertools

import pytest
import torch

import _wmma_test_kernels as kernels

SHAPES = [(16, 16), (32, 8), (8, 32)]
K = 16
HALF_UNIT_ROUNDOFF = 2.0 ** -11
FLOAT_UNIT_ROUNDOFF = 2.0 ** -24


def shape_id(shape):
    return f"m{shape[0]}n{shape[1]}k16"


# ---- the documented ownership ----------------------------------------------------------------

def lane_parts(lane):
    """(quad pair, high quad, position in quad)."""
    return (lane >> 2) & 3, (lane >> 4) & 1, lane & 3


def block_origin(m, p):
    if m == 16:
        return 8 * (p & 1), 8 * (p >> 1)
    if m == 32:
        return 8 * p, 0
    return 0, 8 * p


def block_accumulator_position(float_acc, lane, e):
    _, h, t = lane_parts(lane)
    if float_acc:
        return (lane & 1) + (e & 2) + 4 * h, (e & 4) + (lane & 2) + (e & 1)
    return 4 * h + t, e


def a_position(m, row_major, lane, i):
    p, h, t = lane_parts(lane)
    r0, _ = block_origin(m, p)
    if row_major:
        return r0 + 4 * h + t, i
    return r0 + 4 * h + (i & 3), (i & ~3) + t


def b_position(m, row_major, lane, i):
    p, h, t = lane_parts(lane)
    _, c0 = block_origin(m, p)
    if row_major:
        return (i & ~3) + t, c0 + 4 * h + (i & 3)
    return i, c0 + 4 * h + t


def accumulator_position(m, float_acc, lane, e):
    r0, c0 = block_origin(m, lane_parts(lane)[0])
    r, c = block_accumulator_position(float_acc, lane, e)
    return r0 + r, c0 + c


# ---- memory helpers ----------------------------------------------------------------------------

def to_storage(matrix, row_major, ld):
    """Matrix laid out in a flat tensor with leading dimension ld (row- or column-major)."""
    rows, cols = matrix.shape
    major, minor = (rows, cols) if row_major else (cols, rows)
    assert ld >= minor
    storage = torch.zeros(major, ld, dtype=matrix.dtype)
    storage[:, :minor] = matrix if row_major else matrix.t()
    return storage.reshape(-1).contiguous()


def from_storage(storage, rows, cols, row_major, ld):
    major, minor = (rows, cols) if row_major else (cols, rows)
    matrix = storage.reshape(major, ld)[:, :minor]
    return (matrix if row_major else matrix.t()).contiguous()


def random_half(generator, *shape):
    return (torch.rand(*shape, generator=generator, dtype=torch.float64) * 2 - 1).half()


ACC_DTYPES = {"f32": torch.float32, "f16": torch.float16}

# Accumulator types as (type of C, type of D).
ACC_PAIRS = [("f32", "f32"), ("f16", "f16"), ("f16", "f32"), ("f32", "f16")]


# ---- fragment ownership ------------------------------------------------------------------------

# (operand, fragment layout or memory layout, accumulator type)
DUMP_CASES = [
    ("a", True, None), ("a", False, None), ("b", True, None), ("b", False, None),
    ("acc", True, "f32"), ("acc", False, "f32"), ("acc", True, "f16"), ("acc", False, "f16"),
]


@pytest.mark.parametrize("operand,row_major,acc", DUMP_CASES,
                         ids=[f"{o}-{'row' if r else 'col'}{'-' + a if a else ''}" for o, r, a in DUMP_CASES])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_each_lane_holds_the_documented_elements(shape, operand, row_major, acc):
    m, n = shape
    rows, cols = {"a": (m, K), "b": (K, n), "acc": (m, n)}[operand]
    # Every element encodes its own position; all are integers a half holds exactly.
    dtype = torch.float16 if acc in (None, "f16") else torch.float32
    matrix = torch.arange(rows * cols, dtype=torch.float64).reshape(rows, cols).to(dtype)
    minor = cols if row_major else rows
    ld = minor + 8  # padded rows: the leading dimension, not the width, steps between them
    count = 8 if operand == "acc" else 16
    out = torch.full((32, count), -1.0)
    kernels.dump(to_storage(matrix, row_major, ld), ld, m, n, {"a": 0, "b": 1, "acc": 2}[operand],
                 row_major, out, 32)
    expected = torch.empty(32, count)
    for lane, i in itertools.product(range(32), range(count)):
        if operand == "a":
            r, c = a_position(m, row_major, lane, i)
        elif operand == "b":
            r, c = b_position(m, row_major, lane, i)
        else:
            r, c = accumulator_position(m, acc == "f32", lane, i)
        expected[lane, i] = r * cols + c
    assert torch.equal(out, expected)


@pytest.mark.parametrize("float_acc", [True, False], ids=["f32", "f16"])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_accumulator_elements_have_one_owner(shape, float_acc):
    m, n = shape
    owners = [accumulator_position(m, float_acc, lane, e) for lane in range(32) for e in range(8)]
    assert sorted(owners) == [(r, c) for r in range(m) for c in range(n)]


# sm_70's m16n16k16 layout written out element by element, independent of the formulas above: the
# lane that holds each element of a 16 x 16 accumulator, and the row of A that each lane holds. It is
# the layout microbenchmarks of the V100 report, which the simulated V100 models and checks with its
# own fragments (benchmarks/simulator/checks/tensor_core_fragment_layout.cu); kernels that reduce a
# row over lanes 2 and 8 apart, or build A fragments from accumulators, rely on it.
F32_ACCUMULATOR_OWNERS = """
     0  0  2  2  0  0  2  2   8  8 10 10  8  8 10 10
     1  1  3  3  1  1  3  3   9  9 11 11  9  9 11 11
     0  0  2  2  0  0  2  2   8  8 10 10  8  8 10 10
     1  1  3  3  1  1  3  3   9  9 11 11  9  9 11 11
    16 16 18 18 16 16 18 18  24 24 26 26 24 24 26 26
    17 17 19 19 17 17 19 19  25 25 27 27 25 25 27 27
    16 16 18 18 16 16 18 18  24 24 26 26 24 24 26 26
    17 17 19 19 17 17 19 19  25 25 27 27 25 25 27 27
     4  4  6  6  4  4  6  6  12 12 14 14 12 12 14 14
     5  5  7  7  5  5  7  7  13 13 15 15 13 13 15 15
     4  4  6  6  4  4  6  6  12 12 14 14 12 12 14 14
     5  5  7  7  5  5  7  7  13 13 15 15 13 13 15 15
    20 20 22 22 20 20 22 22  28 28 30 30 28 28 30 30
    21 21 23 23 21 21 23 23  29 29 31 31 29 29 31 31
    20 20 22 22 20 20 22 22  28 28 30 30 28 28 30 30
    21 21 23 23 21 21 23 23  29 29 31 31 29 29 31 31
"""
# FP16 accumulators: a lane holds 8 consecutive columns of one row; (lane of columns 0-7, of 8-15).
F16_ACCUMULATOR_ROW_OWNERS = [(0, 8), (1, 9), (2, 10), (3, 11), (16, 24), (17, 25), (18, 26), (19, 27),
                              (4, 12), (5, 13), (6, 14), (7, 15), (20, 28), (21, 29), (22, 30), (23, 31)]
# matrix_a, row-major: the row each lane holds (all 16 columns, element i in column i).
A_ROW_OF_LANE = [0, 1, 2, 3, 8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11,
                 4, 5, 6, 7, 12, 13, 14, 15, 4, 5, 6, 7, 12, 13, 14, 15]


def dumped_positions(operand, acc):
    """Per lane and element, the (row, col) that a load of a position-coded 16 x 16 matrix put there."""
    dtype = torch.float32 if acc == "f32" else torch.float16
    matrix = torch.arange(256, dtype=torch.float64).reshape(16, 16).to(dtype)
    count = 8 if operand == 2 else 16
    out = torch.full((32, count), -1.0)
    kernels.dump(to_storage(matrix, True, 24), 24, 16, 16, operand, True, out, 32)
    return out.long() // 16, out.long() % 16


@pytest.mark.parametrize("acc", ["f32", "f16"])
def test_m16n16k16_accumulator_owners_are_sm70s(acc):
    rows, cols = dumped_positions(2, acc)
    owner = torch.full((16, 16), -1, dtype=torch.long)
    for lane in range(32):
        owner[rows[lane], cols[lane]] = lane
    if acc == "f32":
        expected = torch.tensor([[int(x) for x in line.split()] for line in F32_ACCUMULATOR_OWNERS.strip().splitlines()])
    else:
        expected = torch.tensor([[low] * 8 + [high] * 8 for low, high in F16_ACCUMULATOR_ROW_OWNERS])
    assert torch.equal(owner, expected)
    # Columns in increasing element order within each lane's row segment (FP16: e; FP32: 0, 1, 4, 5 apart).
    if acc == "f16":
        assert torch.equal(cols - cols[:, :1], torch.arange(8).expand(32, 8))


def test_m16n16k16_f32_rows_are_shared_by_lanes_2_and_8_apart():
    """The four lanes that hold a row differ in lane bits 1 and 3 only; each lane holds two rows."""
    rows, _ = dumped_positions(2, "f32")
    for lane in range(32):
        assert len(set(rows[lane].tolist())) == 2
        partners = {lane ^ 2, lane ^ 8, lane ^ 10}
        holders = {other for other in range(32) if set(rows[other].tolist()) == set(rows[lane].tolist())}
        assert holders == partners | {lane}


def test_m16n16k16_matrix_a_rows_are_sm70s():
    rows, cols = dumped_positions(0, None)
    assert rows[:, 0].tolist() == A_ROW_OF_LANE
    assert torch.equal(rows, rows[:, :1].expand(32, 16))
    assert torch.equal(cols, torch.arange(16).expand(32, 16))


# ---- GEMM through fragments ----------------------------------------------------------------------

GEMM_ROWS = GEMM_COLS = GEMM_DEPTH = 32


def gemm_operands(seed, c_dtype):
    generator = torch.Generator().manual_seed(seed)
    a = random_half(generator, GEMM_ROWS, GEMM_DEPTH)
    b = random_half(generator, GEMM_DEPTH, GEMM_COLS)
    c = random_half(generator, GEMM_ROWS, GEMM_COLS).to(c_dtype)
    return a, b, c


def run_gemm(shape, a, b, c, a_row, b_row, c_row, d_row, d_dtype, warps=2, pad=8):
    m, n = shape
    lda = (GEMM_DEPTH if a_row else GEMM_ROWS) + pad
    ldb = (GEMM_COLS if b_row else GEMM_DEPTH) + pad
    ldc = (GEMM_COLS if c_row else GEMM_ROWS) + pad
    ldd = (GEMM_COLS if d_row else GEMM_ROWS) + pad
    d_storage = torch.full(((GEMM_ROWS if d_row else GEMM_COLS) * ldd,), float("nan"), dtype=d_dtype)
    kernels.gemm(to_storage(a, a_row, lda), lda, to_storage(b, b_row, ldb), ldb, to_storage(c, c_row, ldc), ldc,
                 d_storage, ldd, m, n, a_row, b_row, c_row, d_row, GEMM_ROWS, GEMM_COLS, GEMM_DEPTH, warps)
    padding = d_storage.reshape(-1, ldd)[:, (GEMM_COLS if d_row else GEMM_ROWS):]
    assert torch.isnan(padding.float()).all(), "store wrote outside the tile"
    return from_storage(d_storage, GEMM_ROWS, GEMM_COLS, d_row, ldd)


GEMM_CASES = [
    (shape, a_row, b_row, acc, mem)
    for shape in SHAPES
    for a_row in (True, False)
    for b_row in (True, False)
    for acc in ACC_PAIRS
    for mem in [(True, True), (False, False), (True, False), (False, True)][: 4 if acc == ("f32", "f32") else 1]
]


def gemm_case_id(case):
    shape, a_row, b_row, (tc, td), (c_row, d_row) = case
    layout = lambda row: "row" if row else "col"  # noqa: E731
    return (f"{shape_id(shape)}-a{layout(a_row)}-b{layout(b_row)}-c{tc}-d{td}"
            f"-cmem{layout(c_row)}-dmem{layout(d_row)}")


@pytest.mark.parametrize("case", GEMM_CASES, ids=gemm_case_id)
def test_gemm_matches_fp64_reference(case):
    shape, a_row, b_row, (tc, td), (c_row, d_row) = case
    a, b, c = gemm_operands(seed=GEMM_CASES.index(case), c_dtype=ACC_DTYPES[tc])
    d = run_gemm(shape, a, b, c, a_row, b_row, c_row, d_row, ACC_DTYPES[td])
    reference = a.double() @ b.double() + c.double()
    magnitude = a.double().abs() @ b.double().abs() + c.double().abs()
    # Float sums over 32 products, and with half accumulators one rounding per 16-deep product.
    bound = 2 * GEMM_DEPTH * FLOAT_UNIT_ROUNDOFF * magnitude
    if td == "f16":
        bound = bound + 2 * HALF_UNIT_ROUNDOFF * magnitude + 2.0 ** -24
    assert ((d.double() - reference).abs() <= bound).all()


@pytest.mark.parametrize("td", ["f32", "f16"])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_gemm_rounds_as_documented(shape, td):
    """Float sum from C in increasing k, rounded to the accumulator type after each mma_sync."""
    a, b, c = gemm_operands(seed=7, c_dtype=ACC_DTYPES[td])
    d = run_gemm(shape, a, b, c, True, False, True, True, ACC_DTYPES[td])
    acc = c
    for k0 in range(0, GEMM_DEPTH, K):
        partial = acc.float()
        for k in range(k0, k0 + K):
            partial = partial + a[:, k:k + 1].float() * b[k:k + 1, :].float()
        acc = partial.to(ACC_DTYPES[td])
    assert torch.equal(d, acc)


@pytest.mark.parametrize("warps", [1, 3], ids=["one-warp", "three-warps"])
def test_gemm_tiles_shared_among_warps(warps):
    a, b, c = gemm_operands(seed=11, c_dtype=torch.float32)
    reference = run_gemm((16, 16), a, b, c, True, False, True, True, torch.float32, warps=2)
    assert torch.equal(run_gemm((16, 16), a, b, c, True, False, True, True, torch.float32, warps=warps), reference)


# ---- elementwise work on fragment elements -------------------------------------------------------

@pytest.mark.parametrize("d_scale", [1.5, -0.75], ids=["positive", "negative"])
@pytest.mark.parametrize("acc", ["f32", "f16"])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_elementwise_scale_and_mask(shape, acc, d_scale):
    m, n = shape
    generator = torch.Generator().manual_seed(3)
    a = random_half(generator, m, K)
    b = random_half(generator, K, n)
    c = random_half(generator, m, n).to(ACC_DTYPES[acc])
    d = torch.full((m, n), float("nan"), dtype=ACC_DTYPES[acc])
    a_scale = 0.5  # a power of two: scaling a half is exact
    kernels.elementwise(a.contiguous(), b.t().contiguous(), c.contiguous(), d, m, n, a_scale, d_scale, 32)
    product = (a_scale * a.double()) @ b.double() + c.double()
    reference = (d_scale * product).clamp(min=0)
    magnitude = abs(d_scale) * (a_scale * a.double().abs() @ b.double().abs() + c.double().abs())
    bound = 2 * K * FLOAT_UNIT_ROUNDOFF * magnitude
    if acc == "f16":
        bound = bound + 2 * HALF_UNIT_ROUNDOFF * magnitude + 2.0 ** -24
    assert ((d.double() - reference).abs() <= bound).all()
    assert (d.double() >= 0).all()


@pytest.mark.parametrize("acc", ["f32", "f16"])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_fill_reaches_every_element(shape, acc):
    m, n = shape
    d = torch.full((m, n), float("nan"), dtype=ACC_DTYPES[acc])
    kernels.fill(d, m, n, -2.5, 32)
    assert torch.equal(d, torch.full((m, n), -2.5, dtype=ACC_DTYPES[acc]))


# ---- mma_m8n8k4 --------------------------------------------------------------------------------

def m8n8k4_reference(a, b, c, float_acc):
    """Per-lane registers -> per-quad-pair 8x4, 4x8, 8x8 matrices -> FP64 product, back to lanes."""
    threads = a.shape[0]
    d = torch.empty(threads, 8, dtype=torch.float64)
    for warp in range(threads // 32):
        for p in range(4):
            lanes = [4 * p + 16 * h + t for h in (0, 1) for t in range(4)]
            A = torch.empty(8, 4, dtype=torch.float64)
            B = torch.empty(4, 8, dtype=torch.float64)
            C = torch.empty(8, 8, dtype=torch.float64)
            for lane in lanes:
                _, h, t = lane_parts(lane)
                thread = 32 * warp + lane
                A[4 * h + t, :] = a[thread].double()
                B[:, 4 * h + t] = b[thread].double()
                for e in range(8):
                    C[block_accumulator_position(float_acc, lane, e)] = c[thread, e].double()
            D = A @ B + C
            for lane in lanes:
                for e in range(8):
                    d[32 * warp + lane, e] = D[block_accumulator_position(float_acc, lane, e)]
    return d


def m8n8k4_operands(seed, threads, integers, acc_dtype):
    generator = torch.Generator().manual_seed(seed)
    if integers:
        draw = lambda *s: torch.randint(-8, 9, s, generator=generator).double()  # noqa: E731
    else:
        draw = lambda *s: torch.rand(*s, generator=generator, dtype=torch.float64) * 2 - 1  # noqa: E731
    return draw(threads, 4).half(), draw(threads, 4).half(), draw(threads, 8).to(acc_dtype)


M8N8K4_CASES = [(acc, threads, integers) for acc in ("f32", "f16") for threads in (32, 64)
                for integers in (True, False)]


@pytest.mark.parametrize("acc,threads,integers", M8N8K4_CASES,
                         ids=[f"{a}-{t}threads-{'integers' if i else 'random'}" for a, t, i in M8N8K4_CASES])
def test_mma_m8n8k4_matches_layout_reference(acc, threads, integers):
    a, b, c = m8n8k4_operands(seed=threads, threads=threads, integers=integers, acc_dtype=ACC_DTYPES[acc])
    d = torch.full((threads, 8), float("nan"), dtype=ACC_DTYPES[acc])
    kernels.mma_m8n8k4(a, b, c, d, threads)
    reference = m8n8k4_reference(a, b, c, acc == "f32")
    if integers:
        # Integer products and sums well inside half's exact range: every path is exact.
        assert torch.equal(d.double(), reference)
        return
    magnitude = m8n8k4_reference(a.abs(), b.abs(), c.abs(), acc == "f32")
    bound = 8 * FLOAT_UNIT_ROUNDOFF * magnitude
    if acc == "f16":
        bound = bound + HALF_UNIT_ROUNDOFF * magnitude + 2.0 ** -24
    assert ((d.double() - reference).abs() <= bound).all()


# ---- misuse reported as a fault ------------------------------------------------------------------

def _partial_warp_mma_sync():
    a = torch.zeros(16, K, dtype=torch.float16)
    c = torch.zeros(16, 16)
    kernels.elementwise(a, a, c, torch.empty(16, 16), 16, 16, 1.0, 1.0, 16)


def _partial_warp_m8n8k4():
    a = torch.zeros(16, 4, dtype=torch.float16)
    kernels.mma_m8n8k4(a, a, torch.zeros(16, 8), torch.empty(16, 8), 16)


def _misaligned_pointer():
    storage = torch.zeros(16 * 16 + 8, dtype=torch.float16)[4:].contiguous()  # 8 bytes past an aligned start
    kernels.dump(storage, 16, 16, 16, 0, True, torch.empty(32, 16), 32)


def _leading_dimension_not_16_bytes():
    kernels.dump(torch.zeros(16 * 20, dtype=torch.float16), 20, 16, 16, 0, True, torch.empty(32, 16), 32)


FAULT_CASES = [
    ("partial-warp-mma-sync", _partial_warp_mma_sync, "wmma::mma_sync needs all 32 lanes of the warp"),
    ("partial-warp-m8n8k4", _partial_warp_m8n8k4, "gpu::mma_m8n8k4 needs all 32 lanes of the warp"),
    ("misaligned-pointer", _misaligned_pointer, "wmma load/store: matrix pointer is not 16-byte aligned"),
    ("leading-dimension", _leading_dimension_not_16_bytes,
     "wmma load/store: leading dimension is not a multiple of 16 bytes"),
]


@pytest.mark.parametrize("call,message", [case[1:] for case in FAULT_CASES], ids=[case[0] for case in FAULT_CASES])
def test_misuse_is_reported(call, message):
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value).endswith(message)

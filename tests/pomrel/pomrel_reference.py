"""The reference of the exact row reduction: the 15 summation trees written out in FP32 on the CPU
(each + one rounded FP32 add, subnormals kept), and inputs that exercise them."""
import torch

UNKNOWN_CODE_BITS = 0x7FFFFFFF
# The 2^24 case at one position: what each code yields.
CASE_2_24_POSITIONS = 15
CASE_2_24_RESULTS = [2, 2, 2, 1, 2, 1, 2, 1, 2, 2, 0, 0, 2, 2, 1]

TREES = [
    lambda a, b, c, d: a + (b + (c + d)),
    lambda a, b, c, d: a + ((b + c) + d),
    lambda a, b, c, d: a + ((b + d) + c),
    lambda a, b, c, d: (a + b) + (c + d),
    lambda a, b, c, d: (a + c) + (b + d),
    lambda a, b, c, d: (a + d) + (b + c),
    lambda a, b, c, d: (a + (b + c)) + d,
    lambda a, b, c, d: ((a + b) + c) + d,
    lambda a, b, c, d: ((a + c) + b) + d,
    lambda a, b, c, d: (a + (b + d)) + c,
    lambda a, b, c, d: ((a + b) + d) + c,
    lambda a, b, c, d: ((a + d) + b) + c,
    lambda a, b, c, d: (a + (c + d)) + b,
    lambda a, b, c, d: ((a + c) + d) + b,
    lambda a, b, c, d: ((a + d) + c) + b,
]


def reduce_reference(values: list, codes: torch.Tensor) -> torch.Tensor:
    """values: the four ranks' FP32 chunks for one destination rank (a, b, c, d); codes: UINT8.
    The tree of each element's code, or the NaN with bits 0x7FFFFFFF for codes from 15 on."""
    a, b, c, d = values
    out = torch.full_like(a, 0.0).view(torch.int32).fill_(UNKNOWN_CODE_BITS).view(torch.float32)
    for code, tree in enumerate(TREES):
        out = torch.where(codes == code, tree(a, b, c, d), out)
    return out


def same_bits(got: torch.Tensor, expected: torch.Tensor) -> torch.Tensor:
    """Elementwise: the same bits, or both NaN where the reference's NaN comes from an add (inf -
    inf): the GPU writes its canonical NaN there, the CPU its own, so only NaN-ness is fixed."""
    equal = got.view(torch.int32) == expected.view(torch.int32)
    return equal | (torch.isnan(got) & torch.isnan(expected) & (expected.view(torch.int32) != UNKNOWN_CODE_BITS))


def random_inputs(generator: torch.Generator, n: int) -> list:
    """The four ranks' inputs (4 n values each): mostly values of mixed sign over a wide range of
    exponents, so that the trees round differently, with subnormals, infinities and the values of
    the 2^24 case (a = 2^24, b = 1, c = -2^24, d = 1) at the first CASE_2_24_POSITIONS positions of
    every chunk."""
    inputs = []
    for rank in range(4):
        mantissa = torch.rand(4 * n, generator=generator, dtype=torch.float64) + 0.5
        exponent = torch.randint(-30, 31, (4 * n,), generator=generator).to(torch.float64)
        sign = torch.randint(0, 2, (4 * n,), generator=generator).to(torch.float64) * 2 - 1
        x = (sign * mantissa * torch.pow(2.0, exponent)).to(torch.float32)
        special = torch.rand(4 * n, generator=generator)
        subnormal = torch.randint(1, 1 << 23, (4 * n,), generator=generator, dtype=torch.int32).view(torch.float32)
        x = torch.where(special < 0.05, subnormal * sign.to(torch.float32), x)
        x = torch.where((special >= 0.05) & (special < 0.06), torch.tensor(float("inf")) * sign.to(torch.float32), x)
        chunks = x.view(4, n)
        chunks[:, :CASE_2_24_POSITIONS] = [2.0 ** 24, 1.0, -(2.0 ** 24), 1.0][rank]
        inputs.append(x)
    return inputs


def random_codes(generator: torch.Generator, n: int) -> torch.Tensor:
    """Codes 0..14 mostly, and about one in eight from 15 to 255; the positions of the 2^24 case
    take the codes 0 to 14 in turn."""
    codes = torch.randint(0, 15, (n,), generator=generator, dtype=torch.int32)
    unknown = torch.randint(15, 256, (n,), generator=generator, dtype=torch.int32)
    pick = torch.rand(n, generator=generator) < 0.125
    codes = torch.where(pick, unknown, codes).to(torch.uint8)
    special = min(n, CASE_2_24_POSITIONS)
    codes[:special] = torch.arange(special, dtype=torch.uint8)
    return codes


def expected_output(inputs: list, codes: torch.Tensor, rank: int) -> torch.Tensor:
    n = codes.numel()
    return reduce_reference([x[rank * n:(rank + 1) * n] for x in inputs], codes)

"""Numerics of the device layer (<gpu/numeric.h>) on the host build, through real kernels.

References are computed here from the format definitions, independently of the C++:
  * a format's values are decoded from its bit fields (sign, exponent with bias, mantissa,
    exponent 0 = subnormal), and rounding picks the nearest value of that table, ties to the
    even code, with one virtual value past the largest finite one standing for overflow;
  * torch's own CPU casts (float32 -> float16 / bfloat16, round to nearest even) and FP16 / BF16
    arithmetic cross-check the same results;
  * NaN encodings are the GPU's canonical ones that numeric.h documents (FP16/BF16 0x7fff,
    FP8 0x7f, FP16 -> float 0x7fffffff).
"""
import bisect
import math
import os
import random
import struct
import sys
from fractions import Fraction

import numpy as np
import pytest
import torch

# conftest.py puts the selected build (GPU_TEST_BUILD) on sys.path; GPU_TEST_BUILD_DIR may name
# another build folder for this module alone.
if os.environ.get("GPU_TEST_BUILD_DIR"):
    sys.path.insert(0, os.environ["GPU_TEST_BUILD_DIR"])

import _numeric_test_kernels as kernels  # noqa: E402

NAN_F16 = 0x7FFF
NAN_BF16 = 0x7FFF
NAN_FP8 = 0x7F
NAN_F32_BITS = 0x7FFFFFFF


# ---- bit helpers -------------------------------------------------------------------------------

def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def bits_f32(u):
    return struct.unpack("<f", struct.pack("<I", u & 0xFFFFFFFF))[0]


def to_signed32(u):
    return u - (1 << 32) if u >= (1 << 31) else u


def tensor_f32(values):
    return torch.tensor(np.array(values, dtype=np.float32))


def tensor_i32(values):
    return torch.tensor(np.array(values, dtype=np.int64).astype(np.int32))


def col(result, name):
    return [int(v) for v in result[name].tolist()]


# ---- formats from their definitions ------------------------------------------------------------

class Format:
    """sign | `ebits` exponent (bias) | `mbits` mantissa; exponent 0 is subnormal."""

    def __init__(self, name, ebits, mbits, bias, max_finite_code, overflow_code):
        self.name, self.ebits, self.mbits, self.bias = name, ebits, mbits, bias
        self.max_finite_code = max_finite_code
        self.overflow_code = overflow_code  # what RN overflow gives without saturation
        self.sign_bit = 1 << (ebits + mbits)
        values = [(self.decode_magnitude(c), c) for c in range(max_finite_code + 1)]
        # one virtual value past the largest: max + ulp(max); rounding to it means overflow
        top = self.decode_magnitude(max_finite_code)
        ulp = Fraction(2) ** (((max_finite_code >> mbits) - bias) - mbits)
        values.append((top + ulp, -1))
        self.table = values
        self.keys = [v for v, _ in values]

    def decode_magnitude(self, code):
        e = (code >> self.mbits) & ((1 << self.ebits) - 1)
        m = code & ((1 << self.mbits) - 1)
        if e == 0:
            return Fraction(m, 1 << self.mbits) * Fraction(2) ** (1 - self.bias)
        return (1 + Fraction(m, 1 << self.mbits)) * Fraction(2) ** (e - self.bias)

    def round_magnitude(self, a):
        """Nearest code to |value| a (Fraction), ties to the even code; -1 means overflow."""
        i = bisect.bisect_left(self.keys, a)
        if i < len(self.keys) and self.keys[i] == a:
            return self.table[i][1]
        if i >= len(self.keys):
            return -1
        lo, hi = self.table[i - 1], self.table[i]
        d_lo, d_hi = a - lo[0], hi[0] - a
        if d_lo < d_hi:
            return lo[1]
        if d_hi < d_lo:
            return hi[1]
        # tie: the even code (the virtual overflow code counts as max_finite_code + 1)
        hi_code = hi[1] if hi[1] >= 0 else self.max_finite_code + 1
        return lo[1] if lo[1] % 2 == 0 else (hi[1] if hi_code % 2 == 0 else lo[1])

    def encode(self, x, saturate=False):
        """float/Fraction -> code, GPU rules: NaN -> canonical, overflow -> inf / NaN / max."""
        if isinstance(x, float) and math.isnan(x):
            return None
        sign = self.sign_bit if (math.copysign(1.0, x) < 0 if isinstance(x, float) else x < 0) else 0
        if isinstance(x, float) and math.isinf(x):
            code = -1
        else:
            code = self.round_magnitude(abs(Fraction(x)))
        if code == -1:
            code = self.max_finite_code if saturate else self.overflow_code
        return sign | code


F16 = Format("f16", 5, 10, 15, 0x7BFF, 0x7C00)
BF16 = Format("bf16", 8, 7, 127, 0x7F7F, 0x7F80)
E4M3 = Format("e4m3", 4, 3, 7, 0x7E, 0x7F)   # no inf: overflow without saturation is NaN
E5M2 = Format("e5m2", 5, 2, 15, 0x7B, 0x7C)


def e4m3_value(code):
    """E4M3 decoded straight from the definition: S.EEEE.MMM, bias 7, S.1111.111 NaN, no inf."""
    s = -1.0 if code & 0x80 else 1.0
    e, m = (code >> 3) & 0xF, code & 7
    if e == 15 and m == 7:
        return math.nan
    if e == 0:
        return s * m * 2.0 ** -9
    return s * (1 + m / 8) * 2.0 ** (e - 7)


def e5m2_value(code):
    """E5M2: IEEE-like, bias 15, exponent 31 is inf (mantissa 0) or NaN."""
    s = -1.0 if code & 0x80 else 1.0
    e, m = (code >> 2) & 0x1F, code & 3
    if e == 31:
        return s * math.inf if m == 0 else math.nan
    if e == 0:
        return s * m * 2.0 ** -16
    return s * (1 + m / 4) * 2.0 ** (e - 15)


def half_value(bits):
    return float(np.array([bits], dtype=np.uint16).view(np.float16)[0])


def half_bits_of(value):
    return int(np.array([value], dtype=np.float16).view(np.uint16)[0])


def f32_to_f16_torch(values):
    t = torch.tensor(np.array(values, dtype=np.float32)).to(torch.float16)
    return [int(v) & 0xFFFF for v in t.view(torch.int16).tolist()]


def f32_to_bf16_torch(values):
    t = torch.tensor(np.array(values, dtype=np.float32)).to(torch.bfloat16)
    return [int(v) & 0xFFFF for v in t.view(torch.int16).tolist()]


def gpu_nan_fixed(values, bits, nan_code):
    """torch's results with NaN replaced by the GPU's canonical pattern."""
    return [nan_code if (isinstance(v, float) and math.isnan(v)) else b for v, b in zip(values, bits)]


# ---- FP8: all 256 codes ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def fp8_table():
    return kernels.fp8_codes(torch.empty(0))


@pytest.mark.parametrize("fmt,decode,prefix", [("e4m3", e4m3_value, "e4m3"), ("e5m2", e5m2_value, "e5m2")])
def test_fp8_every_code_decodes_to_its_definition(fp8_table, fmt, decode, prefix):
    halves = col(fp8_table, f"{prefix}_halfraw")
    floats = col(fp8_table, f"{prefix}_float_bits")
    for code in range(256):
        expected = decode(code)
        got_half, got_float = halves[code], floats[code] & 0xFFFFFFFF
        if math.isnan(expected):
            assert got_half == NAN_F16, (fmt, hex(code), hex(got_half))
            assert got_float == NAN_F32_BITS, (fmt, hex(code), hex(got_float))
            continue
        assert half_value(got_half) == expected or (expected == 0 and half_value(got_half) == 0), (fmt, hex(code))
        assert math.copysign(1.0, half_value(got_half)) == math.copysign(1.0, expected), (fmt, hex(code))
        assert got_float == f32_bits(expected), (fmt, hex(code), hex(got_float), expected)


def test_fp8_decodings_agree_with_torch(fp8_table):
    codes = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    for prefix, dtype in (("e4m3", getattr(torch, "float8_e4m3fn", None)), ("e5m2", getattr(torch, "float8_e5m2", None))):
        if dtype is None:
            pytest.skip("torch without float8 dtypes")
        ref = codes.view(dtype).to(torch.float32).tolist()
        got = [bits_f32(v) for v in col(fp8_table, f"{prefix}_float_bits")]
        for code, (r, g) in enumerate(zip(ref, got)):
            assert (math.isnan(r) and math.isnan(g)) or (r == g and math.copysign(1, r) == math.copysign(1, g)), \
                (prefix, hex(code), r, g)


def test_fp8_struct_conversions(fp8_table):
    e4m3_half = col(fp8_table, "e4m3_half_bits")
    e5m2_bf16 = col(fp8_table, "e5m2_bf16_bits")
    for code in range(256):
        assert e4m3_half[code] == col(fp8_table, "e4m3_halfraw")[code]
        v = e5m2_value(code)
        if math.isnan(v):
            assert e5m2_bf16[code] == NAN_BF16
        else:
            assert e5m2_bf16[code] == f32_bits(v) >> 16  # every E5M2 value is exact in BF16


@pytest.mark.parametrize("column,fmt,decode,saturate", [
    ("e4m3_from_half_sat", "e4m3", e4m3_value, True),
    ("e4m3_from_float_sat", "e4m3", e4m3_value, True),
    ("e4m3_from_bf16", "e4m3", e4m3_value, True),
    ("e5m2_from_half_nosat", "e5m2", e5m2_value, False),
    ("e5m2_from_float_nosat", "e5m2", e5m2_value, False),
])
def test_fp8_every_code_reencodes(fp8_table, column, fmt, decode, saturate):
    got = col(fp8_table, column)
    for code in range(256):
        v = decode(code)
        if math.isnan(v):
            expected = NAN_FP8
        elif math.isinf(v):
            expected = (code & 0x80) | (0x7B if saturate else 0x7C)
        else:
            expected = code
        assert got[code] == expected, (column, hex(code), hex(got[code]), hex(expected))


def test_fp8_pairs(fp8_table):
    lo, hi = col(fp8_table, "pair_e4m3"), col(fp8_table, "pair_e4m3_hi")
    back, back_f = col(fp8_table, "pair_back"), col(fp8_table, "float2_pair_back")
    halfraw = col(fp8_table, "e4m3_halfraw")
    for c in range(256):
        assert lo[c] == halfraw[c] and hi[c] == halfraw[255 - c]
        low = NAN_FP8 if (c & 0x7F) == 0x7F else c
        high = NAN_FP8 if ((255 - c) & 0x7F) == 0x7F else 255 - c
        assert back[c] == low | (high << 8), hex(c)
        assert back_f[c] == low | (high << 8), hex(c)


@pytest.mark.parametrize("code,value", [
    (0x00, 0.0), (0x80, -0.0), (0x01, 2.0 ** -9), (0x07, 7 * 2.0 ** -9), (0x08, 2.0 ** -6),
    (0x38, 1.0), (0x39, 1.125), (0x40, 2.0), (0x77, 240.0), (0x7E, 448.0), (0xFE, -448.0),
    (0x7F, math.nan), (0xFF, math.nan),
])
def test_e4m3_known_values(fp8_table, code, value):
    got = bits_f32(col(fp8_table, "e4m3_float_bits")[code])
    assert (math.isnan(value) and math.isnan(got)) or (got == value and math.copysign(1, got) == math.copysign(1, value))


@pytest.mark.parametrize("code,value", [
    (0x00, 0.0), (0x80, -0.0), (0x01, 2.0 ** -16), (0x03, 3 * 2.0 ** -16), (0x04, 2.0 ** -14),
    (0x3C, 1.0), (0x3D, 1.25), (0x7B, 57344.0), (0xFB, -57344.0), (0x7C, math.inf), (0xFC, -math.inf),
    (0x7D, math.nan), (0x7E, math.nan), (0x7F, math.nan), (0xFF, math.nan),
])
def test_e5m2_known_values(fp8_table, code, value):
    got = bits_f32(col(fp8_table, "e5m2_float_bits")[code])
    assert (math.isnan(value) and math.isnan(got)) or (got == value and math.copysign(1, got) == math.copysign(1, value))


# ---- float -> FP8 rounding ---------------------------------------------------------------------

FP8_CASES = [
    # (format, x, saturating code, non-saturating code)
    ("e4m3", 1.0, 0x38, 0x38),
    ("e4m3", 1.0625, 0x38, 0x38),          # tie 1 | 1.125 -> even 0x38
    ("e4m3", 1.1875, 0x3A, 0x3A),          # tie 1.125 | 1.25 -> even 0x3A
    ("e4m3", 1.0625 + 2 ** -20, 0x39, 0x39),
    ("e4m3", -1.0625, 0xB8, 0xB8),
    ("e4m3", 2.0 ** -10, 0x00, 0x00),      # half the smallest subnormal: tie -> 0
    ("e4m3", 2.0 ** -10 + 2 ** -30, 0x01, 0x01),
    ("e4m3", 3 * 2.0 ** -10, 0x02, 0x02),  # tie 1 | 2 subnormal steps -> even
    ("e4m3", -2.0 ** -12, 0x80, 0x80),
    ("e4m3", 15 * 2.0 ** -10, 0x08, 0x08),  # tie largest subnormal | smallest normal -> 0x08
    ("e4m3", 448.0, 0x7E, 0x7E),
    ("e4m3", 464.0, 0x7E, 0x7E),           # tie 448 | (480) -> even 448
    ("e4m3", 464.00003, 0x7E, 0x7F),
    ("e4m3", 1.0e6, 0x7E, 0x7F),
    ("e4m3", -1.0e6, 0xFE, 0xFF),
    ("e4m3", math.inf, 0x7E, 0x7F),
    ("e4m3", -math.inf, 0xFE, 0xFF),
    ("e4m3", math.nan, 0x7F, 0x7F),
    ("e4m3", -math.nan, 0x7F, 0x7F),
    ("e4m3", -0.0, 0x80, 0x80),
    ("e5m2", 1.125, 0x3C, 0x3C),           # tie 1 | 1.25 -> even 0x3C
    ("e5m2", 1.375, 0x3E, 0x3E),           # tie 1.25 | 1.5 -> even 0x3E
    ("e5m2", 2.0 ** -17, 0x00, 0x00),
    ("e5m2", 3 * 2.0 ** -17, 0x02, 0x02),
    ("e5m2", 57344.0, 0x7B, 0x7B),
    ("e5m2", 61439.996, 0x7B, 0x7B),
    ("e5m2", 61440.0, 0x7B, 0x7C),         # tie 57344 | (65536) -> even = inf
    ("e5m2", 1.0e9, 0x7B, 0x7C),
    ("e5m2", -1.0e9, 0xFB, 0xFC),
    ("e5m2", math.inf, 0x7B, 0x7C),
    ("e5m2", -math.inf, 0xFB, 0xFC),
    ("e5m2", math.nan, 0x7F, 0x7F),
    ("e5m2", -0.0, 0x80, 0x80),
]


@pytest.mark.parametrize("fmt,x,sat,nosat", FP8_CASES)
def test_float_to_fp8_table(fmt, x, sat, nosat):
    r = kernels.from_float(tensor_f32([x]))
    assert col(r, f"{fmt}_sat")[0] == sat
    assert col(r, f"{fmt}_nosat")[0] == nosat
    assert col(r, f"{fmt}_ctor")[0] == sat  # the struct constructors saturate
    ref = E4M3 if fmt == "e4m3" else E5M2
    if not math.isnan(x):
        assert ref.encode(float(np.float32(x)), saturate=True) == sat
        assert ref.encode(float(np.float32(x)), saturate=False) == nosat


def fp8_probe_values(fmt):
    """Every FP8 value, every midpoint, and float neighbours of both, both signs."""
    vals = sorted({float(v) for v, _ in fmt.table})
    probes = []
    for a, b in zip(vals, vals[1:]):
        for p in (a, (a + b) / 2):
            p32 = np.float32(p)
            probes += [float(p32), float(np.nextafter(p32, np.float32(np.inf))), float(np.nextafter(p32, np.float32(0)))]
    rng = random.Random(7)
    probes += [rng.uniform(-600, 600) for _ in range(2000)] + [math.ldexp(rng.random(), rng.randint(-30, 20)) for _ in range(2000)]
    probes += [1e30, 3e38, 1e-40, 1e-45]
    return probes + [-p for p in probes]


@pytest.mark.parametrize("fmt_name", ["e4m3", "e5m2"])
def test_float_to_fp8_sweep(fmt_name):
    fmt = E4M3 if fmt_name == "e4m3" else E5M2
    xs = fp8_probe_values(fmt)
    r = kernels.from_float(tensor_f32(xs))
    sat, nosat = col(r, f"{fmt_name}_sat"), col(r, f"{fmt_name}_nosat")
    dbl = col(r, "e4m3_double_sat" if fmt_name == "e4m3" else "e5m2_double_nosat")
    for i, x in enumerate(xs):
        x32 = float(np.float32(x))
        es, en = fmt.encode(x32, saturate=True), fmt.encode(x32, saturate=False)
        assert sat[i] == es, (fmt_name, x32, hex(sat[i]), hex(es))
        assert nosat[i] == en, (fmt_name, x32, hex(nosat[i]), hex(en))
        assert dbl[i] == (es if fmt_name == "e4m3" else en), (fmt_name, x32)


# ---- FP16 / BF16 rounding ----------------------------------------------------------------------

def all_midpoint_probes(fmt, limit_code):
    """All values of a 16-bit format, all midpoints between neighbours, and float neighbours."""
    codes = np.arange(0, limit_code + 1, dtype=np.uint32)
    if fmt is F16:
        vals = np.array([codes], dtype=np.uint16).view(np.float16).astype(np.float64)[0]
    else:
        vals = (codes << 16).astype(np.uint32).view(np.float32).astype(np.float64)
    mids = (vals[:-1] + vals[1:]) / 2  # exact in float64, and in float32 for these formats
    base = np.concatenate([vals, mids]).astype(np.float32)
    up = np.nextafter(base, np.float32(np.inf))
    down = np.nextafter(base, np.float32(-np.inf))
    allv = np.concatenate([base, up, down])
    allv = allv[np.isfinite(allv)]
    return np.concatenate([allv, -allv])


def test_fp16_rounding_every_midpoint_matches_torch():
    xs = all_midpoint_probes(F16, 0x7BFF)
    extra = np.array([65504, 65519.996, 65520, 65536, 1e6, 3e38, np.inf, -np.inf, 2 ** -25, 3 * 2 ** -25,
                      2 ** -24, 1e-40, -1e-40], dtype=np.float32)
    xs = np.concatenate([xs, extra, -extra])
    r = kernels.from_float(torch.from_numpy(xs))
    ref = f32_to_f16_torch(xs)
    for name in ("half_rn", "half", "half_ctor", "half2_lo", "half2_dup"):
        got = col(r, name)
        assert got == ref, (name, [(float(x), hex(g), hex(e)) for x, g, e in zip(xs, got, ref) if g != e][:5])
    neg = col(r, "half2_hi")
    assert neg == f32_to_f16_torch(-xs)


@pytest.mark.parametrize("x,rn,rz", [
    (65504.0, 0x7BFF, 0x7BFF),
    (65519.996, 0x7BFF, 0x7BFF),
    (65520.0, 0x7C00, 0x7BFF),   # tie 65504 | (65536) -> even = inf; truncation keeps the max
    (-65520.0, 0xFC00, 0xFBFF),
    (1.0e9, 0x7C00, 0x7BFF),
    (math.inf, 0x7C00, 0x7C00),
    (-math.inf, 0xFC00, 0xFC00),
    (math.nan, NAN_F16, NAN_F16),
    (-math.nan, NAN_F16, NAN_F16),
    (1.0 + 2 ** -11, 0x3C00, 0x3C00),           # tie -> even
    (1.0 + 3 * 2 ** -11, 0x3C02, 0x3C01),        # tie -> even (up)
    (2.0 ** -25, 0x0000, 0x0000),                # half the smallest subnormal -> 0
    (3 * 2.0 ** -25, 0x0002, 0x0001),
    (-(2.0 ** -26), 0x8000, 0x8000),
    (2.0 ** -14 - 2.0 ** -25, 0x0400, 0x03FF),   # tie largest subnormal | smallest normal -> even 0x0400
])
def test_fp16_rounding_table(x, rn, rz):
    r = kernels.from_float(tensor_f32([x]))
    assert col(r, "half_rn")[0] == rn
    assert col(r, "half_rz")[0] == rz
    if not math.isnan(x):
        assert F16.encode(float(np.float32(x))) == rn


def test_bf16_rounding_every_midpoint_matches_torch():
    xs = all_midpoint_probes(BF16, 0x7F7F)
    extra = np.array([3.3895314e38, 3.3961775e38, 3.4028235e38, np.inf, 1e-45, 3e-45, 1e-39], dtype=np.float32)
    xs = np.concatenate([xs, extra, -extra])
    r = kernels.from_float(torch.from_numpy(xs))
    ref = f32_to_bf16_torch(xs)
    for name in ("bf16_rn", "bf16", "bf16_ctor", "bf162_dup", "bf162_hi"):
        got = col(r, name)
        assert got == ref, (name, [(float(x), hex(g), hex(e)) for x, g, e in zip(xs, got, ref) if g != e][:5])
    rz = col(r, "bf16_rz")
    assert rz == [int(b) >> 16 for b in xs.view(np.uint32)]


@pytest.mark.parametrize("x,expected", [
    (math.nan, NAN_BF16), (-math.nan, NAN_BF16), (math.inf, 0x7F80), (-math.inf, 0xFF80),
    (3.3961775e38, 0x7F80),   # tie 0x7f7f | (inf) -> even = inf
    (1.0 + 2 ** -8, 0x3F80), (1.0 + 3 * 2 ** -8, 0x3F82),
    (1e-45, 0x0000), (-1e-45, 0x8000),  # float subnormals round within BF16's subnormals
])
def test_bf16_rounding_table(x, expected):
    r = kernels.from_float(tensor_f32([x]))
    assert col(r, "bf16_rn")[0] == expected


# ---- 16-bit decodings --------------------------------------------------------------------------

def test_every_16bit_pattern_decodes():
    bits = np.arange(65536, dtype=np.int64)
    r = kernels.decode16(tensor_i32(bits))
    ref_half = torch.from_numpy(bits.astype(np.uint16).view(np.float16)).to(torch.float32)
    ref_bits = [v & 0xFFFFFFFF for v in ref_half.view(torch.int32).tolist()]
    is_nan = [((b & 0x7FFF) > 0x7C00) for b in bits.tolist()]
    expected = [NAN_F32_BITS if n else e for n, e in zip(is_nan, ref_bits)]
    assert [v & 0xFFFFFFFF for v in col(r, "half_float_bits")] == expected
    assert [v & 0xFFFFFFFF for v in col(r, "half_op_float")] == expected
    assert [v & 0xFFFFFFFF for v in col(r, "half2_lo")] == expected
    neg = [NAN_F32_BITS if n else (e ^ 0x80000000) for n, e in zip(is_nan, ref_bits)]
    assert [v & 0xFFFFFFFF for v in col(r, "half2_hi")] == neg
    # BF16 is the upper half of a float, NaN payloads included
    assert [v & 0xFFFFFFFF for v in col(r, "bf16_float_bits")] == [b << 16 for b in bits.tolist()]
    assert col(r, "half_isnan") == [int(n) for n in is_nan]
    assert col(r, "half_isinf") == [1 if b == 0x7C00 else (-1 if b == 0xFC00 else 0) for b in bits.tolist()]
    assert col(r, "half_as_short") == [b - 65536 if b >= 32768 else b for b in bits.tolist()]
    values = ref_half.tolist()
    ints = [0 if math.isnan(v) else (2 ** 31 - 1 if v == math.inf else (-2 ** 31 if v == -math.inf else int(v)))
            for v in values]
    assert col(r, "half_to_int_rz") == ints
    shorts = [0 if math.isnan(v) else (32767 if v > 32767 else (-32768 if v < -32768 else int(v))) for v in values]
    assert col(r, "half_to_short_rz") == shorts


# ---- FP16 arithmetic ---------------------------------------------------------------------------

def half_operands(n, seed):
    rng = random.Random(seed)
    specials = [0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xBC00, 0x3C01, 0x7BFF, 0xFBFF,
                0x7C00, 0xFC00, 0x7E00, 0x7FFF, 0xFE00, 0x3555, 0x4000, 0x5BFF]
    out = []
    for _ in range(n):
        k = rng.random()
        if k < 0.15:
            out.append(rng.choice(specials))
        elif k < 0.6:
            # moderate exponents so that sums and products round rather than overflow
            out.append((rng.getrandbits(1) << 15) | (rng.randint(8, 22) << 10) | rng.getrandbits(10))
        else:
            out.append(rng.getrandbits(16))
    return out


def h2t(bits):
    return torch.from_numpy(np.array(bits, dtype=np.uint16).view(np.float16))


def t2bits(t):
    return [int(v) & 0xFFFF for v in t.view(torch.int16).tolist()]


def canonical(t_result, bits):
    vals = t_result.to(torch.float32).tolist()
    return [NAN_F16 if math.isnan(v) else b for v, b in zip(vals, bits)]


def exact_fma_half(a, b, c):
    va, vb, vc = half_value(a), half_value(b), half_value(c)
    if any(math.isnan(v) for v in (va, vb, vc)):
        return NAN_F16
    if any(math.isinf(v) for v in (va, vb, vc)):
        r = va * vb + vc  # float64 handles inf arithmetic exactly as IEEE does
        return NAN_F16 if math.isnan(r) else half_bits_of(r)
    exact = Fraction(va) * Fraction(vb) + Fraction(vc)
    if exact == 0:
        # IEEE: exact zero sum of opposite signs is +0, same signs keep the sign
        prod_neg = (math.copysign(1, va) * math.copysign(1, vb)) < 0
        c_neg = math.copysign(1, vc) < 0
        return 0x8000 if (prod_neg and c_neg) else 0x0000
    return F16.encode(exact)


def hmax_ref(a, b, is_max):
    va, vb = half_value(a), half_value(b)
    if math.isnan(va) and math.isnan(vb):
        return NAN_F16
    if math.isnan(va):
        return b
    if math.isnan(vb):
        return a
    if va == vb:
        neg_a = math.copysign(1, va) < 0
        return (b if neg_a else a) if is_max else (a if neg_a else b)
    return a if ((va > vb) == is_max) else b


@pytest.fixture(scope="module")
def half_results():
    n = 20000
    a, b, c = half_operands(n, 1), half_operands(n, 2), half_operands(n, 3)
    r = kernels.half_arith(tensor_i32(a), tensor_i32(b), tensor_i32(c))
    return a, b, c, r


@pytest.mark.parametrize("name,op", [
    ("hadd", torch.add), ("hsub", torch.sub), ("hmul", torch.mul), ("hdiv", torch.div),
    ("op_add", torch.add), ("op_sub", torch.sub), ("op_mul", torch.mul), ("op_div", torch.div),
    ("hadd_rn", torch.add), ("hmul_rn", torch.mul),
])
def test_half_arithmetic_matches_torch(half_results, name, op):
    a, b, _, r = half_results
    t = op(h2t(a), h2t(b))
    expected = canonical(t, t2bits(t))
    got = col(r, name)
    bad = [(hex(x), hex(y), hex(g), hex(e)) for x, y, g, e in zip(a, b, got, expected) if g != e]
    assert not bad, bad[:5]


def test_half_fma_is_exact_then_rounded_once(half_results):
    a, b, c, r = half_results
    got = col(r, "hfma")
    expected = [exact_fma_half(x, y, z) for x, y, z in zip(a, b, c)]
    bad = [(hex(x), hex(y), hex(z), hex(g), hex(e)) for x, y, z, g, e in zip(a, b, c, got, expected) if g != e]
    assert not bad, bad[:5]


@pytest.mark.parametrize("a,b,c", [
    (0x3C01, 0x3C01, 0xBC02),   # (1+u)^2 - (1+2u): the product's low bit survives only fused
    (0x7BFF, 0x3C00, 0x7BFF),   # max + max -> inf
    (0x0001, 0x0001, 0x0000),   # 2^-48 -> +0
    (0x8001, 0x0001, 0x0001),   # -2^-48 + 2^-24: rounds to 2^-24, not below
    (0x3C00, 0x0000, 0x8000),   # 1*0 + -0 = +0
    (0x3800, 0x0001, 0x0000),   # 0.5 * min subnormal = tie between 0 and min -> 0
    (0x3E00, 0x0001, 0x0000),   # 1.5 * min subnormal = tie between 1 and 2 steps -> 2 steps
])
def test_half_fma_cases(a, b, c):
    r = kernels.half_arith(tensor_i32([a]), tensor_i32([b]), tensor_i32([c]))
    assert col(r, "hfma")[0] == exact_fma_half(a, b, c)


def test_half_unary_max_min_and_compare(half_results):
    a, b, _, r = half_results
    assert col(r, "hneg") == [x ^ 0x8000 for x in a]
    assert col(r, "op_neg") == [x ^ 0x8000 for x in a]
    assert col(r, "habs") == [x & 0x7FFF for x in a]
    assert col(r, "hmax") == [hmax_ref(x, y, True) for x, y in zip(a, b)]
    assert col(r, "hmin") == [hmax_ref(x, y, False) for x, y in zip(a, b)]
    va, vb = [half_value(x) for x in a], [half_value(y) for y in b]
    checks = {
        "hgt": lambda x, y: x > y, "hlt": lambda x, y: x < y, "hge": lambda x, y: x >= y,
        "hle": lambda x, y: x <= y, "heq": lambda x, y: x == y, "op_eq": lambda x, y: x == y,
        "op_lt": lambda x, y: x < y,
        "hne": lambda x, y: x < y or x > y,          # ordered: false with a NaN
        "hneu": lambda x, y: not (x == y),           # unordered: true with a NaN
        "op_ne": lambda x, y: not (x == y),
    }
    for name, f in checks.items():
        assert col(r, name) == [int(f(x, y)) for x, y in zip(va, vb)], name


def test_half2_lanes_equal_scalar_forms(half_results):
    a, b, c, r = half_results
    hadd = col(r, "hadd")
    hmul = col(r, "hmul")
    assert col(r, "hadd2_lo") == hadd
    assert col(r, "hmul2_lo") == hmul
    assert col(r, "hfma2_lo") == col(r, "hfma")
    assert col(r, "hmax2_lo") == col(r, "hmax")
    # high lanes: (c op a), fma(c, a, b), max(c, a)
    t = h2t(c) + h2t(a)
    assert col(r, "hadd2_hi") == canonical(t, t2bits(t))
    t = h2t(c) * h2t(a)
    assert col(r, "hmul2_hi") == canonical(t, t2bits(t))
    assert col(r, "hfma2_hi") == [exact_fma_half(z, x, y) for x, y, z in zip(a, b, c)]
    assert col(r, "hmax2_hi") == [hmax_ref(z, x, True) for x, z in zip(a, c)]


def test_half_saturating_forms(half_results):
    a, b, c, r = half_results

    def sat(bits):
        v = half_value(bits)
        if math.isnan(v):
            return 0
        return half_bits_of(min(max(v, 0.0), 1.0))

    assert col(r, "hadd_sat") == [sat(x) for x in col(r, "hadd")]
    assert col(r, "hfma_sat") == [sat(x) for x in col(r, "hfma")]


# ---- BF16 arithmetic ---------------------------------------------------------------------------

def b2t(bits):
    return torch.tensor(np.array(bits, dtype=np.uint16).astype(np.int16)).view(torch.bfloat16)


def bf16_operands(n, seed):
    rng = random.Random(seed)
    specials = [0x0000, 0x8000, 0x0001, 0x007F, 0x0080, 0x3F80, 0xBF80, 0x7F7F, 0xFF7F, 0x7F80, 0xFF80, 0x7FC0, 0x7FFF]
    out = []
    for _ in range(n):
        k = rng.random()
        if k < 0.15:
            out.append(rng.choice(specials))
        elif k < 0.3:
            out.append((rng.getrandbits(1) << 15) | rng.randint(0, 3) << 7 | rng.getrandbits(7))  # subnormal range
        elif k < 0.7:
            out.append((rng.getrandbits(1) << 15) | (rng.randint(100, 150) << 7) | rng.getrandbits(7))
        else:
            out.append(rng.getrandbits(16))
    return out


@pytest.fixture(scope="module")
def bf16_results():
    n = 20000
    a, b = bf16_operands(n, 11), bf16_operands(n, 12)
    return a, b, kernels.bf16_arith(tensor_i32(a), tensor_i32(b))


def bf16_value(bits):
    return bits_f32(bits << 16)


@pytest.mark.parametrize("name,op", [
    ("hadd", torch.add), ("hsub", torch.sub), ("hmul", torch.mul), ("hdiv", torch.div),
    ("op_add", torch.add), ("op_mul", torch.mul), ("hadd2_lo", torch.add),
])
def test_bf16_arithmetic_matches_torch(bf16_results, name, op):
    a, b, r = bf16_results
    t = op(b2t(a), b2t(b))
    vals = t.to(torch.float32).tolist()
    expected = [NAN_BF16 if math.isnan(v) else int(x) & 0xFFFF for v, x in zip(vals, t.view(torch.int16).tolist())]
    got = col(r, name)
    bad = [(hex(x), hex(y), hex(g), hex(e)) for x, y, g, e in zip(a, b, got, expected) if g != e]
    assert not bad, bad[:5]


def test_bf16_unary_max_min_compare(bf16_results):
    a, b, r = bf16_results
    assert col(r, "hneg") == [x ^ 0x8000 for x in a]
    va, vb = [bf16_value(x) for x in a], [bf16_value(y) for y in b]

    def mm(x, y, vx, vy, is_max):
        if math.isnan(vx) and math.isnan(vy):
            return NAN_BF16
        if math.isnan(vx):
            return y
        if math.isnan(vy):
            return x
        if vx == vy:
            neg = math.copysign(1, vx) < 0
            return (y if neg else x) if is_max else (x if neg else y)
        return x if ((vx > vy) == is_max) else y

    assert col(r, "hmax") == [mm(x, y, p, q, True) for x, y, p, q in zip(a, b, va, vb)]
    assert col(r, "hmin") == [mm(x, y, p, q, False) for x, y, p, q in zip(a, b, va, vb)]
    assert col(r, "hgt") == [int(p > q) for p, q in zip(va, vb)]
    assert col(r, "hlt") == [int(p < q) for p, q in zip(va, vb)]
    assert col(r, "heq") == [int(p == q) for p, q in zip(va, vb)]
    t = b2t(b) + b2t(b)
    vals = t.to(torch.float32).tolist()
    assert col(r, "hadd2_hi") == [NAN_BF16 if math.isnan(v) else int(x) & 0xFFFF
                                  for v, x in zip(vals, t.view(torch.int16).tolist())]


# ---- float math --------------------------------------------------------------------------------

EXACT_COLUMNS = ["fadd_rn", "fsub_rn", "fmul_rn", "fdiv_rn", "fmaf_rn", "frcp_rn", "fsqrt_rn", "frsqrt_rn",
                 "saturatef", "sqrtf", "fmaxf", "fminf", "fabsf", "floorf", "ceilf", "int2float_rn",
                 "uint2float_rn", "float2int_rn", "float2int_rz", "float2uint_rn", "bits_roundtrip",
                 "mul_then_add"]


def round_binary(a, mbits, bias):
    """Magnitude code of the Fraction a > 0 rounded to nearest even, from the formula
    value = N * 2^q with q the quantum of a's binade (or of the subnormals)."""
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if a < Fraction(2) ** e:
        e -= 1
    elif a >= Fraction(2) ** (e + 1):
        e += 1
    emin = 1 - bias
    q = max(e, emin) - mbits
    n = round(a / Fraction(2) ** q)  # Fraction.__round__: ties to even
    return n if e < emin else ((e + bias - 1) << mbits) + n


def round_f32(fr):
    """Fraction -> nearest float32 (ties to even)."""
    if fr == 0:
        return np.float32(0.0)
    code = round_binary(abs(fr), 23, 127)
    v = bits_f32(min(code, 0x7F800000))
    return np.float32(-v if fr < 0 else v)


def f32_reference(x, y):
    """Exact columns, from float64 / Fraction arithmetic rounded once to float32."""
    X, Y = np.float32(x), np.float32(y)
    xi = to_signed32(f32_bits(x))
    xu = f32_bits(x)
    rne = int(np.rint(np.float64(x)))  # an integer: -0.5 gives 0, not -0.0
    return {
        "fadd_rn": X + Y, "fsub_rn": X - Y, "fmul_rn": X * Y, "fdiv_rn": X / Y,
        "fmaf_rn": round_f32(Fraction(x) * Fraction(y) + Fraction(x)),
        "frcp_rn": np.float32(1) / X, "fsqrt_rn": np.sqrt(abs(X)), "sqrtf": np.sqrt(abs(X)),
        "frsqrt_rn": round_f32_sqrt_recip(abs(x)),
        "saturatef": min(max(X, np.float32(0)), np.float32(1)),
        "fmaxf": max(X, Y), "fminf": min(X, Y), "fabsf": abs(X), "floorf": np.floor(X), "ceilf": np.ceil(X),
        "int2float_rn": np.float32(xi), "uint2float_rn": np.float32(xu),
        "float2int_rn": np.float32(max(-2 ** 31, min(2 ** 31 - 1, rne))),
        "float2int_rz": np.float32(max(-2 ** 31, min(2 ** 31 - 1, math.trunc(x)))),
        "float2uint_rn": np.float32(max(0, min(2 ** 32 - 1, rne))),
        "bits_roundtrip": X,
        "mul_then_add": (X * Y) + X,   # two roundings: numpy float32 never fuses
    }


def round_f32_sqrt_recip(a):
    """Correctly rounded 1/sqrt(a) for a float32 a > 0: the candidate c whose rounding interval
    (lo, hi) holds 1/sqrt(a), i.e. lo^2 * a < 1 < hi^2 * a, decided exactly."""
    approx = np.float32(1.0 / math.sqrt(a))
    A = Fraction(a)
    for c in (approx, np.nextafter(approx, np.float32(0)), np.nextafter(approx, np.float32(np.inf))):
        below = np.nextafter(c, np.float32(0))
        above = np.nextafter(c, np.float32(np.inf))
        lo = (Fraction(float(below)) + Fraction(float(c))) / 2
        hi = (Fraction(float(c)) + Fraction(float(above))) / 2
        if lo * lo * A < 1 < hi * hi * A:
            return c
    raise AssertionError(f"no correctly rounded candidate for 1/sqrt({a})")


def float_math_inputs():
    rng = random.Random(5)
    xs, ys = [], []
    for _ in range(3000):
        xs.append(math.ldexp(rng.uniform(-1, 1), rng.randint(-20, 20)))
        ys.append(math.ldexp(rng.uniform(-1, 1), rng.randint(-20, 20)))
    # rounding ties for the integer conversions, and pairs where an fma would differ
    xs += [0.5, 1.5, 2.5, -2.5, -3.5, 4.5, 3e9, -3e9, 1.0 + 2 ** -12, 0.75, -0.25, 1.25]
    ys += [1.0, 2.0, -1.0, 3.0, 0.5, 0.25, 1.0, 1.0, 1.0 - 2 ** -12, 2.0, 8.0, 0.375]
    xs = [float(np.float32(v)) for v in xs]
    ys = [float(np.float32(v)) if v != 0 else 1.0 for v in ys]
    return xs, ys


@pytest.fixture(scope="module")
def float_results():
    xs, ys = float_math_inputs()
    return xs, ys, kernels.float_math(tensor_f32(xs), tensor_f32(ys))


def same_f32(a, b):
    a, b = np.float32(a), np.float32(b)
    return (np.isnan(a) and np.isnan(b)) or f32_bits(float(a)) == f32_bits(float(b))


@pytest.mark.parametrize("name", EXACT_COLUMNS)
def test_float_math_exact(float_results, name):
    xs, ys, r = float_results
    got = r[name].tolist()
    bad = []
    for x, y, g in zip(xs, ys, got):
        e = f32_reference(x, y)[name]
        if not same_f32(g, e):
            bad.append((x, y, g, float(e)))
    assert not bad, bad[:5]


def test_mul_then_add_is_not_fused():
    x = float(np.float32(1.1343642473220825))
    y = float(np.float32(-0.7288494110107422))
    r = kernels.float_math(tensor_f32([x]), tensor_f32([y]))
    unfused = np.float32(np.float32(x) * np.float32(y)) + np.float32(x)
    fused = round_f32(Fraction(x) * Fraction(y) + Fraction(x))
    assert unfused != fused  # the case distinguishes the two
    assert same_f32(r["mul_then_add"].tolist()[0], unfused)
    assert same_f32(r["fmaf_rn"].tolist()[0], fused)


def mul_add_cases():
    """(a, b, c) float32 triples whose fused a*b + c differs from the product rounded first."""
    rng = random.Random(11)
    cases = []
    while len(cases) < 64:
        a, b = (float(np.float32(rng.uniform(-4, 4))) for _ in range(2))
        c = float(np.float32(-a * b * (1 + rng.uniform(-1e-3, 1e-3))))  # cancellation shows the difference
        if np.float32(np.float32(a) * np.float32(b)) + np.float32(c) != round_f32(Fraction(a) * Fraction(b) + Fraction(c)):
            cases.append((a, b, c))
    return cases


def test_mul_add_in_plain_arithmetic_is_not_fused():
    cases = mul_add_cases()
    a, b, c = (list(v) for v in zip(*cases))
    r = kernels.mul_add(tensor_f32(a), tensor_f32(b), tensor_f32(c))
    unfused = [np.float32(np.float32(x) * np.float32(y)) + np.float32(z) for x, y, z in cases]
    for name in ("two_statements", "one_expression"):
        got = r[name].tolist()
        bad = [(case, g, float(e)) for case, g, e in zip(cases, got, unfused) if not same_f32(g, e)]
        assert not bad, (name, bad[:5])


# The GPU's approximations are within 2 ulp (MUFU) plus the argument rounding of __expf / __logf;
# the host gives the exact value, so both are checked against float64 with the GPU's tolerance.
APPROX = [
    ("expf", lambda x, y: math.exp(x), 2),
    ("exp2f", lambda x, y: 2.0 ** x, 2),
    ("logf", lambda x, y: math.log(abs(x)), 2),
    ("log2f", lambda x, y: math.log2(abs(x)), 2),
    ("__expf", lambda x, y: 2.0 ** float(np.float32(x) * np.float32(1.4426950408889634)), 2),
    ("__logf", lambda x, y: math.log2(abs(x)) * float(np.float32(math.log(2))), 2),
    ("__fdividef", lambda x, y: x / y, 2),
    ("rsqrtf", lambda x, y: 1 / math.sqrt(abs(x)), 2),
    ("ex2_approx", lambda x, y: 2.0 ** x, 2),
    ("lg2_approx", lambda x, y: math.log2(abs(x)), 2),
    ("rcp_approx", lambda x, y: 1 / x, 2),
    ("rsqrt_approx", lambda x, y: 1 / math.sqrt(abs(x)), 2),
]


@pytest.mark.parametrize("name,ref,ulps", APPROX, ids=[a[0] for a in APPROX])
def test_float_math_approximations(float_results, name, ref, ulps):
    xs, ys, r = float_results
    got = r[name].tolist()
    for x, y, g in zip(xs, ys, got):
        if name in ("expf", "exp2f", "__expf", "ex2_approx") and abs(x) > 80:
            continue
        e = ref(x, y)
        if e == 0 or not math.isfinite(e) or abs(e) < 2 ** -126 or abs(e) > 2 ** 127:
            continue
        ulp = 2.0 ** (math.floor(math.log2(abs(e))) - 23)
        assert abs(g - e) <= ulps * ulp + abs(e) * 1e-12, (name, x, y, g, e)

"""Shared-memory atomics on the bits of a float, as kernels merge a row maximum without a
compare-and-swap loop: a signed 32-bit atomicMax for values with the sign bit clear, an unsigned
atomicMin for the others, on one float in shared memory that starts at -inf. The result must be the
float maximum bit for bit (-0 below +0, subnormals kept) in every schedule."""
import struct

import pytest
import torch

import _layer_test_kernels as kernels

INF = float("inf")
SMALLEST_SUBNORMAL = struct.unpack("<f", struct.pack("<I", 1))[0]

# (id, values of one row); each row is merged by 64 threads, several values per thread.
ROWS = [
    ("mixed-signs", [-3.5, 2.0, 7.25, -100.0, 0.5]),
    ("all-negative", [-3.5, -2.0, -7.25, -1e-30, -INF]),
    ("negative-subnormals", [-SMALLEST_SUBNORMAL, -1.0, -4 * SMALLEST_SUBNORMAL]),
    ("positive-subnormals-over-zero", [0.0, SMALLEST_SUBNORMAL, 3 * SMALLEST_SUBNORMAL, -1.0]),
    ("negative-zero-over-negatives", [-0.0, -1.0, -INF]),
    ("positive-zero-over-negative-zero", [-0.0, 0.0, -0.0, -2.0]),
    ("plus-infinity", [INF, 3.0, -INF]),
    ("only-minus-infinity", [-INF, -INF]),
    ("large-magnitudes", [3.0e38, -3.0e38, 1.0e38]),
]


def float_bits(x):
    return x.view(torch.int32)


def order_key(bits):
    """Integers ordered as the floats they encode (-0 just below +0)."""
    bits = bits.to(torch.int64)
    return torch.where(bits >= 0, bits, -(bits & 0x7FFFFFFF) - 1)


@pytest.mark.parametrize("values", [r[1] for r in ROWS], ids=[r[0] for r in ROWS])
def test_row_maximum_on_float_bits(values):
    generator = torch.Generator().manual_seed(len(values))
    per_row = 200
    picks = torch.randint(0, len(values), (3, per_row), generator=generator)
    row = torch.tensor(values, dtype=torch.float32)[picks]
    row[:, :len(values)] = torch.tensor(values)  # every value present in every row
    out = kernels.float_bits_max(row.contiguous())
    keys = order_key(float_bits(row))
    expected = float_bits(row).gather(1, keys.argmax(dim=1, keepdim=True)).squeeze(1)
    assert torch.equal(float_bits(out), expected)

"""The hardware approximations in a kernel family that keeps FP32 subnormals: the .ftz forms flush
subnormal arguments and results to zero, the non-.ftz forms keep them (within the GPU's 2 ulp; the
host gives the exact value)."""
import math

import pytest
import torch

import _subnormal_test_kernels as kernels

SUB = 2.0 ** -140  # a subnormal float32
TINY = 2.0 ** -126  # the smallest normal


def run(xs):
    r = kernels.approximations(torch.tensor(xs, dtype=torch.float32))
    return {name: t.tolist() for name, t in r.items()}


def close(got, want, ulps=2):
    if want == 0 or math.isinf(want):
        return got == want
    ulp = 2.0 ** (math.floor(math.log2(abs(want))) - 23)
    ulp = max(ulp, 2.0 ** -149)  # a subnormal's ulp
    return abs(got - want) <= ulps * ulp


# (name, x, exact result, result of the .ftz form)
CASES = [
    ("ex2", -140.0, SUB, 0.0),  # subnormal result
    ("ex2", -149.0, 2.0 ** -149, 0.0),  # the smallest subnormal
    ("ex2", -126.0, TINY, TINY),  # normal: both forms agree
    ("lg2", SUB, -140.0, -math.inf),  # subnormal argument
    ("lg2", 2.0 ** -149, -149.0, -math.inf),
    ("rcp", 2.0 ** 127, 2.0 ** -127, 0.0),  # subnormal result
    ("rcp", SUB, math.inf, math.inf),  # 2^140 overflows: inf either way
    ("rsqrt", SUB, 2.0 ** 70, math.inf),  # subnormal argument; .ftz sees +0
    ("rsqrt", 2.0 ** -148, 2.0 ** 74, math.inf),
]


@pytest.mark.parametrize("name,x,exact,flushed", CASES, ids=[f"{c[0]}({c[1]:g})" for c in CASES])
def test_non_ftz_forms_keep_subnormals(name, x, exact, flushed):
    r = run([x])
    assert close(r[f"{name}_approx_nonftz"][0], exact), r
    assert close(r[f"{name}_approx"][0], flushed), r


def test_non_ftz_forms_equal_the_ftz_forms_on_normal_values():
    xs = [0.5, 1.0, 3.0, 100.0, 1e-20, 7.25e10]
    r = run(xs)
    for name in ("lg2", "rcp", "rsqrt"):
        assert r[f"{name}_approx_nonftz"] == r[f"{name}_approx"], name
    r = run([-3.5, 0.0, 10.0, -100.0])
    assert r["ex2_approx_nonftz"] == r["ex2_approx"]

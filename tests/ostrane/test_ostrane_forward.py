"""ostrane.forward against the FP64 reference: sequence lengths at and around the key tile (64) and
the query tile (192), several (batch, head) pairs, the 2-byte prefetch path, scale 0, rows whose
largest scores are exactly -0 or +0, and the launch it makes. New tensors are NaN-filled
(tests/conftest.py), so a result element the kernel does not write fails every comparison."""
import gpu_host_layer
import pytest
import torch

import ostrane
from ostrane_reference import assert_matches_reference, misaligned_copy, random_inputs
from velk_reference import ROW_MAXIMUM_CASES, row_maximum_operands, row_maximum_tokens

SCALE = 0.25

# (id, batch, S, heads, pattern)
NUMERIC_CASES = [
    ("S1", 1, 1, 1, "random"),
    ("S63-masked-tail", 1, 63, 1, "random"),
    ("S64-one-full-tile", 1, 64, 1, "random"),
    ("S65-second-tile-one-key", 1, 65, 1, "random"),
    ("S192-one-query-tile", 1, 192, 1, "random"),
    ("S193-second-query-tile-one-row", 1, 193, 1, "random"),
    ("B2-H3-S65", 2, 65, 3, "random"),
    ("B3-H1-S100", 3, 100, 1, "random"),
    ("rising-maximum-rescales-every-tile", 1, 193, 2, "rising"),
    ("falling-maximum-in-first-tile", 1, 193, 1, "falling"),
]


@pytest.mark.parametrize("batch,seq_len,heads,pattern", [c[1:] for c in NUMERIC_CASES],
                         ids=[c[0] for c in NUMERIC_CASES])
def test_matches_fp64_reference(batch, seq_len, heads, pattern):
    q, k, v = random_inputs(batch, seq_len, heads, seed=seq_len + 7 * heads, pattern=pattern)
    out = ostrane.forward(q, k, v, SCALE)
    assert_matches_reference(out, q, k, v, SCALE)


def test_single_key_returns_its_value_row_exactly():
    """S = 1: the one weight is exactly 1, so every output row is v's row, bit for bit."""
    q, k, v = random_inputs(2, 1, 3, seed=1)
    assert torch.equal(ostrane.forward(q, k, v, SCALE), v)


@pytest.mark.parametrize("seq_len", [65, 130], ids=["S65", "S130"])
def test_scale_zero_gives_the_mean_of_v(seq_len):
    q, k, v = random_inputs(1, seq_len, 2, seed=seq_len)
    out = ostrane.forward(q, k, v, 0.0)
    mean = v.double().mean(dim=1, keepdim=True).expand_as(out)
    # Equal weights of exactly 1: FP32 sums of FP16 values, one division, one rounding to FP16.
    bound = 2.0 ** -11 * mean.abs() + seq_len * 2.0 ** -24 * v.double().abs().max() + 2.0 ** -24
    assert ((out.double() - mean).abs() <= bound).all()


KEY_TILE = 64


@pytest.mark.parametrize("pattern,scale,keys", ROW_MAXIMUM_CASES)
def test_row_maximum_of_signed_zero_logits(pattern, scale, keys):
    """The cases of dravik's and skelvin's row-maximum merge: rows whose scores are all -0 (a scale
    so small that they underflow: equal weights), and rows whose maximum is +0 over one half of a
    key tile and positive over the other."""
    q, k, v = row_maximum_operands(pattern, row_maximum_tokens(keys, KEY_TILE), 2, KEY_TILE)
    out = ostrane.forward(q, k, v, scale)
    assert_matches_reference(out, q, k, v, scale)
    if keys == "one":
        assert torch.equal(out, v)


# Which of k and v start 2 bytes past a 16-byte boundary: the prefetch of the later key tiles then
# reads every row with 2-byte loads (a 16-byte load there would be misaligned).
MISALIGNED = [("k", True, False), ("v", False, True), ("k-and-v", True, True)]


@pytest.mark.parametrize("k_misaligned,v_misaligned", [m[1:] for m in MISALIGNED], ids=[m[0] for m in MISALIGNED])
def test_misaligned_keys_and_values_give_the_aligned_result(k_misaligned, v_misaligned):
    q, k, v = random_inputs(2, 150, 1, seed=5)
    aligned = ostrane.forward(q, k, v, SCALE)
    k_in = misaligned_copy(k) if k_misaligned else k
    v_in = misaligned_copy(v) if v_misaligned else v
    assert torch.equal(ostrane.forward(q, k_in, v_in, SCALE), aligned)


def test_launch_geometry_and_stream():
    q, k, v = random_inputs(2, 193, 3, seed=2)
    ostrane.forward(q, k, v, SCALE)
    assert gpu_host_layer.launches() == [
        {"kernel": "{anonymous}::velk_noncausal", "grid": (2, 6, 1), "block": (384, 1, 1), "smem": 84992}]
    # The stream is taken while the device guard on q's device is in force.
    assert gpu_host_layer.stream_requests() == [True]


def test_failing_shared_memory_attribute_raises_and_launches_nothing():
    q, k, v = random_inputs(1, 8, 1, seed=3)
    ostrane.forward(q, k, v, SCALE)
    # The attribute is set on every call, not only on the first.
    gpu_host_layer.fail_next_attribute_call()
    with pytest.raises(RuntimeError) as error:
        ostrane.forward(q, k, v, SCALE)
    assert str(error.value) == "CUDA error: invalid argument"
    assert len(gpu_host_layer.launches()) == 1
    assert gpu_host_layer.peek_last_error() == 0  # the error went with the exception


def test_result_is_a_new_tensor_like_q():
    q, k, v = random_inputs(1, 3, 2, seed=4)
    out = ostrane.forward(q, k, v, SCALE)
    assert out.shape == q.shape and out.dtype == torch.float16 and out.is_contiguous()
    assert out.data_ptr() not in (q.data_ptr(), k.data_ptr(), v.data_ptr())

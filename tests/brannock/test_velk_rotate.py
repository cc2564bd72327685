"""rotate: the orthogonal 256-group transform (1/16) H4 x H4 x H4 x H4 of FP16 data."""
import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import assert_same_values, rotate_reference, rotation_matrix


def digits_equal_to_3(e):
    return sum(1 for shift in (0, 2, 4, 6) if (e >> shift) & 3 == 3)


@pytest.mark.parametrize("position", [0, 1, 3, 12, 37, 100, 255])
def test_one_hot_group(position):
    x = torch.zeros(256).half()
    x[position] = 1.0
    out = brannock.rotate(x)
    expected = rotation_matrix()[:, position] / 1.0
    assert torch.equal(out.double(), expected)
    if position == 0:
        # +1/16 where e has an even number of base-4 digits equal to 3, -1/16 where odd.
        signs = torch.tensor([(-1.0) ** digits_equal_to_3(e) for e in range(256)], dtype=torch.float64)
        assert torch.equal(out.double(), 0.0625 * signs)
        assert out[0] == out[255] == 0.0625 and out[3] == out[12] == -0.0625


# (id, shape)
SHAPES = [
    ("one-group", (256,)),
    ("rows-of-two-groups", (3, 512)),
    ("rank-3", (2, 3, 256)),
    ("five-groups-per-row", (1, 1280)),
    ("more-groups-than-one-block-holds", (9, 256)),
]


@pytest.mark.parametrize("shape", [s[1] for s in SHAPES], ids=[s[0] for s in SHAPES])
def test_matches_the_stage_by_stage_reference_bit_for_bit(shape):
    g = torch.Generator().manual_seed(sum(shape))
    x = (torch.randn(shape, generator=g) * 4).half()
    out = brannock.rotate(x)
    assert out.shape == x.shape and out.dtype == torch.float16 and out.is_contiguous()
    assert not out.requires_grad
    assert_same_values(out, rotate_reference(x))
    # The FP64 transform agrees to within the FP32 stages' and the final FP16 rounding.
    exact = x.double().reshape(-1, 256) @ rotation_matrix().T
    torch.testing.assert_close(out.double().reshape(-1, 256), exact, rtol=2 ** -10, atol=2 ** -14)
    groups = x.numel() // 256
    assert gpu_host_layer.launches() == [
        {"kernel": "brannock::convrot256", "grid": ((groups + 3) // 4, 1, 1), "block": (128, 1, 1), "smem": 0}]


def test_twice_is_the_identity_up_to_fp16_rounding():
    g = torch.Generator().manual_seed(3)
    x = torch.randn(4, 512, generator=g).half()
    twice = brannock.rotate(brannock.rotate(x)).double().reshape(-1, 256)
    groups = x.double().reshape(-1, 256)
    # The transform is orthogonal: the first result's FP16 rounding errors (at most 2^-11 of each
    # value) carry over with their norm, at most 2^-11 of the group's norm; the FP32 stages add far
    # less, the second rounding at most 2^-11 of each value.
    bound = 2.0 ** -11 * groups.norm(dim=1, keepdim=True) * 1.01 + 2.0 ** -11 * groups.abs()
    assert ((twice - groups).abs() <= bound).all()
    assert (twice - groups).abs().max() > 0  # not exactly: two FP16 roundings


def test_groups_never_mix():
    g = torch.Generator().manual_seed(4)
    x = torch.randn(6, 256, generator=g).half()
    together = brannock.rotate(x.reshape(-1))
    for i in range(6):
        alone = brannock.rotate(x[i].clone())
        assert torch.equal(together[256 * i:256 * (i + 1)], alone)
    y = x.clone()
    y[2] = torch.randn(256, generator=g).half()  # changing one group changes only its output
    changed = brannock.rotate(y.reshape(-1)).reshape(6, 256) != together.reshape(6, 256)
    assert changed[2].any() and not changed[[0, 1, 3, 4, 5]].any()


def test_special_values():
    x = torch.zeros(256).half()
    x[5], x[77] = float("inf"), 65504.0
    out = brannock.rotate(x)
    assert_same_values(out, rotate_reference(x))


def test_empty_last_extent_returns_an_empty_tensor_without_a_launch():
    for x in (torch.empty(3, 0).half(), torch.empty(0, 256).half()):
        out = brannock.rotate(x)
        assert out.shape == x.shape and out.dtype == torch.float16
    assert gpu_host_layer.launches() == []


MESSAGE = "Velk rotation requires FP16 groups of 256"
REFUSED = [
    ("half-a-group", torch.ones(2, 128).half()),
    ("fp32", torch.ones(2, 256)),
    ("bf16", torch.ones(256, dtype=torch.bfloat16)),
    ("scalar", torch.tensor(1.0).half()),
    ("extent-300", torch.ones(300).half()),
]


@pytest.mark.parametrize("x", [r[1] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_inputs(x):
    with pytest.raises(RuntimeError) as e:
        brannock.rotate(x)
    assert str(e.value) == MESSAGE

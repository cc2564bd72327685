"""decode_turboquant_paged_fwd against the FP64 reference: the slot's bit stream, the partials it leaves in the
workspace, the merged output, and the partition layout edges."""

import pytest
import torch

import tavrin
from reference import EMPTY_PARTITION_MAX, float32_value
from turboquant_fixtures import (
    EXP_SUMS_SENTINEL,
    MAX_LOGITS_SENTINEL,
    TMP_OUT_SENTINEL,
    build_turboquant_cache,
    build_workspace,
    run_turboquant,
)
from turboquant_reference import (
    decode_slots,
    encode_slots,
    merge_turboquant_partials,
    pack_codes,
    slot_layout,
    turboquant_attention,
    turboquant_partials,
    unpack_codes,
)

# ---- the bit stream ---------------------------------------------------------------------------------

# (width, codes, their packed bytes), written out by hand: least significant bit first. In the 3-bit rows codes 2
# and 5 straddle a byte boundary (bits 6-8 and 15-17); in the 4-bit rows even codes take the low nibble.
BIT_STREAM_TABLE = [
    pytest.param(3, [1, 2, 3, 4, 5, 6, 7, 0], [0xD1, 0x58, 0x1F], id="3-bit-ascending"),
    pytest.param(3, [6, 1, 4, 3, 2, 5, 0, 7], [0x0E, 0xA7, 0xE2], id="3-bit-mixed"),
    pytest.param(4, [0x1, 0xA, 0xF, 0x3], [0xA1, 0x3F], id="4-bit-low-nibble-first"),
    pytest.param(4, [0xF, 0x0, 0x0, 0xF], [0x0F, 0xF0], id="4-bit-nibbles"),
]


@pytest.mark.parametrize("bits, codes, packed", BIT_STREAM_TABLE)
def test_encoder_follows_the_bit_stream_table(bits, codes, packed):
    assert pack_codes(torch.tensor(codes), bits).tolist() == packed
    assert unpack_codes(torch.tensor(packed, dtype=torch.uint8), bits, len(codes)).tolist() == codes


def test_slot_fields_sit_at_their_offsets():
    """D 128, 3-bit keys and values: key codes 0-47, norm 48-49, value codes 50-97, scale 98-99, offset 100-101."""
    assert slot_layout(128, 3, 3) == {"key_codes": 0, "key_norm": 48, "value_codes": 50, "value_scale": 98,
                                      "value_offset": 100, "bytes": 102}
    assert slot_layout(64, 4, 4)["bytes"] == 70 and slot_layout(256, 3, 4)["value_scale"] == 226
    slot = encode_slots(torch.full((128,), 5), torch.tensor(1.5), torch.full((128,), 2), torch.tensor(0.25),
                        torch.tensor(-1.0), 3, 3)
    assert slot.shape == (102,)
    assert slot[48:50].tolist() == [0x00, 0x3E] and slot[98:102].tolist() == [0x00, 0x34, 0x00, 0xBC]
    assert decode_slots(slot, 128, 3, 3)["key_codes"].tolist() == [5] * 128


def literal_slot_cache(D, key_row, value_row):
    """One token in one block of one KV head whose code fields repeat the table rows' bytes; key norm and value
    scale 1, value offset 0. Query head h is one-hot at component h, and centroid c is c + 1: the logit of head h
    is key code h + 1, and the partial output is the value codes themselves."""
    (key_bits, key_codes, key_bytes), (value_bits, value_codes, value_bytes) = key_row, value_row
    key_field = torch.tensor(key_bytes * (D * key_bits // 8 // len(key_bytes)), dtype=torch.uint8)
    value_field = torch.tensor(value_bytes * (D * value_bits // 8 // len(value_bytes)), dtype=torch.uint8)
    one, zero = [0x00, 0x3C], [0x00, 0x00]
    slot = torch.cat([key_field, torch.tensor(one, dtype=torch.uint8), value_field,
                      torch.tensor(one + zero, dtype=torch.uint8)])
    assert slot.numel() == slot_layout(D, key_bits, value_bits)["bytes"]
    kv_cache = slot.reshape(1, 1, 1, -1).clone()
    q_rot = torch.eye(D).reshape(1, D, D)
    expected_keys = [key_codes[d % len(key_codes)] for d in range(D)]
    expected_values = [value_codes[d % len(value_codes)] for d in range(D)]
    return kv_cache, q_rot, expected_keys, expected_values


ROWS = {row.id: row.values for row in BIT_STREAM_TABLE}


@pytest.mark.parametrize("D", [64, 80, 256])
@pytest.mark.parametrize("key_row, value_row", [
    ("3-bit-ascending", "4-bit-low-nibble-first"),
    ("4-bit-nibbles", "3-bit-mixed"),
    ("3-bit-mixed", "3-bit-ascending"),
], ids=["3-bit-keys-4-bit-values", "4-bit-keys-3-bit-values", "3-bit-keys-and-values"])
def test_kernel_decodes_the_bit_stream(D, key_row, value_row):
    kv_cache, q_rot, expected_keys, expected_values = literal_slot_cache(D, ROWS[key_row], ROWS[value_row])
    key_bits, value_bits = ROWS[key_row][0], ROWS[value_row][0]
    centroids = torch.arange(1.0, 17.0)
    ws = build_workspace(1, D, 1, D)
    out = tavrin.decode_turboquant_paged_fwd(q_rot, kv_cache, None, torch.zeros(1, 1, dtype=torch.int32),
                                             torch.ones(1, dtype=torch.int32), ws.tmp_out, ws.max_logits,
                                             ws.exp_sums, centroids, 1.0, 256, key_bits, value_bits, False)
    assert ws.max_logits[0, :, 0].tolist() == [code + 1.0 for code in expected_keys]
    assert ws.exp_sums[0, :, 0].tolist() == [1.0] * D
    for h in (0, 1, 2, 5, D - 1):
        assert ws.tmp_out[0, h, 0].tolist() == [float(code) for code in expected_values]
    assert out[0].tolist() == [[float(code) for code in expected_values]] * D


# ---- partials and output against the reference --------------------------------------------------------

def check_partials(ws, partials, batch_rows):
    """Entries in `partials` match the reference; every other entry, rows beyond the batch included, still holds
    its sentinel."""
    written = torch.zeros(ws.max_logits.shape, dtype=torch.bool)
    for (b, h, p), (row, top, total) in partials.items():
        written[b, h, p] = True
        where = f"partition (b={b}, h={h}, p={p})"
        torch.testing.assert_close(ws.tmp_out[b, h, p].double(), row, rtol=1e-5, atol=1e-5,
                                   msg=lambda m: f"tmp_out of {where}: {m}")
        if total == 0.0:
            assert ws.max_logits[b, h, p].item() == float32_value(EMPTY_PARTITION_MAX), where
            assert ws.exp_sums[b, h, p].item() == 0.0, where
        else:
            assert ws.max_logits[b, h, p].item() == pytest.approx(top, rel=1e-5, abs=1e-5), where
            assert ws.exp_sums[b, h, p].item() == pytest.approx(total, rel=1e-5, abs=1e-6), where
    untouched = ~written
    assert bool((ws.tmp_out[untouched] == TMP_OUT_SENTINEL).all()), "tmp_out written outside the partitions in use"
    assert bool((ws.max_logits[untouched] == MAX_LOGITS_SENTINEL).all()), "max_logits written outside them"
    assert bool((ws.exp_sums[untouched] == EXP_SUMS_SENTINEL).all()), "exp_sums written outside them"
    assert not bool(written[batch_rows:].any())


def run_and_check(cache, *, P, partition_size, renormalize_keys, scale=None, B_cap=None, padded_workspace=False,
                  out=None):
    B, H, D = cache.q_rot.shape
    scale = D ** -0.5 if scale is None else scale
    ws = build_workspace(B if B_cap is None else B_cap, H, P, D, padded=padded_workspace)
    result = run_turboquant(tavrin, cache, ws, scale, partition_size, renormalize_keys, out=out)
    partials = turboquant_partials(cache, scale, P, partition_size, renormalize_keys)
    check_partials(ws, partials, B)
    expected = turboquant_attention(cache, scale, P, partition_size, renormalize_keys)
    torch.testing.assert_close(result.double(), expected, rtol=2e-3, atol=2e-3)
    return result, ws


@pytest.mark.parametrize("renormalize_keys", [False, True], ids=["plain-keys", "renormalized-keys"])
@pytest.mark.parametrize("mse_bits, value_bits", [(3, 3), (3, 4), (4, 3), (4, 4)],
                         ids=["k3v3", "k3v4", "k4v3", "k4v4"])
@pytest.mark.parametrize("D", [64, 80, 96, 112, 128, 256])
def test_partials_and_output_match_reference(D, mse_bits, value_bits, renormalize_keys):
    """Three sequences of 1, 37 and 300 tokens over three partitions: partitions of 1, 13 and 100 tokens, two
    partitions of the shortest sequence left alone."""
    cache = build_turboquant_cache([37, 300, 1], H=4, H_kv=2, D=D, block_size=16, mse_bits=mse_bits,
                                   value_bits=value_bits, seed=D + 10 * mse_bits + value_bits)
    run_and_check(cache, P=3, partition_size=256, renormalize_keys=renormalize_keys)


# (id, cache arguments, P, partition_size, extra arguments of run_and_check)
LAYOUTS = [
    ("more-partitions-than-tokens", dict(seq_lens=[3], H=2, H_kv=1, block_size=16), 5, 256, {}),
    ("seq-1000-in-3-partitions", dict(seq_lens=[1000], H=1, H_kv=1, block_size=16), 3, 512, {}),
    ("partitions-filled-to-capacity", dict(seq_lens=[1024], H=1, H_kv=1, block_size=16, max_blocks=64), 4, 256, {}),
    ("partitions-filled-to-capacity-p512", dict(seq_lens=[1024, 3], H=1, H_kv=1, block_size=32), 2, 512, {}),
    ("length-not-multiple-of-block", dict(seq_lens=[45, 19], H=2, H_kv=2, block_size=16), 2, 256, {}),
    ("empty-and-negative-sequences", dict(seq_lens=[0, 20, -5], H=2, H_kv=1, block_size=8), 2, 256, {}),
    ("grouped-heads-8-of-2", dict(seq_lens=[70, 33], H=8, H_kv=2, block_size=16), 2, 256, {}),
    ("grouped-heads-32-of-8", dict(seq_lens=[9], H=32, H_kv=8, block_size=4), 1, 256, {}),
    ("workspace-rows-beyond-batch", dict(seq_lens=[50, 12, 40], H=2, H_kv=1, block_size=16, batch=2), 2, 256,
     dict(B_cap=4)),
    ("block-size-1", dict(seq_lens=[7, 30], H=2, H_kv=1, block_size=1), 3, 256, {}),
    ("strided-tensors", dict(seq_lens=[77, 5], H=4, H_kv=2, block_size=16, padded=True, slot_padding=7), 3, 256,
     dict(padded_workspace=True)),
]


@pytest.mark.parametrize("cache_args, P, partition_size, extra",
                         [pytest.param(c, p, s, e, id=i) for i, c, p, s, e in LAYOUTS])
@pytest.mark.parametrize("renormalize_keys", [False, True], ids=["plain-keys", "renormalized-keys"])
def test_partition_layouts(cache_args, P, partition_size, extra, renormalize_keys):
    cache_args = dict(cache_args)
    cache = build_turboquant_cache(cache_args.pop("seq_lens"), D=64, mse_bits=4, value_bits=3, seed=P,
                                   **cache_args)
    run_and_check(cache, P=P, partition_size=partition_size, renormalize_keys=renormalize_keys, **extra)


def test_strided_output_rows():
    """An out whose row stride is not H * D is written through its strides, and nothing else of it."""
    cache = build_turboquant_cache([40, 3], H=2, H_kv=1, D=96, block_size=16, seed=4)
    big = torch.full((2, 3, 100), 7.0, dtype=torch.float16)
    out = big[:, 1:, 2:98]
    result, _ = run_and_check(cache, P=2, partition_size=256, renormalize_keys=False, out=out)
    assert result is out
    assert bool((big[:, 0] == 7).all()) and bool((big[:, 1:, :2] == 7).all()) and bool((big[:, 1:, 98:] == 7).all())


def test_output_is_identical_for_every_partition_size():
    """The partition size is only the capacity of a partition: with the same workspace the three instances
    compute the same partitions, bit for bit."""
    cache = build_turboquant_cache([300, 1, 64], H=2, H_kv=1, D=128, block_size=16, mse_bits=3, value_bits=4,
                                   seed=9)
    results = []
    for partition_size in (256, 512, 1024):
        ws = build_workspace(3, 2, 2, 128)
        out = run_turboquant(tavrin, cache, ws, 0.1, partition_size, True)
        results.append((out, ws))
    for out, ws in results[1:]:
        assert torch.equal(out.view(torch.int16), results[0][0].view(torch.int16))
        for name in ("tmp_out", "max_logits", "exp_sums"):
            assert torch.equal(getattr(ws, name), getattr(results[0][1], name)), name


# ---- scores that vanish --------------------------------------------------------------------------------

def cache_with(mutate, **kwargs):
    cache = build_turboquant_cache([20, 7], H=2, H_kv=1, D=64, block_size=8, mse_bits=3, value_bits=3, seed=2,
                                   **kwargs)
    mutate(cache)
    return cache


def zero_key_norms(cache):
    at = slot_layout(cache.D, cache.mse_bits, cache.value_bits)["key_norm"]
    cache.kv_cache[..., at:at + 2] = 0


def zero_codebook(cache):
    cache.centroids[:8] = 0.0


@pytest.mark.parametrize("mutate, renormalize_keys", [
    pytest.param(zero_key_norms, False, id="zero-key-norms"),
    pytest.param(zero_key_norms, True, id="zero-key-norms-renormalized"),
    pytest.param(zero_codebook, True, id="zero-codebook-renormalized"),
])
def test_vanishing_scores_give_the_mean_value(mutate, renormalize_keys):
    """Every logit is 0 (a zero codebook vector is renormalised by rsqrt(0 + 1e-16), not divided by zero): each
    partition's maximum is 0, its exponential sum the token count, and its output the mean value row."""
    cache = cache_with(mutate)
    _, ws = run_and_check(cache, P=2, partition_size=256, renormalize_keys=renormalize_keys)
    assert ws.max_logits[0, :, :].tolist() == [[0.0, 0.0]] * 2
    assert ws.exp_sums[0, :, :].tolist() == [[10.0, 10.0]] * 2
    assert ws.exp_sums[1, :, :].tolist() == [[4.0, 3.0]] * 2


def test_logits_below_the_initial_maximum_leave_empty_partitions():
    """With every logit below -1e20 the maximum stays -1e20, every exponential underflows: each partition writes
    zeros, -1e20 and 0, and the merged rows are zeros."""
    def positive_scores(cache):
        cache.q_rot.fill_(1.0)
        cache.centroids[:8] = 1.0
    cache = cache_with(positive_scores)
    ws = build_workspace(2, 2, 2, 64)
    out = run_turboquant(tavrin, cache, ws, -1e25, 256, False)
    assert bool((ws.tmp_out == 0).all())
    assert bool((ws.max_logits == float32_value(EMPTY_PARTITION_MAX)).all())
    assert bool((ws.exp_sums == 0).all())
    assert bool((out == 0).all()) and not bool(torch.signbit(out).any())


# ---- the reduce ------------------------------------------------------------------------------------------

def test_merge_matches_the_partials_it_reads():
    """The merged row is the partials' weighted mean, whatever the partials hold: stale or foreign values in the
    partitions in use are merged, those beyond are not (their sentinels would dominate the maximum)."""
    cache = build_turboquant_cache([9, 100, 2], H=2, H_kv=2, D=80, block_size=16, seed=5)
    ws = build_workspace(3, 2, 4, 80)
    out = run_turboquant(tavrin, cache, ws, 0.2, 256, False)
    partials = {(b, h, p): (ws.tmp_out[b, h, p].double(), ws.max_logits[b, h, p].item(), ws.exp_sums[b, h, p].item())
                for b, h, p in turboquant_partials(cache, 0.2, 4, 256, False)}
    # seq 9 over 4 partitions: chunks of 3, partition 3 unused; seq 2: partitions 2 and 3 unused.
    assert sorted(p for b, h, p in partials if (b, h) == (0, 0)) == [0, 1, 2]
    assert sorted(p for b, h, p in partials if (b, h) == (2, 0)) == [0, 1]
    torch.testing.assert_close(out.double(), merge_turboquant_partials(partials, 3, 2, 80, 4), rtol=1e-3, atol=1e-3)


# ---- user-controlled indices ----------------------------------------------------------------------------

@pytest.mark.parametrize("length", [10 ** 6, 2 ** 31 - 1], ids=["beyond-table", "int32-max"])
def test_length_beyond_the_block_table_is_clamped(length):
    """A stored length past what the block table row addresses counts as that capacity: no read outside the
    row, and no partition holding more tokens than it has room for (the row fills the one partition exactly)."""
    cache = build_turboquant_cache([256, 30], H=2, H_kv=1, D=64, block_size=16, seed=6)
    cache.seq_lens[0] = length
    _, ws = run_and_check(cache, P=1, partition_size=256, renormalize_keys=False)
    assert ws.exp_sums[0, 0, 0].item() > 0


@pytest.mark.parametrize("bad_block", [-1, 10 ** 6, 2 ** 31 - 1], ids=["negative", "past-the-cache", "int32-max"])
def test_block_ids_outside_the_cache_are_masked(bad_block):
    """Tokens of a block the cache does not have are never read: they raise no maximum and weigh 0."""
    cache = build_turboquant_cache([40, 20], H=2, H_kv=1, D=64, block_size=8, seed=7)
    cache.block_table[0, 1] = bad_block
    cache.block_table[1, :] = bad_block
    _, ws = run_and_check(cache, P=2, partition_size=256, renormalize_keys=True)
    # Sequence 1 has no token in the cache: its partitions are empty, its rows zero.
    assert bool((ws.max_logits[1] == float32_value(EMPTY_PARTITION_MAX)).all())
    assert bool((ws.exp_sums[1] == 0).all())


def test_cache_without_blocks_masks_every_token():
    cache = build_turboquant_cache([5], H=1, H_kv=1, D=64, block_size=8, seed=8)
    cache.kv_cache = cache.kv_cache[:0]
    ws = build_workspace(1, 1, 1, 64)
    out = run_turboquant(tavrin, cache, ws, 1.0, 256, False)
    assert ws.max_logits.item() == float32_value(EMPTY_PARTITION_MAX) and ws.exp_sums.item() == 0.0
    assert bool((ws.tmp_out == 0).all()) and bool((out == 0).all())


def test_codebook_of_any_shape_serves_4_bit_keys():
    """Only the codebook's first 16 entries are read, in memory order, whatever its shape. (The 3-bit caches of
    the other tests carry NaN in entries 8 to 15, which must never be read.)"""
    cache = build_turboquant_cache([30], H=2, H_kv=1, D=64, block_size=16, mse_bits=4, value_bits=4, seed=1)
    cache.centroids = cache.centroids.reshape(4, 4)
    out, _ = run_and_check(cache, P=1, partition_size=256, renormalize_keys=True)
    assert not bool(torch.isnan(out).any())

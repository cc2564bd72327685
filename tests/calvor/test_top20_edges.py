"""The kernel's handling of its candidates: equal logits ranked by id, non-finite logits ranked as
the lowest finite value, invalid candidates (ids outside the vocabulary, chunked positions or local
indices outside their ranges) replaced by placeholders (-FLT_MAX, slot number) at the end, the case
of no valid candidate, a top_p at or below the first probability or exactly equal to the mass
before a slot, an exact tie of the final ratios, and candidates given twice.

Expectations come from the slots as a test-side ranking lays them out, sampled by the reference
over those 20 slots with the noise of the virtual launch at each slot's id."""
import functools

import numpy as np
import pytest
import torch

import _calvor_philox_test as philox
from sampling_calls import OPERATORS, SORTED_OUT, offset_of, sample_chunked, sample_sorted, sample_with
from sampling_reference import noise_at, noise_pick, nucleus_pick, virtual_launch

LOWEST = float(np.finfo(np.float32).min)  # -FLT_MAX
VOCAB = 5000


def expected_slots(values, ids, vocab_size, local_valid=None):
    """(slot logits, slot ids): the valid candidates by logit (smaller id first among equal ones),
    a later copy of the same id with the same logit dropped, then placeholders."""
    values = np.where(np.isfinite(np.float32(values)), np.float32(values), np.float32(LOWEST)).astype(np.float64)
    ids = np.asarray(ids, dtype=np.int64)
    valid = (ids >= 0) & (ids < vocab_size)
    if local_valid is not None:
        valid &= local_valid
    seen, keep = set(), []
    for n in range(20):
        if valid[n] and (ids[n], values[n]) not in seen:
            seen.add((ids[n], values[n]))
            keep.append(n)
    keep = sorted(keep, key=lambda n: (-values[n], ids[n]))
    slot_values = [values[n] for n in keep] + [LOWEST] * (20 - len(keep))
    slot_ids = [int(ids[n]) for n in keep] + list(range(len(keep), 20))
    return np.array(slot_values), np.array(slot_ids)


def expected_pick(slot_values, slot_ids, top_p, seed, offset, vocab_size):
    total_threads = virtual_launch(vocab_size)[1]
    return nucleus_pick(slot_values, slot_ids, top_p, noise_at(slot_ids, seed, offset, total_threads))


def check_sorted_call(generator, values, ids, top_p, vocab_size=VOCAB, calls=3):
    """Calls the first operator a few times; each call's slots, probabilities and token against the
    expectation. Returns the last outputs."""
    slot_values, slot_ids = expected_slots(values, ids, vocab_size)
    for _ in range(calls):
        token, probs, _ = expected_pick(slot_values, slot_ids, top_p, generator.initial_seed(), offset_of(generator),
                                        vocab_size)
        out = sample_sorted(values, ids, generator, vocab_size, top_p)
        assert out.ids.tolist() == slot_ids.tolist()
        np.testing.assert_allclose(out.probs.numpy(), probs, rtol=2e-6, atol=1e-9)
        assert out.token.item() == token
    return out


def random_candidates(seed, low=-2.0, high=2.0):
    rng = np.random.default_rng(seed)
    return rng.uniform(low, high, 20).astype(np.float32), rng.choice(VOCAB, 20, replace=False)


def test_equal_logits_rank_the_smaller_id_first(generator):
    values, ids = random_candidates(1)
    values[[2, 5, 11, 17]] = 2.5
    values[[0, 9]] = -0.25
    ids[[2, 5, 11, 17]] = [900, 12, 4000, 13]
    out = check_sorted_call(generator, values, ids, 1.0)
    assert out.ids[:4].tolist() == [12, 13, 900, 4000]


def test_distinct_logits_fill_the_slots_in_descending_order_whatever_the_input_order(generator):
    values, ids = random_candidates(2)
    out = check_sorted_call(generator, values, ids, 1.0)
    assert (out.probs > 0).all()  # every running sum stays below 1: all 20 kept
    assert sorted(out.ids.tolist()) == sorted(ids.tolist())


@pytest.mark.parametrize("logit", [float("inf"), float("-inf"), float("nan"), LOWEST],
                         ids=["plus-infinity", "minus-infinity", "nan", "lowest-finite"])
def test_non_finite_logits_rank_as_the_lowest_finite_value(generator, logit):
    values, ids = random_candidates(3)
    values[[4, 8]] = logit
    values[14] = LOWEST
    out = check_sorted_call(generator, values, ids, 1.0)
    tail = sorted(int(i) for i in ids[[4, 8, 14]])
    assert out.ids[17:].tolist() == tail
    assert (out.probs[17:] == 0).all()


@pytest.mark.parametrize("invalid_lanes,invalid_id", [
    ([0], -1), ([5, 12], VOCAB), ([19], 2 ** 40), ([3, 4, 5, 6], -(2 ** 40)), (list(range(0, 20, 2)), VOCAB + 1),
], ids=["lane-0-negative", "mid-list-at-vocab", "last-beyond-32-bits", "run-of-four-negative", "every-other"])
def test_invalid_candidates_leave_their_slots_to_placeholders(generator, invalid_lanes, invalid_id):
    values, ids = random_candidates(4)
    ids[invalid_lanes] = invalid_id
    out = check_sorted_call(generator, values, ids, 0.95)
    count = 20 - len(invalid_lanes)
    assert out.ids[count:].tolist() == list(range(count, 20))
    assert (out.probs[count:] == 0).all()


@pytest.mark.parametrize("top_p", [1.0, 0.33], ids=["all-kept", "seven-kept"])
def test_without_valid_candidates_every_slot_is_a_placeholder(generator, top_p):
    values, _ = random_candidates(5)
    ids = np.full(20, VOCAB + 3)
    ids[::3] = -2
    out = check_sorted_call(generator, values, ids, top_p, calls=6)
    assert out.ids.tolist() == list(range(20))
    kept = 20 if top_p == 1.0 else 7
    np.testing.assert_allclose(out.probs[:kept].numpy(), 1.0 / kept, rtol=1e-6)
    assert (out.probs[kept:] == 0).all()


def test_top_p_at_most_the_first_probability_keeps_only_the_first_slot(generator):
    values, ids = random_candidates(6)
    values[7] = 5.0  # about 0.8 of the mass
    p0 = 1.0 / np.exp(values.astype(np.float64) - 5.0).sum()
    for top_p in (p0 * 0.999, 1e-6):
        for _ in range(4):
            out = sample_sorted(values, ids, generator, VOCAB, top_p)
            assert out.token.item() == ids[7]
            assert out.probs.tolist() == [1.0] + [0.0] * 19


def test_the_cut_follows_the_running_sum_of_all_earlier_probabilities(generator):
    values = np.log(np.array([0.4, 0.3, 0.2, 0.05, 0.05] + [1e-9] * 15, dtype=np.float64)).astype(np.float32)
    ids = np.arange(100, 120)
    for top_p, kept in ((0.35, 1), (0.45, 2), (0.75, 3), (0.92, 4), (0.97, 5)):
        out = check_sorted_call(generator, values, ids, top_p, calls=1)
        assert (out.probs > 0).sum().item() == kept, top_p


# ---- top_p equal to a running sum ------------------------------------------------------------------

LOG2E = np.float32(1.44269502162933349609375)  # the kernel's log2(e)


def power_of_two_logit(k):
    """An FP32 logit whose FP32 product with log2(e) is exactly -k: beside a logit of 0, its softmax
    weight is exactly 2^-k."""
    logit = np.float32(-k * np.log(2.0))
    while np.float32(logit * LOG2E) < -k:
        logit = np.nextafter(logit, np.float32(0))
    while np.float32(logit * LOG2E) > -k:
        logit = np.nextafter(logit, np.float32(-np.inf))
    assert np.float32(logit * LOG2E) == -k, f"no FP32 logit gives the weight 2^-{k}"
    return logit


# Slot weights 2^-k that sum to 2 (k = 13 and 15 have no logit of their own: the products of the
# FP32 logits around them with log2(e) step over -13 and -15), so that every probability (a power of
# two) and every running sum of them is exact in single precision.
WEIGHT_EXPONENTS = list(range(13)) + [14] * 3 + [16] * 4
HALVING_LOGITS = np.array([power_of_two_logit(k) for k in WEIGHT_EXPONENTS], dtype=np.float32)
HALVING_PROBS = np.array([2.0 ** -(k + 1) for k in WEIGHT_EXPONENTS], dtype=np.float32)
MASS_BEFORE = np.concatenate([[0.0], np.cumsum(HALVING_PROBS, dtype=np.float64)[:-1]])  # exact


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("kept", [1, 2, 13, 14, 19], ids=["equal-to-the-first-probability", "equal-to-2-slots",
                                                          "equal-to-13-slots", "equal-to-14-slots-inside-equal-logits",
                                                          "equal-to-19-slots"])
def test_top_p_equal_to_the_mass_before_a_slot_cuts_that_slot(generator, operator, kept):
    top_p = float(MASS_BEFORE[kept])
    assert float(np.float32(top_p)) == top_p  # single precision holds it
    rng = np.random.default_rng(kept)
    order = rng.permutation(20)
    values, ids = HALVING_LOGITS[order], rng.choice(VOCAB, 20, replace=False)
    slot_ids = expected_slots(values, ids, VOCAB)[1]
    # Slots 0 to kept - 1 renormalised by their sum, the rest cut: FP32 divisions by an exact sum.
    probs = np.where(np.arange(20) < kept, HALVING_PROBS / np.float32(top_p), np.float32(0)).astype(np.float32)
    total_threads = virtual_launch(VOCAB)[1]
    for call in range(3):
        noise = noise_at(slot_ids, generator.initial_seed(), offset_of(generator), total_threads)
        token, ratio = noise_pick(probs, slot_ids, noise)
        best, second = np.sort(ratio)[-2:][::-1]
        assert best > second * (1 + 1e-4), "a near tie of the ratios: choose another case seed"
        out = sample_with(operator, values, ids, generator, VOCAB, top_p)
        assert out.token.item() == token, f"call {call}"
        if operator == SORTED_OUT:
            assert out.ids.tolist() == slot_ids.tolist()
            assert out.probs.numpy().tobytes() == probs.tobytes()


@pytest.mark.parametrize("operator", OPERATORS)
def test_top_p_equal_to_the_first_of_equal_probabilities_keeps_only_the_first_slot(generator, operator):
    # Equal logits: every probability is the FP32 value of 1/20, and so is the running sum before
    # slot 1. Were slot 1 kept, the noise would pick it in about half the calls.
    values, ids = np.zeros(20, dtype=np.float32), random_candidates(13)[1]
    top_p = float(np.float32(1 / 20))
    first, second = np.sort(ids)[:2]
    total_threads = virtual_launch(VOCAB)[1]
    second_would_win = False
    for _ in range(6):
        noise = noise_at([first, second], generator.initial_seed(), offset_of(generator), total_threads)
        second_would_win |= bool(noise[1] < noise[0])
        out = sample_with(operator, values, ids, generator, VOCAB, top_p)
        assert out.token.item() == first
        if operator == SORTED_OUT:
            assert out.probs.tolist() == [1.0] + [0.0] * 19
    assert second_would_win, "slot 1 never has the smaller noise: choose another case seed"


# ---- an exact tie of the final ratios ----------------------------------------------------------------

TIE_VOCAB = 10 ** 5


@functools.cache
def tied_candidates(seed, offset):
    """For the generator state (seed, offset): two ids a < b whose uniform values, and so whose
    noise, are bit-identical (the smallest such noise in the vocabulary), and 18 other ids of larger
    noise, all in increasing id order."""
    total_threads = virtual_launch(TIE_VOCAB)[1]
    noise = noise_at(np.arange(TIE_VOCAB), seed, offset, total_threads)
    values, counts = np.unique(noise, return_counts=True)
    tie = values[counts > 1][0]
    a, b = np.flatnonzero(noise == tie)[:2]
    others = np.random.default_rng(seed).choice(np.flatnonzero(noise > tie * (1 + 1e-3)), 18, replace=False)
    return int(a), int(b), np.sort(np.concatenate([[a, b], others]))


@pytest.mark.parametrize("operator", OPERATORS)
def test_an_exact_tie_of_the_ratios_keeps_the_earlier_slot(generator, operator):
    # Equal logits and top_p 1: every renormalised probability is the same, so the two tied noise
    # values give bit-identical ratios, above all others; the smaller id takes the earlier slot.
    seed, offset = generator.initial_seed(), offset_of(generator)
    a, b, ids = tied_candidates(seed, offset)
    total_threads = virtual_launch(TIE_VOCAB)[1]
    assert philox.noise_at(seed, offset, a, total_threads) == philox.noise_at(seed, offset, b, total_threads)
    values = np.zeros(20, dtype=np.float32)
    shuffled = np.random.default_rng(1).permutation(ids)
    out = sample_with(operator, values, shuffled, generator, TIE_VOCAB, 1.0)
    assert out.token.item() == a
    if operator == SORTED_OUT:
        assert out.ids.tolist() == ids.tolist()
        assert len(set(out.probs.tolist())) == 1


# ---- candidates given twice -----------------------------------------------------------------------

@pytest.mark.parametrize("lanes", [(2, 9), (0, 19), (3, 4, 15)], ids=["two-copies", "first-and-last", "three-copies"])
def test_a_candidate_given_twice_with_the_same_logit_takes_one_slot(generator, lanes):
    values, ids = random_candidates(7)
    ids[list(lanes)] = ids[lanes[0]]
    values[list(lanes)] = values[lanes[0]]
    out = check_sorted_call(generator, values, ids, 1.0, calls=4)
    copies = len(lanes) - 1
    assert out.ids.tolist().count(int(ids[lanes[0]])) == 1
    assert out.ids[20 - copies:].tolist() == list(range(20 - copies, 20))  # placeholders fill the gap
    assert torch.isfinite(out.probs).all() and abs(out.probs.sum().item() - 1.0) < 1e-6


def test_copies_with_non_finite_logits_take_one_slot(generator):
    values, ids = random_candidates(8)
    ids[[6, 10]] = ids[1]
    values[[1, 6, 10]] = [float("nan"), float("inf"), float("nan")]  # all rank as -FLT_MAX
    out = check_sorted_call(generator, values, ids, 1.0)
    assert out.ids.tolist().count(int(ids[1])) == 1


def test_a_candidate_given_twice_with_different_logits_takes_two_slots(generator):
    values, ids = random_candidates(9)
    ids[12] = ids[3]
    values[3], values[12] = 1.75, -1.75
    out = check_sorted_call(generator, values, ids, 1.0)
    assert out.ids.tolist().count(int(ids[3])) == 2
    assert 19 not in out.ids.tolist() or int(ids[3]) == 19  # no placeholder needed


def test_copies_with_the_same_logit_in_chunked_mode_take_one_slot(generator):
    values, _ = random_candidates(10)
    chunk, chunks = 1000, 5
    rng = np.random.default_rng(10)
    local = rng.integers(0, chunk, (chunks, 20))
    positions = rng.choice(chunks * 20, 20, replace=False)
    positions[8] = positions[2]  # the same position twice: the same id
    values[8] = values[2]
    ids = positions // 20 * chunk + local.reshape(-1)[positions]
    slot_values, slot_ids = expected_slots(values, ids, chunk * chunks)
    assert slot_ids[19] == 19
    for _ in range(3):
        token = expected_pick(slot_values, slot_ids, 1.0, generator.initial_seed(), offset_of(generator),
                              chunk * chunks)[0]
        assert sample_chunked(values, local, positions, generator, chunk * chunks, 1.0, chunk).token.item() == token


# ---- chunked positions --------------------------------------------------------------------------

def test_chunked_position_names_its_row_and_chunk(generator):
    # Position 47 is row 2, slot 7: local index 5 there is token 5 + 2 * 1000. It alone is valid.
    chunk, chunks = 1000, 3
    local = np.full((chunks, 20), chunk + 1)  # every other local index is outside its chunk
    local[2, 7] = 5
    positions = np.array([47] + [chunks * 20 + n for n in range(19)])
    values = np.zeros(20, dtype=np.float32)
    out = sample_chunked(values, local, positions, generator, chunk * chunks, 1e-3, chunk)
    assert out.token.item() == 2005  # the only valid candidate takes slot 0, the only one kept


@pytest.mark.parametrize("position,local_index", [
    (60, 5), (-1, 5), (2 ** 40, 5), (47, 1000), (47, -1), (47, 2 ** 40),
], ids=["position-at-count", "position-negative", "position-huge", "local-at-chunk", "local-negative",
        "local-huge"])
def test_chunked_candidates_outside_their_ranges_are_invalid(generator, position, local_index):
    chunk, chunks = 1000, 3
    rng = np.random.default_rng(11)
    local = rng.integers(0, chunk, (chunks, 20))
    positions = rng.permutation(np.delete(np.arange(chunks * 20), 47))[:20]
    positions[4] = position
    if 0 <= position < chunks * 20:
        local[position // 20, position % 20] = local_index
    values, _ = random_candidates(12)
    ids = np.array([p // 20 * chunk + local.reshape(-1)[p] if 0 <= p < chunks * 20 else -1 for p in positions])
    in_range = np.array([0 <= p < chunks * 20 and 0 <= local.reshape(-1)[p] < chunk if 0 <= p < chunks * 20 else False
                         for p in positions])
    slot_values, slot_ids = expected_slots(values, ids, chunk * chunks, in_range)
    assert slot_ids[19] == 19  # the invalid candidate's slot went to a placeholder
    for _ in range(3):
        token = expected_pick(slot_values, slot_ids, 1.0, generator.initial_seed(), offset_of(generator),
                              chunk * chunks)[0]
        assert sample_chunked(values, local, positions, generator, chunk * chunks, 1.0, chunk).token.item() == token

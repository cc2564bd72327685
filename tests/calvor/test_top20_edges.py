"""The kernel's handling of its candidates: equal logits ranked by id, non-finite logits ranked as
the lowest finite value, invalid candidates (ids outside the vocabulary, chunked positions or local
indices outside their ranges) replaced by placeholders (-FLT_MAX, slot number) at the end, the case
of no valid candidate, a top_p at or below the first probability, and candidates given twice.

Expectations come from the slots as a test-side ranking lays them out, sampled by the reference
over those 20 slots with the noise of the virtual launch at each slot's id."""
import numpy as np
import pytest
import torch

from sampling_calls import offset_of, sample_chunked, sample_sorted
from sampling_reference import noise_at, nucleus_pick, virtual_launch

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

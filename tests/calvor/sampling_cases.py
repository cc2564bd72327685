"""Sampling cases: a full vocabulary of logits whose mass lies on 20 candidates (the other tokens'
logits are 30 to 40 below, a tail of negligible probability), and the check of one operator call
against the full-vocabulary draw of the reference from the generator state the call used."""
import dataclasses

import numpy as np

from sampling_calls import offset_of
from sampling_reference import full_vocabulary_draw, virtual_launch

CANDIDATES = 20


@dataclasses.dataclass
class SamplingCase:
    vocab_size: int
    top_p: float
    logits: np.ndarray | None  # float32, one per token id (None: only the candidates' are known)
    ids: np.ndarray  # the 20 candidate ids in the order the operator receives them
    values: np.ndarray | None = None  # their logits (taken from `logits` when not given)

    def __post_init__(self):
        if self.values is None:
            self.values = self.logits[self.ids]


def sampling_case(vocab_size, top_p, seed, forced_ids=(), equal_logits=False):
    rng = np.random.default_rng(seed)
    logits = rng.uniform(-40.0, -30.0, vocab_size).astype(np.float32)
    forced = np.array(forced_ids, dtype=np.int64)
    others = np.setdiff1d(np.arange(vocab_size), forced) if vocab_size <= 1 << 22 else None
    if others is not None:
        rest = rng.choice(others, CANDIDATES - forced.size, replace=False)
    else:
        rest = np.setdiff1d(rng.choice(vocab_size, 4 * CANDIDATES, replace=False), forced)[: CANDIDATES - forced.size]
    ids = rng.permutation(np.concatenate([forced, rest]))
    logits[ids] = 0.0 if equal_logits else rng.normal(0.0, 1.5, CANDIDATES).astype(np.float32)
    return SamplingCase(vocab_size, top_p, logits, ids)


def generator_state(generator):
    """(seed, Philox offset) that the next call with this generator draws from."""
    return generator.initial_seed(), offset_of(generator)


def expected_draw(case, state, multiprocessors=80, threads_per_multiprocessor=2048):
    """The reference draw from the generator state (seed, offset), after checking that no rounding
    of the FP32 kernel can change it: the picked ratio leads the next by a clear margin, and no
    running sum of the candidates lies near top_p."""
    _, total_threads, _ = virtual_launch(case.vocab_size, multiprocessors, threads_per_multiprocessor)
    token, order, renormalised, ratio = full_vocabulary_draw(case.logits, case.top_p, *state, total_threads)
    best, second = np.sort(ratio)[-2:][::-1]
    assert best > second * (1 + 1e-4), "a near tie of the ratios: choose another case seed"
    p = np.exp(case.logits[order[:CANDIDATES]].astype(np.float64) - case.logits.max())
    before = np.cumsum(p / p.sum()) - p / p.sum()
    assert np.abs(before[1:] - case.top_p).min() > 1e-5, "a running sum at top_p: choose another case seed"
    assert set(order[:CANDIDATES].tolist()) == set(case.ids.tolist())
    return token, order[:CANDIDATES], renormalised[:CANDIDATES]

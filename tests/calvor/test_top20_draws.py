"""The three operators against full-vocabulary sampling: the sampled token (and, for the first
operator, the candidates in rank order with their renormalised probabilities) equals the reference
draw over the whole vocabulary from the generator state each call reserved, call after call."""
import gpu_host_layer
import numpy as np
import pytest
import torch

from sampling_calls import offset_of, sample_chunked, sample_sorted
from sampling_cases import CANDIDATES, expected_draw, generator_state, sampling_case
from sampling_reference import virtual_launch

CALLS = 3  # consecutive calls per case, each from the offset the one before left

# (id, vocabulary, top_p, case seed, multiprocessors, forced ids, equal logits). Equal logits leave
# the pick to the noise alone; on one multiprocessor the virtual launch has 2048 threads, so tokens
# from 8192 on take their noise from later draws of their thread.
CASES = [
    ("vocab-20-all-kept", 20, 1.0, 1, 80, (), False),
    ("vocab-20-top-p-0.7", 20, 0.7, 2, 80, (), False),
    ("vocab-257", 257, 0.9, 3, 80, (256,), False),
    ("vocab-32000-top-p-0.5", 32000, 0.5, 4, 80, (), False),
    ("vocab-32000-noise-decides", 32000, 1.0, 5, 80, (), True),
    ("vocab-655361-last-draw", 640 * 1024 + 1, 0.95, 6, 80, (640 * 1024,), False),
    ("vocab-32000-one-sm-later-draws", 32000, 1.0, 7, 1, (8192, 16383, 24576, 31999), True),
    ("vocab-32000-one-sm", 32000, 0.8, 8, 1, (9000, 20000, 30000), False),
]


def on_device(multiprocessors):
    gpu_host_layer.set_device_property("multiProcessorCount", multiprocessors)


@pytest.mark.parametrize("metadata", [True, False], ids=["sorted-out", "sorted-token-out"])
@pytest.mark.parametrize("name,vocab_size,top_p,seed,multiprocessors,forced,equal", CASES, ids=[c[0] for c in CASES])
def test_sorted_operators_sample_the_full_vocabulary_draw(generator, metadata, name, vocab_size, top_p, seed,
                                                          multiprocessors, forced, equal):
    on_device(multiprocessors)
    case = sampling_case(vocab_size, top_p, seed, forced, equal)
    counter_offset = virtual_launch(vocab_size, multiprocessors)[2]
    for call in range(CALLS):
        token, ids, probs = expected_draw(case, generator_state(generator), multiprocessors)
        out = sample_sorted(case.values, case.ids, generator, vocab_size, top_p, metadata)
        assert out.token.item() == token, f"call {call}"
        assert offset_of(generator) == (call + 1) * counter_offset
        if metadata:
            assert out.ids.tolist() == ids.tolist()
            # FP32 softmax (the host's ex2 is exact) against FP64; cut candidates are exactly 0.
            np.testing.assert_allclose(out.probs.numpy(), probs, rtol=2e-6, atol=1e-9)
            assert ((out.probs == 0) == torch.from_numpy(probs == 0)).all()
        else:
            assert (out.ids == -7).all() and (out.probs == -3.0).all()


def chunked_arguments(case, chunk_size, seed):
    """local_indices [E, 20] holding each candidate (at a random slot of its chunk's row, the other
    slots holding other tokens of the chunk) and the flat positions of the 20 candidates."""
    rng = np.random.default_rng(seed)
    chunks = case.vocab_size // chunk_size
    local = np.stack([rng.choice(chunk_size, CANDIDATES, replace=False) for _ in range(chunks)])
    positions = np.empty(CANDIDATES, dtype=np.int64)
    free = {e: list(rng.permutation(CANDIDATES)) for e in range(chunks)}
    for n, token in enumerate(case.ids):
        chunk = int(token) // chunk_size
        slot = free[chunk].pop()
        # The candidate's own local index goes where no earlier candidate of the chunk sits.
        clash = np.nonzero(local[chunk] == token % chunk_size)[0]
        if clash.size and clash[0] != slot:
            local[chunk, clash[0]] = local[chunk, slot]
        local[chunk, slot] = token % chunk_size
        positions[n] = chunk * CANDIDATES + slot
    return local, positions


CHUNKED_CASES = [
    ("4-chunks-of-8000", 8000, 4, 0.9, 11, 80),
    ("16-chunks-of-10000", 10000, 16, 1.0, 12, 80),
    ("3-chunks-of-1000", 1000, 3, 0.6, 13, 80),
    ("4-chunks-of-8000-one-sm", 8000, 4, 1.0, 14, 1),
]


@pytest.mark.parametrize("name,chunk_size,chunks,top_p,seed,multiprocessors", CHUNKED_CASES,
                         ids=[c[0] for c in CHUNKED_CASES])
def test_chunked_operator_samples_the_full_vocabulary_draw(generator, name, chunk_size, chunks, top_p, seed,
                                                           multiprocessors):
    on_device(multiprocessors)
    vocab_size = chunk_size * chunks
    case = sampling_case(vocab_size, top_p, seed)
    local, positions = chunked_arguments(case, chunk_size, seed)
    assert ((positions // CANDIDATES) * chunk_size + local.reshape(-1)[positions] == case.ids).all()
    counter_offset = virtual_launch(vocab_size, multiprocessors)[2]
    for call in range(CALLS):
        token, _, _ = expected_draw(case, generator_state(generator), multiprocessors)
        out = sample_chunked(case.values, local, positions, generator, vocab_size, top_p, chunk_size)
        assert out.token.item() == token, f"call {call}"
        assert offset_of(generator) == (call + 1) * counter_offset

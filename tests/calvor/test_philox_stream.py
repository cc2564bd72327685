"""The sampler's Philox4x32-10 stream, run on the CPU through the test module: the generator's
published known-answer vectors, the cuRAND-style initialisation and skip-ahead against the word
stream of the reference stepped one word at a time, the uniform conversion and the Exp(1) noise at
a token of the virtual full-vocabulary launch."""
import math

import numpy as np
import pytest

import _calvor_philox_test as philox
from sampling_reference import exponential_noise, noise_at, philox4x32_10, stream_words, uniform, virtual_launch

# Random123's known-answer vectors for Philox4x32-10: (counter x y z w, key low high) -> block.
KNOWN_ANSWERS = [
    ((0x00000000, 0x00000000, 0x00000000, 0x00000000), (0x00000000, 0x00000000),
     (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)),
    ((0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), (0xFFFFFFFF, 0xFFFFFFFF),
     (0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD)),
    ((0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344), (0xA4093822, 0x299F31D0),
     (0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1)),
]


@pytest.mark.parametrize("counter,key,expected", KNOWN_ANSWERS, ids=["zeros", "ones", "pi-digits"])
def test_philox_matches_the_published_vectors(counter, key, expected):
    assert tuple(philox.philox4x32_10(counter, key)) == expected
    assert tuple(int(w) for w in philox4x32_10(counter, key)) == expected  # the reference too


# (seed, subsequence, offset, draws skipped): sub-positions 0 to 3, a counter whose low word
# carries into the next during the draws, a subsequence above 2^32, seeds with both halves set.
STREAMS = [
    (0, 0, 0, 0),
    (20240601, 7, 1, 0),
    (20240601, 7, 6, 0),
    (0x0123456789ABCDEF, 163839, 11, 0),
    (0xFFFFFFFFFFFFFFFF, (1 << 40) + 5, 4 * 0xFFFFFFFF + 2, 0),
    (42, 3, 4 * 0xFFFFFFFE + 3, 2),
    (42, 3, 9, 1000),
    (42, 3, 2, (1 << 33) + 1),
]


@pytest.mark.parametrize("seed,subsequence,offset,skip", STREAMS,
                         ids=["zero", "sub-position-1", "sub-position-2", "sub-position-3", "carry-into-y",
                              "carry-during-draws", "skip-1000", "skip-past-2^32"])
def test_draws_are_the_stream_stepped_word_by_word(seed, subsequence, offset, skip):
    draws = np.array(philox.draws(seed, subsequence, offset, skip, 3), dtype=np.uint64)
    first_word = offset + 4 * skip
    stepped = stream_words(seed, subsequence, np.arange(first_word, first_word + 12, dtype=np.uint64))
    assert (draws.reshape(-1) == stepped).all()
    # One word of the next draw, computed alone (as the kernel takes its uniform value).
    assert [philox.draw_word(seed, subsequence, offset, skip, c) for c in range(4)] == stepped[:4].tolist()


@pytest.mark.parametrize("word", [0, 1, 255, 256, 0x7FFFFFFF, 0x80000080, 0xFFFFFF7F, 0xFFFFFF80, 0xFFFFFFFF])
def test_uniform_conversion_is_one_rounding_of_the_fma(word):
    assert philox.uniform(word) == float(uniform(word))


@pytest.mark.parametrize("u,expected", [
    (1.0, 2.0 ** -24),  # the largest uniform value
    (float(np.float32(1 - 2 ** -24)), 2.0 ** -24),  # within half an epsilon of 1
    (float(np.float32(1 - 2 ** -23)), -math.log(1 - 2 ** -23)),
    (0.5, math.log(2)),
    (2.0 ** -33, 33 * math.log(2)),  # the smallest uniform value
], ids=["one", "half-epsilon-below-one", "epsilon-below-one", "half", "smallest"])
def test_exponential_noise(u, expected):
    # The library's log2 is exact on the host (lg2.approx on the GPU is within a few ulp), and its
    # product with -ln 2 is rounded to FP32: a few FP32 ulp from the FP64 value.
    assert philox.exponential_noise(u) == pytest.approx(expected, rel=3e-7)
    assert float(exponential_noise(np.float32(u))) == pytest.approx(expected, rel=1e-15)


# (vocabulary, multiprocessors): tokens in the first draw of every component, and in later draws
# where the virtual launch is smaller than a quarter of the vocabulary.
NOISE_CASES = [(257, 80), (32000, 80), (640 * 1024 + 1, 80), (32000, 1), (2 ** 31 - 1, 80)]


@pytest.mark.parametrize("vocab_size,multiprocessors", NOISE_CASES,
                         ids=["vocab-257", "vocab-32000", "vocab-655361", "vocab-32000-one-sm", "vocab-2^31-1"])
def test_noise_at_a_token_is_the_virtual_launch_value(vocab_size, multiprocessors):
    _, total_threads, counter_offset = virtual_launch(vocab_size, multiprocessors)
    rng = np.random.default_rng(vocab_size)
    tokens = np.unique(np.concatenate([rng.integers(0, vocab_size, 40), [0, vocab_size - 1],
                                       [min(vocab_size - 1, 4 * total_threads * k) for k in range(4)]]))
    seed, offset = 0x5EED0001, 8 * counter_offset + 4
    got = np.array([philox.noise_at(seed, offset, int(t), total_threads) for t in tokens])
    expected = noise_at(tokens, seed, offset, total_threads)
    np.testing.assert_allclose(got, expected, rtol=3e-7)  # FP32 noise against FP64 (see above)

"""Plain references of top-20 Philox sampling, written apart from the library's code.

- Philox4x32-10 over numpy arrays of 32-bit words (held in uint64, so that products stay exact),
  and the word stream of one subsequence: word w of subsequence s under seed k is word w mod 4 of
  the block at counter (w div 4, s) under key k. A cuRAND-style four-value draw from offset o
  returns words o + 4d .. o + 4d + 3 as its draw number d.
- PyTorch's element-wise random draw over a vocabulary: the virtual launch's geometry, the uniform
  value of every token and its Exp(1) noise, in FP64 from the FP32 uniform.
- Full-vocabulary sampling in FP64: softmax, sort by logit (smaller id first on equal logits),
  top-p cut on the running sum before each token, renormalisation, division by the noise, arg-max.
"""
import numpy as np

MASK32 = np.uint64(0xFFFFFFFF)
MULTIPLIERS = (np.uint64(0xD2511F53), np.uint64(0xCD9E8D57))
KEY_INCREMENTS = (np.uint64(0x9E3779B9), np.uint64(0xBB67AE85))
THIRTY_TWO = np.uint64(32)

HALF_EPSILON = 2.0 ** -24
ONE_MINUS_HALF_EPSILON = np.float32(1.0 - 2.0 ** -24)


def words(values):
    return np.asarray(values, dtype=np.uint64)


def philox4x32_10(counter, key):
    """The four words of each block: counter is four arrays (x, y, z, w), key two (low, high)."""
    x0, x1, x2, x3 = (words(c) for c in counter)
    k0, k1 = (words(k) for k in key)
    for round_ in range(10):
        if round_:
            k0 = (k0 + KEY_INCREMENTS[0]) & MASK32
            k1 = (k1 + KEY_INCREMENTS[1]) & MASK32
        p0, p1 = x0 * MULTIPLIERS[0], x2 * MULTIPLIERS[1]
        x0, x1, x2, x3 = (p1 >> THIRTY_TWO) ^ x1 ^ k0, p1 & MASK32, (p0 >> THIRTY_TWO) ^ x3 ^ k1, p0 & MASK32
    return x0, x1, x2, x3


def stream_words(seed, subsequence, index):
    """Word number `index` (arrays broadcast) of a subsequence's stream under `seed`."""
    index, subsequence, seed = words(index), words(subsequence), words(seed)
    block = index >> np.uint64(2)
    out = philox4x32_10((block & MASK32, block >> THIRTY_TWO, subsequence & MASK32, subsequence >> THIRTY_TWO),
                        (seed & MASK32, seed >> THIRTY_TWO))
    return np.choose((index & np.uint64(3)).astype(np.int64), out)


def uniform(word):
    """cuRAND's uniform value of a 32-bit word: n * 2^-32 + 2^-33 on the FP32 of n, rounded once."""
    n32 = words(word).astype(np.float64).astype(np.float32).astype(np.float64)
    return (n32 * 2.0 ** -32 + 2.0 ** -33).astype(np.float32)


def exponential_noise(u):
    """-log(u) in FP64, and half an FP32 epsilon where u lies within that of 1."""
    u = np.asarray(u, dtype=np.float32)
    return np.where(u >= ONE_MINUS_HALF_EPSILON, HALF_EPSILON, -np.log(u.astype(np.float64)))


def virtual_launch(vocab_size, multiprocessors=80, threads_per_multiprocessor=2048):
    """(grid blocks, total threads, counter offset) of the element-wise draw over vocab_size floats."""
    grid = min(threads_per_multiprocessor // 256 * multiprocessors, (vocab_size + 255) // 256)
    total_threads = grid * 256
    return grid, total_threads, ((vocab_size - 1) // (total_threads * 4) + 1) * 4


def noise_at(tokens, seed, offset, total_threads):
    """The noise the virtual launch of total_threads threads draws at each token."""
    tokens = np.asarray(tokens, dtype=np.int64)
    stride = 4 * total_threads
    draw, rest = tokens // stride, tokens % stride
    component, thread = rest // total_threads, rest % total_threads
    return exponential_noise(uniform(stream_words(seed, thread, offset + 4 * draw + component)))


def nucleus_pick(sorted_logits, sorted_ids, top_p, noise):
    """Sampling over candidates already in rank order: (token, renormalised probabilities, ratios)."""
    logits = np.asarray(sorted_logits, dtype=np.float64)
    p = np.exp(logits - logits.max())
    p /= p.sum()
    before = np.cumsum(p) - p
    kept = np.where((before < top_p) | (np.arange(p.size) == 0), p, 0.0)
    renormalised = kept / kept.sum()
    token, ratio = noise_pick(renormalised, sorted_ids, noise)
    return token, renormalised, ratio


def noise_pick(renormalised, sorted_ids, noise):
    """The arg-max of the renormalised probabilities over the noise, the earlier slot on a tie:
    (token, ratios)."""
    ratio = np.asarray(renormalised, dtype=np.float64) / noise
    return int(np.asarray(sorted_ids)[np.argmax(ratio)]), ratio


def rank_order(logits):
    """Token ids by logit, largest first, the smaller id first among equal logits."""
    logits = np.asarray(logits, dtype=np.float64)
    return np.lexsort((np.arange(logits.size), -logits))


def full_vocabulary_draw(logits, top_p, seed, offset, total_threads):
    """Full-vocabulary sampling of `logits` (one per token id) from the generator state
    (seed, offset): the token, the ids in rank order and their renormalised probabilities, and the
    ratios that picked it."""
    order = rank_order(logits)
    noise = noise_at(order, seed, offset, total_threads)
    token, renormalised, ratio = nucleus_pick(np.asarray(logits, dtype=np.float64)[order], order, top_p, noise)
    return token, order, renormalised, ratio


def candidate_draw(values, ids, top_p, seed, offset, total_threads):
    """Sampling over 20 candidates alone (their logits and ids in any order): what full-vocabulary
    sampling gives when the other tokens carry no probability. (token, ids in rank order,
    renormalised probabilities, ratios)."""
    values, ids = np.asarray(values, dtype=np.float64), np.asarray(ids, dtype=np.int64)
    order = np.lexsort((ids, -values))
    token, renormalised, ratio = nucleus_pick(values[order], ids[order], top_p,
                                              noise_at(ids[order], seed, offset, total_threads))
    return token, ids[order], renormalised, ratio

"""The calvor operator library of the test build, loaded once with torch.ops.load_library, and
calls of its three operators.

In the host build CPU tensors stand in for device tensors and a CPU torch.Generator for the CUDA
generator; the layer keeps each generator's Philox offset (gpu_host_layer.philox_offset)."""
import gpu_host_layer
import torch
from host_build import BUILD_DIR

LIBRARY = BUILD_DIR / "calvor.so"
torch.ops.load_library(str(LIBRARY))
OPS = torch.ops._C

SORTED_OUT = "sm70_sample_sorted_top20_philox_out"
SORTED_TOKEN = "sm70_sample_sorted_top20_philox_token_out"
CHUNKED_TOKEN = "sm70_sample_chunked_top20_philox_token_out"
OPERATORS = (SORTED_OUT, SORTED_TOKEN, CHUNKED_TOKEN)

# Outputs start as these values, so that an output a call must leave alone shows if it is written.
TOKEN_SENTINEL = -7
PROB_SENTINEL = -3.0


class Outputs:
    """The caller-provided outputs of one call."""

    def __init__(self):
        self.token = torch.full((1,), TOKEN_SENTINEL, dtype=torch.int64)
        self.ids = torch.full((20,), TOKEN_SENTINEL, dtype=torch.int64)
        self.probs = torch.full((20,), PROB_SENTINEL, dtype=torch.float32)

    def untouched(self):
        return bool((self.token == TOKEN_SENTINEL).all() and (self.ids == TOKEN_SENTINEL).all()
                    and (self.probs == PROB_SENTINEL).all())


def sample_sorted(values, ids, generator, vocab_size, top_p, metadata=True, out=None):
    """One call of a sorted operator (with metadata: the first one) on 20 candidates; returns the
    outputs (`out` when given)."""
    out = Outputs() if out is None else out
    values = torch.as_tensor(values, dtype=torch.float32)
    ids = torch.as_tensor(ids, dtype=torch.int64)
    if metadata:
        OPS.sm70_sample_sorted_top20_philox_out(out.token, out.ids, out.probs, values, ids, generator, vocab_size,
                                                top_p)
    else:
        OPS.sm70_sample_sorted_top20_philox_token_out(out.token, values, ids, generator, vocab_size, top_p)
    return out


def sample_chunked(values, local_indices, positions, generator, vocab_size, top_p, chunk_size, out=None):
    out = Outputs() if out is None else out
    OPS.sm70_sample_chunked_top20_philox_token_out(
        out.token, torch.as_tensor(values, dtype=torch.float32), torch.as_tensor(local_indices, dtype=torch.int64),
        torch.as_tensor(positions, dtype=torch.int64), generator, vocab_size, top_p, chunk_size)
    return out


def sample_with(operator, values, ids, generator, vocab_size, top_p, out=None):
    """A call of `operator` on 20 candidates (chunked: one chunk of the whole vocabulary whose row
    of local indices holds the ids); returns the outputs (`out` when given)."""
    if operator == CHUNKED_TOKEN:
        return sample_chunked(values, torch.as_tensor(ids, dtype=torch.int64).reshape(1, -1), torch.arange(20),
                              generator, vocab_size, top_p, vocab_size, out)
    return sample_sorted(values, ids, generator, vocab_size, top_p, operator == SORTED_OUT, out)


def offset_of(generator):
    return gpu_host_layer.philox_offset(generator)

"""Fixtures of the pomrel tests. (Which build is imported is decided by tests/conftest.py.)

In one process, a rank's peers can be stood in for by buffers of the same process: `LocalRanks`
allocates four data buffers and four flag arrays, and a test that stores the epoch into every word
of the rank's own flag array beforehand lets its kernel pass both barriers alone."""
import ctypes

import pytest
import torch

import gpu_host_layer
import pomrel
from pomrel_peers import FLAG_BYTES, FLAG_WORDS, PeerGroup, read_words, write_words

torch.set_num_threads(1)


class LocalRanks:
    """Data buffers (16 n bytes, at least 1) and flag arrays of four ranks, all in this process."""

    def __init__(self, n: int):
        self.n = n
        self.data = [pomrel.allocate(max(16 * n, 1))[0] for _ in range(4)]
        self.flags = [pomrel.allocate(FLAG_BYTES)[0] for _ in range(4)]

    def release(self):
        for ptr in self.data + self.flags:
            pomrel.release(ptr, True)

    def peers_arrived(self, rank: int, epoch: int) -> None:
        """Every peer block has signalled both barriers to `rank` for this epoch."""
        write_words(self.flags[rank], [epoch] * FLAG_WORDS)

    def flag_words(self, q: int) -> list:
        return read_words(self.flags[q], FLAG_WORDS)

    def store_chunk(self, q: int, values: torch.Tensor) -> None:
        """Rank q's published input (4 n FP32 values), as its own run would have copied it."""
        ctypes.memmove(self.data[q], values.contiguous().data_ptr(), 4 * values.numel())


@pytest.fixture
def local_ranks():
    made = []

    def make(n: int) -> LocalRanks:
        made.append(LocalRanks(n))
        return made[-1]

    yield make
    gpu_host_layer.reset_device()  # a test may have left the context trapped
    for ranks in made:
        ranks.release()


@pytest.fixture(scope="module")
def peer_group_factory():
    """Starts four rank processes once per module (on demand) and ends them after it; a group that
    a test left unusable is replaced at the next request."""
    groups = {}

    def get(data_bytes: int) -> PeerGroup:
        group = groups.get(data_bytes)
        if group is None or group.broken:
            if group is not None:
                group.close()
            group = groups[data_bytes] = PeerGroup(data_bytes)
        return group

    yield get
    for group in groups.values():
        group.close()

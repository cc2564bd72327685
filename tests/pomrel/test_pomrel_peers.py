"""Four real processes, one per rank, exchanging their buffers' handles as bytes and reducing at the
same time: every rank's output bit for bit as the tree table gives it, the flag arrays after each
call, repeated calls, and a rank that never comes."""
import pytest
import torch

from pomrel_peers import FLAG_WORDS, RANKS, tensor_from
from pomrel_reference import CASE_2_24_POSITIONS, CASE_2_24_RESULTS, expected_output, random_codes, random_inputs, \
    same_bits

# The largest row of these tests: one element beyond a full grid stride (80 blocks of 256 threads).
MAX_N = 80 * 256 + 1
DATA_BYTES = 16 * MAX_N


def reduce_on_all_ranks(group, n, epoch, seed):
    generator = torch.Generator().manual_seed(seed)
    inputs = random_inputs(generator, n)
    codes = [random_codes(generator, n) for _ in range(RANKS)]  # each rank picks its own orders
    group.last_epoch = epoch
    replies = group.ask_all([("run", inputs[r].numpy().tobytes(), codes[r].numpy().tobytes(), n, epoch)
                             for r in range(RANKS)])
    for rank, (output_bytes, flag_words, status) in enumerate(replies):
        output = tensor_from(output_bytes, torch.float32)
        expected = expected_output(inputs, codes[rank], rank)
        mismatch = (~same_bits(output, expected)).nonzero().flatten()[:5].tolist()
        assert not mismatch, (rank, mismatch, output[mismatch].tolist(), expected[mismatch].tolist())
        if n >= CASE_2_24_POSITIONS:
            assert output[:CASE_2_24_POSITIONS].tolist() == CASE_2_24_RESULTS
        assert flag_words == [epoch] * FLAG_WORDS, rank
        assert status == 0


def fresh_epochs(group, count):
    """`count` epochs that alternate between two values, neither equal to the group's last one."""
    pair = [e for e in (1, 2, 3) if e != group.last_epoch][:2]
    return [pair[i % 2] for i in range(count)]


def test_four_processes_reduce_bit_exactly(peer_group_factory):
    group = peer_group_factory(DATA_BYTES)
    epoch, = fresh_epochs(group, 1)
    reduce_on_all_ranks(group, MAX_N, epoch, seed=11)


def test_repeated_calls_with_alternating_epochs_and_new_inputs(peer_group_factory):
    group = peer_group_factory(DATA_BYTES)
    for call, (epoch, n) in enumerate(zip(fresh_epochs(group, 4), (300, 4096, 0, 77))):
        reduce_on_all_ranks(group, n, epoch, seed=100 + call)


def test_an_absent_rank_makes_every_present_rank_time_out(peer_group_factory):
    group = peer_group_factory(DATA_BYTES)
    present = [0, 1, 2]
    group.ask_all([("timer_speed", 1000.0)] * 3, ranks=present)  # 30 s of waiting in 30 ms
    n = 64
    epoch, = fresh_epochs(group, 1)
    command = ("run", torch.zeros(4 * n).numpy().tobytes(), torch.zeros(n, dtype=torch.uint8).numpy().tobytes(), n,
               epoch)
    replies = group.ask_all([command] * 3, ranks=present)
    # Each present rank's kernel trapped in its wait for rank 3: the error shows at the next
    # synchronisation, and the context stays unusable.
    assert [status for _, _, status in replies] == [719] * 3
    after = group.ask_all([("allocate_after",)] * 3, ranks=present, expect_ok=False)
    assert all(status == "error" and "CUDA error: unspecified launch failure" in text for status, text in after)
    group.broken = True  # the next test gets a new group

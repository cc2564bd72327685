"""The generator side of sampling: each call reserves the Philox offset a full-vocabulary draw over
the vocabulary would (the virtual launch's geometry comes from the device's multiprocessors and
threads per multiprocessor), the default generator stands in when none is given, the offset starts
again with a new seed, stays reserved when the launch fails, and under stream capture the kernel
draws from the captured form of the state.

In the host build a CPU torch.Generator stands in for the CUDA generator: its seed is the Philox
seed and the layer keeps its offset (gpu_host_layer.philox_offset / set_philox_offset)."""
import gpu_host_layer
import numpy as np
import pytest
import torch

from sampling_calls import OPERATORS, SORTED_OUT, SORTED_TOKEN, Outputs, offset_of, sample_sorted, sample_with
from sampling_cases import SamplingCase, expected_draw, sampling_case
from sampling_reference import candidate_draw, virtual_launch

# (vocabulary, multiprocessors, threads per multiprocessor, total threads, counter offset): a V100
# (80 multiprocessors of 2048 threads: at most 640 blocks of 256), then smaller devices.
COUNTER_TABLE = [
    (20, 80, 2048, 256, 4),
    (257, 80, 2048, 512, 4),
    (32000, 80, 2048, 32000, 4),
    (163840, 80, 2048, 163840, 4),
    (640 * 1024, 80, 2048, 163840, 4),
    (640 * 1024 + 1, 80, 2048, 163840, 8),
    (1000000, 80, 2048, 163840, 8),
    (32000, 1, 2048, 2048, 16),
    (32000, 2, 1024, 2048, 16),
    (2 ** 31 - 1, 80, 2048, 163840, 13108),
]


def run_operator(operator, case, generator, out=None):
    return sample_with(operator, case.values, case.ids, generator, case.vocab_size, case.top_p, out)


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("vocab_size,multiprocessors,threads,total_threads,counter_offset", COUNTER_TABLE,
                         ids=[f"vocab-{r[0]}-sms-{r[1]}x{r[2]}" for r in COUNTER_TABLE])
def test_counter_offset_and_virtual_launch(generator, operator, vocab_size, multiprocessors, threads, total_threads,
                                           counter_offset):
    gpu_host_layer.set_device_property("multiProcessorCount", multiprocessors)
    gpu_host_layer.set_device_property("maxThreadsPerMultiProcessor", threads)
    assert virtual_launch(vocab_size, multiprocessors, threads)[1:] == (total_threads, counter_offset)
    # Equal logits: the noise alone picks, so the token shows the virtual launch the kernel used.
    ids = np.random.default_rng(vocab_size).choice(vocab_size, 20, replace=False)
    case = SamplingCase(vocab_size, 1.0, None, ids, values=np.zeros(20, dtype=np.float32))
    gpu_host_layer.set_philox_offset(generator, 12)
    token = candidate_draw(case.values, ids, 1.0, generator.initial_seed(), 12, total_threads)[0]
    out = run_operator(operator, case, generator)
    assert offset_of(generator) == 12 + counter_offset
    assert out.token.item() == token
    assert gpu_host_layer.stream_requests() == [True]  # the stream is taken under the device guard
    assert [(r["kernel"], r["grid"], r["block"], r["smem"]) for r in gpu_host_layer.launches()] == [
        (f"{{anonymous}}::sm70_sample_sorted_top20_philox_kernel<{str(operator == SORTED_OUT).lower()}, "
         f"{str(operator not in (SORTED_OUT, SORTED_TOKEN)).lower()}>", (1, 1, 1), (32, 1, 1), 0)]


def test_without_a_generator_the_default_one_is_advanced(generator):
    default = torch.default_generator
    case = sampling_case(32000, 1.0, 21, equal_logits=True)
    before = offset_of(default)
    token = expected_draw(case, (default.initial_seed(), before))[0]
    out = sample_sorted(case.values, case.ids, None, case.vocab_size, case.top_p)
    assert out.token.item() == token
    assert offset_of(default) == before + 4
    assert offset_of(generator) == 0


def test_a_new_seed_starts_the_offset_again(generator):
    case = sampling_case(32000, 1.0, 22, equal_logits=True)
    for _ in range(3):
        sample_sorted(case.values, case.ids, generator, case.vocab_size, case.top_p)
    assert offset_of(generator) == 12
    generator.manual_seed(77)
    assert offset_of(generator) == 0
    token = expected_draw(case, (77, 0))[0]
    assert sample_sorted(case.values, case.ids, generator, case.vocab_size, case.top_p).token.item() == token
    assert offset_of(generator) == 4


# (id, device properties, offset reserved): a device that refuses the warp's launch, which raises
# after the reservation; and devices that fit no block of 256 threads of the distribution launch
# (no grid to reproduce, its counter offset a division by zero), refused before the reservation.
REFUSED_LAUNCHES = [
    ("warp-refused-offset-kept", {"maxThreadsPerBlock": 16}, 8),
    ("255-threads-per-sm-nothing-reserved", {"maxThreadsPerMultiProcessor": 255}, 0),
    ("0-threads-per-sm-nothing-reserved", {"maxThreadsPerMultiProcessor": 0}, 0),
    ("no-multiprocessors-nothing-reserved", {"multiProcessorCount": 0}, 0),
]


@pytest.mark.parametrize("operator", OPERATORS)
@pytest.mark.parametrize("properties,reserved", [r[1:] for r in REFUSED_LAUNCHES], ids=[r[0] for r in REFUSED_LAUNCHES])
def test_a_refused_launch_raises_the_configuration_error(generator, operator, properties, reserved):
    for name, value in properties.items():
        gpu_host_layer.set_device_property(name, value)
    case = sampling_case(640 * 1024 + 1, 1.0, 23)
    gpu_host_layer.set_philox_offset(generator, 12)
    out = Outputs()
    with pytest.raises(RuntimeError) as error:
        run_operator(operator, case, generator, out)
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert offset_of(generator) == 12 + reserved
    assert out.untouched()
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0  # the error went with the exception


def test_captured_calls_draw_from_the_values_behind_the_captured_pointers(generator):
    case = sampling_case(32000, 1.0, 24, equal_logits=True)
    seed = generator.initial_seed()
    gpu_host_layer.set_philox_offset(generator, 40)
    # A replay's seed and base offset, different from the capture's own.
    replay_seed, replay_offset = 0x0123456789, 1000
    expected = [expected_draw(case, state)[0] for state in ((seed, 40), (seed, 44), (replay_seed, replay_offset + 8))]
    assert len(set(expected)) == 3, "choose another case seed: the states must give different tokens"
    gpu_host_layer.set_stream_capturing(True)
    try:
        assert sample_sorted(case.values, case.ids, generator, case.vocab_size, 1.0).token.item() == expected[0]
        assert gpu_host_layer.philox_capture(generator) == (seed, 40, 4)
        assert sample_sorted(case.values, case.ids, generator, case.vocab_size, 1.0, False).token.item() == expected[1]
        assert gpu_host_layer.philox_capture(generator) == (seed, 40, 8)
        # The generator's own offset waits for the end of the capture.
        assert offset_of(generator) == 40
        gpu_host_layer.set_philox_capture_values(generator, replay_seed, replay_offset)
        assert sample_sorted(case.values, case.ids, generator, case.vocab_size, 1.0).token.item() == expected[2]
        assert gpu_host_layer.philox_capture(generator) == (replay_seed, replay_offset, 12)
    finally:
        gpu_host_layer.set_stream_capturing(False)
    assert sample_sorted(case.values, case.ids, generator, case.vocab_size, 1.0).token.item() == expected[0]
    assert gpu_host_layer.philox_capture(generator) is None
    assert offset_of(generator) == 44

"""dravik's dispatch, read from the host layer's launch record: the instance each tile choice and
shape runs, its grid, block and dynamic shared memory, and the function attributes it sets on every
call (carveout first). Launches are recorded without running (an empty block filter), so the
12,323 x 14 shape of the fixed instances costs nothing here."""
import pytest
import torch

import dravik
import gpu_host_layer

FIXED_TOKENS, FIXED_HEADS = 12323, 14

# Per instance (query tile, key tile, fixed): threads and dynamic shared memory, then the attributes
# set on every call in order.
INSTANCES = {
    (64, 64, False): (128, 26112, []),
    (64, 128, False): (128, 34304, [("preferred_shared_memory_carveout", 100)]),
    (64, 128, True): (128, 34304, [("preferred_shared_memory_carveout", 100)]),
    (128, 64, False): (256, 36352, [("max_dynamic_shared_memory", 36352)]),
    (128, 128, False): (256, 52224, [("preferred_shared_memory_carveout", 100), ("max_dynamic_shared_memory", 52224)]),
    (128, 128, True): (256, 52224, [("preferred_shared_memory_carveout", 100), ("max_dynamic_shared_memory", 52224)]),
}


def kernel_name(query_tile, key_tile, fixed):
    return f"{{anonymous}}::velk_tavrin_d128<{query_tile}, {key_tile}, {'true' if fixed else 'false'}>"


def operands(batch, queries, keys, heads):
    """Zero operands (their values do not matter when nothing runs)."""
    q = torch.zeros(batch, queries, heads, 128, dtype=torch.float16)
    k = torch.zeros(batch, keys, heads, 128, dtype=torch.float16)
    return q, k, k


@pytest.fixture(autouse=True)
def record_only():
    gpu_host_layer.set_block_filter([])


def expected_launch(instance, batch, queries, heads):
    threads, smem, _ = INSTANCES[instance]
    return {"kernel": kernel_name(*instance), "grid": (-(-queries // instance[0]), batch * heads, 1),
            "block": (threads, 1, 1), "smem": smem}


def expected_attributes(instance):
    return [{"kernel": kernel_name(*instance), "attribute": a, "value": v} for a, v in INSTANCES[instance][2]]


# (batch, queries, keys, heads, key_tile argument, query_tile, instance that runs)
DISPATCH = [
    pytest.param(1, 1024, 1023, 1, 0, 64, (64, 64, False), id="auto-short-keys-64"),
    pytest.param(1, 1024, 1024, 1, 0, 64, (64, 128, False), id="auto-long-64"),
    pytest.param(1, 1023, 1024, 1, 0, 128, (128, 64, False), id="auto-short-queries-128"),
    pytest.param(2, 1024, 1024, 3, 0, 128, (128, 128, False), id="auto-long-128"),
    pytest.param(1, 100, 100, 2, 128, 64, (64, 128, False), id="explicit-128-short"),
    pytest.param(1, 2000, 2000, 1, 64, 128, (128, 64, False), id="explicit-64-long"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS, FIXED_HEADS, 0, 64, (64, 128, True), id="fixed-auto-64"),
    pytest.param(2, FIXED_TOKENS, FIXED_TOKENS, FIXED_HEADS, 128, 64, (64, 128, True), id="fixed-explicit-64-batch2"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS, FIXED_HEADS, 64, 64, (64, 64, False), id="fixed-shape-key-tile-64"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS, FIXED_HEADS, 0, 128, (128, 128, True), id="fixed-auto-128"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS, FIXED_HEADS, 128, 128, (128, 128, True), id="fixed-explicit-128"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS, FIXED_HEADS, 64, 128, (128, 64, False), id="fixed-shape-key-tile-64-q128"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS, 15, 0, 64, (64, 128, False), id="fixed-length-other-heads"),
    pytest.param(1, FIXED_TOKENS, FIXED_TOKENS + 1, FIXED_HEADS, 0, 128, (128, 128, False), id="fixed-heads-other-keys"),
]


@pytest.mark.parametrize("batch,queries,keys,heads,key_tile,query_tile,instance", DISPATCH)
def test_instance_grid_and_attributes(batch, queries, keys, heads, key_tile, query_tile, instance):
    q, k, v = operands(batch, queries, keys, heads)
    out = dravik.forward(q, k, v, 0.1, key_tile=key_tile, query_tile=query_tile)
    assert gpu_host_layer.launches() == [expected_launch(instance, batch, queries, heads)]
    assert gpu_host_layer.attribute_calls() == expected_attributes(instance)
    assert out.shape == q.shape and out.is_contiguous()


def test_attributes_are_set_on_every_call():
    q, k, v = operands(1, 64, 64, 1)
    for _ in range(3):
        dravik.forward(q, k, v, 0.1, key_tile=128, query_tile=128)
    assert gpu_host_layer.attribute_calls() == expected_attributes((128, 128, False)) * 3


@pytest.mark.parametrize("skip", [0, 1], ids=["carveout-fails", "maximum-fails"])
def test_failing_attribute_call_raises_with_the_cuda_error_and_launches_nothing(skip):
    q, k, v = operands(1, 64, 64, 1)
    gpu_host_layer.fail_next_attribute_call(skip=skip)
    with pytest.raises(RuntimeError) as error:
        dravik.forward(q, k, v, 0.1, key_tile=128, query_tile=128)
    assert str(error.value) == "CUDA error: invalid argument"
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.attribute_calls() == expected_attributes((128, 128, False))[:skip]
    assert gpu_host_layer.peek_last_error() == 0


def test_refused_launch_raises_with_the_cuda_error():
    """A launch the device refuses (here: 34 KB of dynamic shared memory on a device that gives 32 KB
    without the opt-in) is reported by the check after the launch."""
    gpu_host_layer.set_device_property("sharedMemPerBlock", 32 * 1024)
    q, k, v = operands(1, 64, 64, 1)
    with pytest.raises(RuntimeError) as error:
        dravik.forward(q, k, v, 0.1, key_tile=128, query_tile=64)
    assert str(error.value) == "CUDA error: invalid argument"
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.peek_last_error() == 0


def test_stream_is_taken_under_the_device_guard():
    q, k, v = operands(1, 64, 64, 1)
    dravik.forward(q, k, v, 0.1)
    assert gpu_host_layer.stream_requests() == [True]

"""pomrel's module frame and its buffer operators: allocate, open_handle, release (one process; the
handles crossing real processes are exercised in test_pomrel_peers.py)."""
import ctypes

import pytest

import gpu_host_layer
import pomrel
from pomrel_peers import read_words, write_words

TORCH_SUFFIX = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
BYTES_MESSAGE = "Expected bytes > 0 to be true, but got false." + TORCH_SUFFIX
SIZE_MESSAGE = "Expected value.size() == sizeof(cudaIpcMemHandle_t) to be true, but got false." + TORCH_SUFFIX

CUDA_INVALID_VALUE = 1
CUDA_OUT_OF_MEMORY = 2
CUDA_LAUNCH_FAILURE = 719


def cuda_error(text: str) -> str:
    return f"CUDA error: {text}"


# ---- module frame --------------------------------------------------------------------------------

def test_module_defines_four_positional_functions_without_docstrings():
    public = [name for name in vars(pomrel) if not name.startswith("__")]
    assert public == ["allocate", "open_handle", "release", "run"]
    assert pomrel.__doc__ is None
    for name in public:
        doc = getattr(pomrel, name).__doc__
        assert doc.startswith(f"{name}(arg0: ") and doc.count("\n") == 1 and doc.endswith("\n"), doc


@pytest.mark.parametrize("call", [
    lambda: pomrel.allocate(bytes=64),
    lambda: pomrel.open_handle(bytes=b"\0" * 64),
    lambda: pomrel.release(ptr=1, owner=True),
], ids=["allocate", "open_handle", "release"])
def test_keyword_arguments_are_refused(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# ---- allocate, open_handle, release ----------------------------------------------------------------

@pytest.mark.parametrize("size", [1, 100, 4096, 4097], ids=["one-byte", "odd", "page", "page-plus-one"])
def test_allocate_returns_a_zero_filled_buffer_and_its_handle(size):
    ptr, handle = pomrel.allocate(size)
    try:
        assert isinstance(ptr, int) and ptr != 0
        assert type(handle) is bytes and len(handle) == 64
        # Fresh device memory reads as all bits set here: zeros are the fill.
        assert ctypes.string_at(ptr, size) == bytes(size)
    finally:
        assert pomrel.release(ptr, True) is None


def test_open_handle_maps_the_same_memory():
    ptr, handle = pomrel.allocate(256)
    mapped = pomrel.open_handle(handle)
    try:
        assert mapped != ptr
        write_words(ptr, [7, 8, 9])
        assert read_words(mapped, 3) == [7, 8, 9]
        write_words(mapped + 12, [11])
        assert read_words(ptr + 12, 1) == [11]
    finally:
        assert pomrel.release(mapped, False) is None
        assert pomrel.release(ptr, True) is None
    assert gpu_host_layer.open_mappings() == 0


def test_deferred_fill_is_complete_when_allocate_returns():
    # A fill still queued on the device when a peer stores its epoch into the new flag array would
    # wipe that store at the next synchronisation: allocate waits for its fill.
    gpu_host_layer.set_deferred_fills(True)
    ptr, _ = pomrel.allocate(2560)
    try:
        assert ctypes.string_at(ptr, 2560) == bytes(2560)
        write_words(ptr + 40, [5])  # a peer's epoch store
        assert gpu_host_layer.synchronize() == 0
        assert read_words(ptr + 40, 1) == [5]
    finally:
        pomrel.release(ptr, True)


def junk_handle() -> bytes:
    return bytes(range(64))


def released_handle() -> bytes:
    ptr, handle = pomrel.allocate(64)
    pomrel.release(ptr, True)
    return handle


@pytest.mark.parametrize("call, error, message", [
    (lambda: pomrel.allocate(0), RuntimeError, BYTES_MESSAGE),
    (lambda: pomrel.allocate(-1), RuntimeError, BYTES_MESSAGE),
    (lambda: pomrel.open_handle(b"\0" * 63), RuntimeError, SIZE_MESSAGE),
    (lambda: pomrel.open_handle(b"\0" * 65), RuntimeError, SIZE_MESSAGE),
    (lambda: pomrel.open_handle(junk_handle()), RuntimeError, cuda_error("invalid argument")),
    (lambda: pomrel.open_handle(released_handle()), RuntimeError, cuda_error("invalid argument")),
    (lambda: pomrel.release(64, True), RuntimeError, cuda_error("invalid argument")),
    (lambda: pomrel.release(64, False), RuntimeError, cuda_error("invalid argument")),
], ids=["size-0", "size-minus-1", "handle-63-bytes", "handle-65-bytes", "handle-not-a-handle",
        "handle-of-freed-memory", "free-not-an-allocation", "close-not-a-mapping"])
def test_buffer_operator_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(message) if message.startswith("CUDA") else str(raised.value) == message


@pytest.mark.parametrize("call", [
    lambda: pomrel.open_handle(bytearray(64)),
    lambda: pomrel.open_handle("x" * 64),
    lambda: pomrel.allocate(1.5),
    lambda: pomrel.allocate(2 ** 63),
], ids=["bytearray", "str", "float-size", "size-beyond-int64"])
def test_wrong_python_types_are_refused_by_conversion(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# ---- failures of the runtime and the clean-up after them ------------------------------------------

@pytest.mark.parametrize("failing_call, error, message", [
    ("cudaMalloc", CUDA_OUT_OF_MEMORY, "out of memory"),
    ("cudaIpcGetMemHandle", CUDA_INVALID_VALUE, "invalid argument"),
    ("cudaMemset", CUDA_INVALID_VALUE, "invalid argument"),
    # The fill was issued but fails on the device: the error shows at the wait.
    ("cudaStreamSynchronize", CUDA_LAUNCH_FAILURE, "unspecified launch failure"),
], ids=["allocation", "export", "fill", "fill-at-the-wait"])
def test_allocate_failure_leaves_no_allocation(failing_call, error, message):
    before = gpu_host_layer.live_allocations()
    gpu_host_layer.fail_next_runtime_call(failing_call, error)
    with pytest.raises(RuntimeError) as raised:
        pomrel.allocate(4096)
    assert str(raised.value).startswith(cuda_error(message))
    assert gpu_host_layer.live_allocations() == before
    assert gpu_host_layer.get_last_error() == 0  # the error went with the exception


def test_allocate_reports_the_first_error_when_the_clean_up_fails_too():
    gpu_host_layer.fail_next_runtime_call("cudaIpcGetMemHandle", CUDA_INVALID_VALUE)
    gpu_host_layer.fail_next_runtime_call("cudaFree", CUDA_OUT_OF_MEMORY)
    with pytest.raises(RuntimeError) as raised:
        pomrel.allocate(64)
    assert str(raised.value).startswith(cuda_error("invalid argument"))


def test_allocate_frees_the_buffer_when_the_handle_bytes_cannot_be_made():
    testcapi = pytest.importorskip("_testcapi")
    before = gpu_host_layer.live_allocations()
    # Fail the interpreter's allocations from the k-th on, for growing k, until the one that fails
    # is the handle's bytes object; earlier ones fail elsewhere (or not at all).
    seen = []
    for start in range(0, 40):
        testcapi.set_nomemory(start, start + 1)
        try:
            result = pomrel.allocate(64)
        except (RuntimeError, MemoryError) as error:
            seen.append(str(error))
        else:
            testcapi.remove_mem_hooks()
            pomrel.release(result[0], True)
            continue
        finally:
            testcapi.remove_mem_hooks()
        if seen[-1] == "Could not allocate bytes object!":
            break
    assert seen and seen[-1] == "Could not allocate bytes object!", seen
    assert gpu_host_layer.live_allocations() == before


@pytest.mark.parametrize("failing_call, call", [
    ("cudaIpcOpenMemHandle", lambda ptr, handle, mapped: pomrel.open_handle(handle)),
    ("cudaFree", lambda ptr, handle, mapped: pomrel.release(ptr, True)),
    ("cudaIpcCloseMemHandle", lambda ptr, handle, mapped: pomrel.release(mapped, False)),
], ids=["open", "free", "close"])
def test_runtime_failures_raise_the_cuda_error_and_change_nothing(failing_call, call):
    before = (gpu_host_layer.live_allocations(), gpu_host_layer.open_mappings())
    ptr, handle = pomrel.allocate(64)
    mapped = pomrel.open_handle(handle)
    gpu_host_layer.fail_next_runtime_call(failing_call, CUDA_OUT_OF_MEMORY)
    with pytest.raises(RuntimeError) as raised:
        call(ptr, handle, mapped)
    assert str(raised.value).startswith(cuda_error("out of memory"))
    assert (gpu_host_layer.live_allocations(), gpu_host_layer.open_mappings()) == (before[0] + 1, before[1] + 1)
    pomrel.release(mapped, False)
    pomrel.release(ptr, True)

"""Four (or fewer) real processes that take the ranks of a reduction, as the serving engine runs
them: each allocates its data buffer and flag array, exports their handles as bytes, opens its
peers' handles and calls pomrel.run at the same time as the others.

The test process drives them over pipes: handles cross between the processes only as the bytes
objects `allocate` returns. Every worker is started once per test module and serves many calls
(a spawned process imports the test build from the search path this process passes on)."""
import ctypes
import multiprocessing

import torch

RANKS = 4
FLAG_WORDS = 640
FLAG_BYTES = 4 * FLAG_WORDS
# A kernel whose peers are all present never waits this long; the layer's watchdog must allow more
# than the kernel's own bounded wait (30 s at normal timer speed).
WORKER_WATCHDOG_SECONDS = 120
# How long the test waits for a reply before it calls the group hung.
REPLY_SECONDS = 240


def read_words(address: int, count: int) -> list:
    return list((ctypes.c_uint32 * count).from_address(address))


def write_words(address: int, values) -> None:
    words = (ctypes.c_uint32 * len(values)).from_address(address)
    for i, value in enumerate(values):
        words[i] = value


def tensor_from(data: bytes, dtype: torch.dtype) -> torch.Tensor:
    return torch.frombuffer(bytearray(data), dtype=dtype) if data else torch.empty(0, dtype=dtype)


def _worker(rank: int, conn) -> None:
    import gpu_host_layer
    import pomrel

    gpu_host_layer.set_watchdog_seconds(WORKER_WATCHDOG_SECONDS)
    torch.set_num_threads(1)
    own = {}
    pointers = flags = None
    while True:
        command, *args = conn.recv()
        try:
            if command == "allocate":
                (data_bytes,) = args
                own["data"], data_handle = pomrel.allocate(data_bytes)
                own["flags"], flags_handle = pomrel.allocate(FLAG_BYTES)
                conn.send(("ok", (data_handle, flags_handle)))
            elif command == "open":
                (handles,) = args  # per rank: (data handle, flags handle), all bytes
                pointers, flags = [], []
                for q, (data_handle, flags_handle) in enumerate(handles):
                    if q == rank:
                        pointers.append(own["data"])
                        flags.append(own["flags"])
                    else:
                        pointers.append(pomrel.open_handle(data_handle))
                        flags.append(pomrel.open_handle(flags_handle))
                conn.send(("ok", None))
            elif command == "timer_speed":
                gpu_host_layer.set_timer_speed(args[0])
                conn.send(("ok", None))
            elif command == "run":
                input_bytes, codes_bytes, n, epoch = args
                x = tensor_from(input_bytes, torch.float32)
                codes = tensor_from(codes_bytes, torch.uint8)
                output = torch.full((n,), float("nan"), dtype=torch.float32)
                pomrel.run(x, codes, output, pointers, flags, rank, epoch)
                status = gpu_host_layer.synchronize()
                conn.send(("ok", (output.numpy().tobytes(), read_words(own["flags"], FLAG_WORDS), status)))
            elif command == "allocate_after":
                # Whether the runtime still works: a fresh allocation (given back at once).
                ptr, _ = pomrel.allocate(64)
                pomrel.release(ptr, True)
                conn.send(("ok", None))
            elif command == "release":
                for q in range(RANKS):
                    if q != rank:
                        pomrel.release(pointers[q], False)
                        pomrel.release(flags[q], False)
                pomrel.release(own["data"], True)
                pomrel.release(own["flags"], True)
                conn.send(("ok", (gpu_host_layer.live_allocations(), gpu_host_layer.open_mappings())))
            elif command == "exit":
                conn.send(("ok", None))
                return
            else:
                conn.send(("error", f"unknown command {command}"))
        except Exception as error:  # reported to the test, which decides
            conn.send(("error", f"{type(error).__name__}: {error}"))


class PeerGroup:
    """Worker processes for ranks 0..3, each with its own pipe."""

    def __init__(self, data_bytes: int):
        context = multiprocessing.get_context("spawn")
        self.connections, self.processes = [], []
        for rank in range(RANKS):
            parent, child = context.Pipe()
            process = context.Process(target=_worker, args=(rank, child), daemon=True)
            process.start()
            child.close()
            self.connections.append(parent)
            self.processes.append(process)
        self.broken = False
        self.last_epoch = 0
        replies = self.ask_all([("allocate", data_bytes)] * RANKS)
        self.handles = replies
        self.ask_all([("open", replies)] * RANKS)

    def ask_all(self, commands, ranks=None, expect_ok=True):
        """Sends command r to rank r (all sent before any reply is read, so that the ranks work at
        the same time), then returns the replies in rank order."""
        ranks = list(range(RANKS)) if ranks is None else ranks
        for rank, command in zip(ranks, commands):
            self.connections[rank].send(command)
        replies = []
        for rank in ranks:
            if not self.connections[rank].poll(REPLY_SECONDS):
                self.broken = True
                raise TimeoutError(f"rank {rank} did not answer within {REPLY_SECONDS} s")
            status, value = self.connections[rank].recv()
            if expect_ok and status != "ok":
                self.broken = True
                raise RuntimeError(f"rank {rank}: {value}")
            replies.append((status, value) if not expect_ok else value)
        return replies

    def close(self):
        try:
            if not self.broken:
                self.ask_all([("release",)] * RANKS)
            # A group left unusable ends without giving its buffers back: its processes' exit does.
            for connection in self.connections:
                connection.send(("exit",))
        except (RuntimeError, TimeoutError, OSError):
            pass
        for process in self.processes:
            process.join(timeout=10)
            if process.is_alive():
                process.kill()
                process.join(timeout=10)



#!/usr/bin/env bash
# The whole test suite: set-up, the device build (every kernel compiled for sm_70, imported and
# checked for sm_70 code) and the host build under AddressSanitizer and UBSan, then pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh sm70 host-asan

# The interpreter is not instrumented, so the sanitizer runtime must be loaded first, and with it
# the C++ runtime, whose exception entry points it must find when it starts.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:handle_segv=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export GPU_TEST_BUILD=host-asan

# The kernel tests run twice: with the threads of every barrier interval (and the blocks of every
# launch) in forward order, and in reverse. A kernel that is right in only one order has a race:
# between any writer and reader that a barrier should separate, one of the two orders reads first.
# The two runs are independent and each keeps one core busy, so they run side by side; the reverse
# run's report follows the forward run's.
reverse_log=$(mktemp)
GPU_HOST_SCHEDULE=reverse .venv/bin/python -m pytest -q -p no:cacheprovider tests/device tests/tavrin "$@" \
    > "$reverse_log" 2>&1 &
reverse_pid=$!
trap 'kill "$reverse_pid" 2>/dev/null || true; rm -f "$reverse_log"' EXIT
forward_status=0
GPU_HOST_SCHEDULE=forward .venv/bin/python -m pytest -q -p no:cacheprovider tests "$@" || forward_status=$?
reverse_status=0
wait "$reverse_pid" || reverse_status=$?
echo "[test] kernel tests again, threads and blocks in reverse order"
cat "$reverse_log"
[ "$forward_status" -eq 0 ] && [ "$reverse_status" -eq 0 ]

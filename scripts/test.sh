#!/usr/bin/env bash
# The whole test suite: set-up, the device build (every kernel compiled for sm_70, imported and
# checked for sm_70 code) and the host build under AddressSanitizer and UBSan, then pytest; at the
# end, how long each phase took, the slowest tests and what a cold run would take on two cores.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

times=$(mktemp -d)
trap 'rm -rf "$times"' EXIT
phase_start=0
begin_phase() { phase_start=$SECONDS; }
end_phase() { printf '%s\t%d\n' "$1" $((SECONDS - phase_start)) >> "$times/phases"; }

begin_phase; bash scripts/setup.sh; end_phase "set-up"
begin_phase; bash scripts/build.sh sm70; end_phase "build sm70"
begin_phase; bash scripts/build.sh host-asan; end_phase "build host-asan"

# The interpreter is not instrumented, so the sanitizer runtime must be loaded first, and with it
# the C++ runtime, whose exception entry points it must find when it starts.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:handle_segv=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export GPU_TEST_BUILD=host-asan
export OMP_NUM_THREADS=1

# The kernel tests run twice: with the threads of every barrier interval (and the blocks of every
# launch) in forward order, and in reverse. A kernel that is right in only one order has a race:
# between any writer and reader that a barrier should separate, one of the two orders reads first.
# In each run one warp of every block runs each barrier interval ahead of the others (the first
# warp forward, the last in reverse), so that warps whose only synchronisation is warp-level do not
# stay in step and a barrier missing between them shows too (device/LAYER.md).
# The forward run takes every test; the reverse run every folder of tests/ (the device layer's and
# each module's), so a new module's tests/<module>/ is in both without an edit here. Paths given to
# the script (files, folders, test ids: whatever names something on disk before its "::") select
# the tests of both runs instead; every other argument (-k EXPR, -x, ...) goes to both runs as it is.
# The value of a pytest option that takes one is never taken for a path: which options take a value
# comes from pytest's own option table, its plugins and the conftests' options included
# (scripts/pytest_arguments.py). With --junitxml PATH each run writes its own report next to PATH,
# named after its schedule's first word (report.xml: report.forward.xml and report.reverse.xml).
forward_schedule=forward+first-warp-ahead
reverse_schedule=reverse+last-warp-ahead
forward_paths=(tests)
reverse_paths=()
for dir in tests/*/; do
    if compgen -G "${dir}test_*.py" > /dev/null; then reverse_paths+=("${dir%/}"); fi
done
# The split comes back as NUL-terminated pairs, read as data: nothing the arguments hold is evaluated.
.venv/bin/python scripts/pytest_arguments.py "${forward_schedule%%+*}" "${reverse_schedule%%+*}" -- "$@" \
    > "$times/arguments"
chosen_paths=()
options=()
declare -A reports=()
while IFS= read -r -d '' kind && IFS= read -r -d '' value; do
    case $kind in
        path) chosen_paths+=("$value") ;;
        option) options+=("$value") ;;
        report:*) reports[${kind#report:}]=$value ;;
    esac
done < "$times/arguments"
if [ ${#chosen_paths[@]} -gt 0 ]; then
    forward_paths=("${chosen_paths[@]}")
    reverse_paths=("${chosen_paths[@]}")
fi

# The two runs go side by side, each spread over as many worker processes as the machine has
# cores (pytest-xdist): while both run, each has half of the machine, and the one that ends last
# has all of it. A worker of the sanitizer build peaks at about 2.5 GB resident (the sanitizer's
# shadow memory, libtorch, the fiber stacks of the largest blocks), so the two runs have at most one
# worker per 2.5 GB of available memory between them (with fewer, a worker killed for memory ended
# a run). Tests of one xdist group (a module with expensive fixtures, tests that start processes
# of their own) stay in one worker. GPU_TEST_WORKERS sets the workers per run.
available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2> /dev/null || echo 0)
by_memory=$(( available_kb / (5 * 1024 * 1024) ))
# nproc reports OMP_NUM_THREADS when it is set (to 1 above, for the tests' own processes), so the
# cores are counted without it.
cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
workers=${GPU_TEST_WORKERS:-$(( cores < by_memory ? cores : by_memory ))}
parallel=()
if [ "$workers" -gt 1 ] && .venv/bin/python -c 'import xdist' 2> /dev/null; then
    parallel=(-n "$workers" --dist loadgroup)
else
    workers=1
fi
workers_text="$workers workers"
[ "$workers" -ne 1 ] || workers_text="1 worker"

run_tests() {  # schedule, then paths and options
    local schedule=$1 run=${1%%+*}
    shift
    local report=()
    if [ -n "${reports[$run]:-}" ]; then report=("--junitxml=${reports[$run]}"); fi
    GPU_HOST_SCHEDULE=$schedule GPU_TEST_DURATIONS="$times/$run.tsv" \
        .venv/bin/python -m pytest -q -p no:cacheprovider "${parallel[@]}" "$@" "${report[@]}"
}

reverse_log=$(mktemp)
reverse_pid=""
trap '[ -z "$reverse_pid" ] || kill "$reverse_pid" 2> /dev/null || true; rm -rf "$times" "$reverse_log"' EXIT
reverse_start=$SECONDS
(status=0; run_tests "$reverse_schedule" "${reverse_paths[@]}" "${options[@]}" > "$reverse_log" 2>&1 || status=$?
 echo "$((SECONDS - reverse_start))" > "$times/reverse.seconds"; exit "$status") &
reverse_pid=$!
forward_status=0
begin_phase
run_tests "$forward_schedule" "${forward_paths[@]}" "${options[@]}" || forward_status=$?
end_phase "tests forward ($workers_text)"
reverse_status=0
wait "$reverse_pid" || reverse_status=$?
printf 'tests reverse (%s)\t%s\n' "$workers_text" "$(cat "$times/reverse.seconds" 2> /dev/null || echo 0)" \
    >> "$times/phases"
echo "[test] kernel tests again, threads and blocks in reverse order, the last warp ahead"
cat "$reverse_log"

.venv/bin/python scripts/ci_times.py --phases "$times/phases" --tests "$times/forward.tsv" "$times/reverse.tsv" \
    --ninja-logs build/sm70/.ninja_log build/host-asan/.ninja_log || true
[ "$forward_status" -eq 0 ] && [ "$reverse_status" -eq 0 ]

"""What scripts/test.sh prints at the end: the wall time of each phase, the slowest tests, and an
estimate of a cold run on a 2-core machine worked out from this run's own figures.

The estimate: set-up as measured; each build as the time of every compile and link in ninja's log
(end minus start, the latest entry of each output; one compile keeps one core busy) over two
cores; the tests as the time of every test (pytest's set-up, call and tear-down durations) of both
runs over two cores, as the two runs share the machine's cores. Start-up of the test processes and
a build's serial tail (the last links) are not in it. A compile that the compiler cache served took
no compiler time: the estimate says how many there were (CCACHE_RECACHE=1 compiles every one anew
and refreshes the cache, for a cold figure).

    python scripts/ci_times.py --phases PHASES --tests FORWARD.tsv REVERSE.tsv --ninja-logs LOG...
"""
import argparse
import collections
import pathlib
import sys

CORES = 2
SLOWEST = 20


def read_phases(path: pathlib.Path) -> list:
    if not path.exists():
        return []
    return [(name, int(seconds)) for name, seconds in
            (line.rsplit("\t", 1) for line in path.read_text().splitlines() if "\t" in line)]


def read_tests(path: pathlib.Path) -> dict:
    """{test id: seconds} of set-up, call and tear-down together."""
    totals = collections.defaultdict(float)
    if path.exists():
        for line in path.read_text().splitlines():
            fields = line.split("\t")
            if len(fields) == 3:
                totals[fields[0]] += float(fields[2])
    return totals


def read_ninja_log(path: pathlib.Path) -> dict:
    """{output: seconds} from the latest entry of each output."""
    latest = {}
    if path.exists():
        for line in path.read_text().splitlines():
            fields = line.split("\t")
            if line.startswith("#") or len(fields) < 4:
                continue
            latest[fields[3]] = (int(fields[1]) - int(fields[0])) / 1000.0
    return latest


def cache_hits(build_dir: pathlib.Path) -> tuple:
    """(hits, compiles) of the build's last run through the compiler cache, from its statistics log."""
    log = build_dir / "ccache-stats.log"
    if not log.exists():
        return 0, 0
    hits = compiles = 0
    for entry in log.read_text().split("# ")[1:]:
        counters = entry.splitlines()[1:]
        compiles += 1
        hits += any(c in ("direct_cache_hit", "preprocessed_cache_hit") for c in counters)
    return hits, compiles


def minutes(seconds: float) -> str:
    return f"{int(seconds) // 60}:{int(seconds) % 60:02d}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--phases", type=pathlib.Path, required=True)
    parser.add_argument("--tests", type=pathlib.Path, nargs="*", default=[])
    parser.add_argument("--ninja-logs", type=pathlib.Path, nargs="*", default=[])
    args = parser.parse_args()

    phases = read_phases(args.phases)
    print("[times] phase (wall time on this machine)")
    for name, seconds in phases:
        print(f"  {name:<44} {minutes(seconds):>7}")

    runs = {path.stem: read_tests(path) for path in args.tests}
    slowest = sorted(((seconds, run, test) for run, tests in runs.items() for test, seconds in tests.items()),
                     reverse=True)[:SLOWEST]
    if slowest:
        slowest_tests = "the slowest test" if len(slowest) == 1 else f"the {len(slowest)} slowest tests"
        print(f"[times] {slowest_tests} (set-up, call and tear-down)")
        for seconds, run, test in slowest:
            print(f"  {seconds:7.1f} s  {run:<8} {test}")

    print(f"[times] a cold run on {CORES} cores, estimated from this run (see scripts/ci_times.py)")
    total = 0.0
    setup = next((seconds for name, seconds in phases if name == "set-up"), 0)
    print(f"  {'set-up (as measured)':<44} {minutes(setup):>7}")
    total += setup
    for log in args.ninja_logs:
        cpu = sum(read_ninja_log(log).values())
        hits, compiles = cache_hits(log.parent)
        note = f"  ({hits} of {compiles} compiles from the cache, not counted)" if hits else ""
        print(f"  {'build ' + log.parent.name + f' ({cpu:.0f} CPU s / {CORES})':<44} {minutes(cpu / CORES):>7}{note}")
        total += cpu / CORES
    if runs:
        cpu = {run: sum(tests.values()) for run, tests in runs.items()}
        longest = max((seconds for seconds, _, _ in slowest), default=0.0)
        tests = max(sum(cpu.values()) / CORES, longest)
        detail = ", ".join(f"{run} {seconds:.0f}" for run, seconds in cpu.items())
        print(f"  {'tests (' + detail + f' s / {CORES})':<44} {minutes(tests):>7}")
        total += tests
    print(f"  {'total':<44} {minutes(total):>7}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

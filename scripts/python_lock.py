"""The lock file of .venv (scripts/requirements-lock.txt): every package the environment holds, pip
and the dependencies included, as `name==version` with the sha256 of each file pip may install.

  python_lock.py lock REPORT      the lock file's text, from the report of a pip install (--report)
  python_lock.py entry LOCK NAME  one package's entry, as a requirements file of its own
  python_lock.py check LOCK       compares `pip list --format=json` (standard input) with the lock

Standard library only: set-up runs it before anything else is installed."""
import json
import re
import sys

HEADER = """\
# Every package of .venv, pinned, with the sha256 of its files: scripts/setup.sh installs from this
# file (pip --require-hashes) and stops when .venv differs from it. Written by
# scripts/lock_requirements.sh from the top-level pins of scripts/requirements.in: change pins there.
"""
ENTRY = re.compile(r"([a-z0-9]+(?:-[a-z0-9]+)*)==([A-Za-z0-9.+!-]+)((?: --hash=sha256:[0-9a-f]{64})+)")


class LockError(Exception):
    pass


def normalise(name):
    """A package's name as the index compares it: lower case, `-` for every run of `-`, `_`, `.`."""
    return re.sub(r"[-_.]+", "-", name).lower()


def format_entry(name, version, hashes):
    return " \\\n    ".join([f"{name}=={version}"] + [f"--hash=sha256:{h}" for h in sorted(hashes)]) + "\n"


def lock_text(report):
    """The lock file from a pip installation report: one entry per package, sorted by name."""
    entries = {}
    for item in report["install"]:
        name = normalise(item["metadata"]["name"])
        version = item["metadata"]["version"]
        sha256 = item.get("download_info", {}).get("archive_info", {}).get("hashes", {}).get("sha256")
        if sha256 is None:
            raise LockError(f"{name}=={version}: the index gave no sha256 for "
                            f"{item.get('download_info', {}).get('url', 'its file')}")
        entries.setdefault((name, version), set()).add(sha256)
    return HEADER + "".join(format_entry(name, version, hashes)
                            for (name, version), hashes in sorted(entries.items()))


def read_lock(text):
    """{name: (version, [sha256, ...])}; a line that is not an exact pin with hashes is an error."""
    locked = {}
    logical, first = "", None
    for number, line in enumerate(text.splitlines(), 1):
        if first is None:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            first = number
        logical += line[:-1] + " " if line.endswith("\\") else line
        if line.endswith("\\"):
            continue
        logical = " ".join(logical.split())
        match = ENTRY.fullmatch(logical)
        if match is None:
            raise LockError(f"line {first}: not `name==version --hash=sha256:...` with a normalised "
                            f"name: {logical}")
        name, version, hashes = match.groups()
        if name in locked:
            raise LockError(f"line {first}: {name} is pinned twice")
        locked[name] = (version, re.findall(r"[0-9a-f]{64}", hashes))
        logical, first = "", None
    if first is not None:
        raise LockError(f"line {first}: the entry ends in a line continuation")
    return locked


def differences(locked, installed):
    """What `pip list --format=json` shows that the lock does not: one line per package."""
    have = {normalise(p["name"]): p["version"] for p in installed}
    lines = []
    for name in sorted(set(locked) | set(have)):
        if name not in have:
            lines.append(f"  missing: {name}=={locked[name][0]}")
        elif name not in locked:
            lines.append(f"  extra: {name}=={have[name]} (not in the lock file)")
        elif have[name] != locked[name][0]:
            lines.append(f"  different: {name}=={have[name]} installed, {name}=={locked[name][0]} locked")
    return lines


def main(argv):
    usage = {"lock": 1, "entry": 2, "check": 1}
    if not argv or usage.get(argv[0]) != len(argv) - 1:
        raise LockError(f"usage: lock REPORT | entry LOCK NAME | check LOCK (got: {' '.join(argv)})")
    command, path, *rest = argv
    with open(path) as f:
        if command == "lock":
            sys.stdout.write(lock_text(json.load(f)))
            return 0
        locked = read_lock(f.read())
    if command == "entry":
        name = normalise(rest[0])
        if name not in locked:
            raise LockError(f"{name} is not in {path}")
        sys.stdout.write(format_entry(name, *locked[name]))
        return 0
    lines = differences(locked, json.load(sys.stdin))
    if lines:
        print(f".venv differs from {path}:", *lines, sep="\n", file=sys.stderr)
        print("Change a pin as README.md says (scripts/requirements.in, then "
              "scripts/lock_requirements.sh), or remove .venv and run scripts/setup.sh again.",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except LockError as error:
        print(f"python_lock.py: {error}", file=sys.stderr)
        sys.exit(1)

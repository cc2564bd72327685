#!/usr/bin/env bash
# Rewrites scripts/requirements-lock.txt from the top-level pins of scripts/requirements.in: pip
# resolves them with their dependencies (without installing anything) and every package is written
# with the version it chose and the sha256 of the file it picked. Needs .venv (scripts/setup.sh);
# run scripts/setup.sh again afterwards to install the new lock.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python="$root/.venv/bin/python"
[ -x "$python" ] || { echo "lock_requirements.sh: no $python: run scripts/setup.sh first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m pip install -q --disable-pip-version-check --dry-run --ignore-installed \
    --report "$work/report.json" -r "$root/scripts/requirements.in"
"$python" "$root/scripts/python_lock.py" lock "$work/report.json" > "$work/lock.txt"
mv "$work/lock.txt" "$root/scripts/requirements-lock.txt"
echo "lock_requirements.sh: wrote scripts/requirements-lock.txt"

#!/usr/bin/env bash
# Set-up, both builds (device code for sm_70 and the optimised host build), then a short run of
# every operator on the host build against its reference.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh sm70 host
exec .venv/bin/python examples/demo.py

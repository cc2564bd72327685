#!/usr/bin/env bash
# Set-up, every build (device code for sm_70, the optimised host build and the host build under the
# sanitizers), then a short run of the operators on the host build, each against its reference.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh sm70 host host-asan
exec .venv/bin/python examples/demo.py

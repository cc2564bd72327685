#!/usr/bin/env bash
# Set-up, the two builds the demonstration and the kernel report read (device code for sm_70, and
# the optimised host build), then a short run of the operators on the host build, each against its
# reference. The sanitizer build is the test suite's: scripts/test.sh makes it when it runs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh sm70 host
exec .venv/bin/python examples/demo.py

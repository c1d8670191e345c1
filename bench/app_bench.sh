#!/bin/bash
# The desktop app's benchmark (app_bench.py) under Xvfb with a private session bus:
#   bench/app_bench.sh [build folder]   (default build/bench; configure it with -DQV_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
exec src/cmd/quorvalith-desktop/tests/run.sh "$build/src/cmd/quorvalith-desktop/quorvalith-desktop" \
  "$build/src/cmd/quorvalith/quorvalith" "$build/app_bench" "$PWD/bench/app_bench.py"

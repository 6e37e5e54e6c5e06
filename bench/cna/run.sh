#!/usr/bin/env bash
# Builds and runs the disk transfer benchmark (see docs/cna.md). Arguments go to bench_cna:
#   bench/cna/run.sh [--size-mib N] [--rounds N] [--dir DIR]
# BUILD_DIR picks the build folder (default build-bench, optimised, no sanitizers).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
"$root/scripts/bootstrap"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFC_SANITIZE= >/dev/null
cmake --build "$build" --target bench_cna >/dev/null
exec "$build/bench/cna/bench_cna" "$@"

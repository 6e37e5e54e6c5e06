#!/usr/bin/env bash
# Chunk image benchmark: writes and reads 1 GiB through Image_Block_Writer/Reader and as a plain
# synced copy on the same file system, stored and with zstd, on two cores.
#   bench/storage/run.sh [folder on the file system to measure] [extra bench_storage options]
# Builds into build-bench/ (Release) unless BUILD_DIR names another build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
dir=${1:-$build}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_storage >/dev/null
mkdir -p "$dir"
cores=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  cores=(taskset -c 0,1)
fi
exec "${cores[@]}" "$build/bench/storage/bench_storage" --dir "$dir" --levels 1,3,9 --rounds 5 "$@"

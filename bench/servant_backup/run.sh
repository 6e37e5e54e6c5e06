#!/usr/bin/env bash
# Builds and runs the backup servant benchmark (see docs/backup_servant.md). Arguments go to
# bench_servant_backup:
#   bench/servant_backup/run.sh [--size-mib N] [--rounds N] [--dir DIR] [--workers 1,2,4]
# BUILD_DIR picks the build folder (default build-bench, optimised, no sanitizers). The disk,
# the pool, zstd's output and restic's repository all live below --dir (one medium).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
"$root/scripts/bootstrap"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFC_SANITIZE= >/dev/null
cmake --build "$build" --target bench_servant_backup >/dev/null
exec "$build/bench/servant_backup/bench_servant_backup" "$@"

#!/usr/bin/env bash
# End-to-end benchmark (docs/bench.md): a full backup, an incremental after 5 changed 2 MiB blocks
# and a restore into a new VM of a 1 GiB VM-like image, through `agent_host run-job` and its
# servants, beside restic, borg, `zstd -1 -T0` and a synced copy of the same image.
#   bench/e2e/run.sh [--size-gib N] [--dir DIR] [--channels N] [--workers N]
# BUILD_DIR picks the build folder (default build). The scratch data (image, pool, repositories)
# lives in a fresh folder below --dir (default /var/tmp) and is removed at the end, also after a
# failure or Ctrl-C; the run's output and the jobs' and tools' logs stay in $BUILD_DIR/bench-e2e.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
logs="$build/bench-e2e"
parent=/var/tmp
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--dir" ] && [ $# -gt 1 ]; then
    parent=$2
    shift 2
  else
    args+=("$1")
    shift
  fi
done

missing=()
command -v restic >/dev/null || missing+=(restic)
command -v borg >/dev/null || missing+=(borgbackup)
command -v zstd >/dev/null || missing+=(zstd)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
  fi
fi
echo "== build"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/fc-ccache}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-4}" --target bench_e2e fusioncompute agent_host starter vbs_fake cna_server \
  | grep -v '^\[' || true
test -x "$build/bench/e2e/bench_e2e" || { echo "bench e2e: the build failed"; exit 1; }

scratch=$(mktemp -d "$parent/fc-e2e-XXXXXX")
child=""
cleanup() {
  local rc=$?
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    # Its own process group: the peers it started go with it.
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rm -rf "$logs"
mkdir -p "$logs"
echo "== load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" | tee "$logs/bench.log"
setsid "$build/bench/e2e/bench_e2e" --dir "$scratch" --log-dir "$logs" "${args[@]}" > >(tee -a "$logs/bench.log") 2>&1 &
child=$!
rc=0
wait "$child" || rc=$?
child=""
echo "== load after the run: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$logs/bench.log"
exit "$rc"

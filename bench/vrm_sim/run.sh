#!/usr/bin/env bash
# Start-up time of the VRM simulator (docs/vrm_sim.md): median, min and max over --rounds starts
# (default 10) of each shipped scenario. Needs only python3 and openssl.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/bench/vrm_sim/startup.py" "$@"

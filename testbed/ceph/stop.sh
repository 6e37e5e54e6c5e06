#!/bin/bash
# Stops the cluster that start.sh started in FOLDER and removes the folder: the OSD first (it
# tells the monitor it goes), then the monitor; SIGKILL after 10 seconds.
#   testbed/ceph/stop.sh FOLDER
D=${1:?usage: stop.sh FOLDER}
stop() {
  local f=$1 p
  [ -f "$f" ] || return 0
  p=$(cat "$f")
  kill "$p" 2>/dev/null || return 0
  for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$p" 2>/dev/null
}
for f in "$D"/run/osd.*.pid; do stop "$f"; done
for f in "$D"/run/mon.*.pid; do stop "$f"; done
rm -rf "$D"
exit 0

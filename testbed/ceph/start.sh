#!/bin/bash
# Starts a one-node Ceph cluster (one monitor, one memstore OSD, pool "rbd") for tests, in the
# folder given (made afresh) on a free port of 127.0.0.1, and prints its CEPH_CONF. When the
# Ceph daemons are not installed it writes the reason to FOLDER/SKIP and succeeds, so that the
# tests can skip. A watchdog stops the cluster when the process that started this script
# (ctest) ends, should the stop script never run.
#   testbed/ceph/start.sh FOLDER
set -euo pipefail
D=${1:?usage: start.sh FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
"$here/stop.sh" "$D" >/dev/null 2>&1 || true   # a cluster left over from an aborted run
mkdir -p "$D"
missing=()
for tool in ceph-mon ceph-osd; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Ceph daemons not installed (missing: ${missing[*]}); Ceph tests are skipped" | tee "$D/SKIP"
  exit 0
fi
rm -f "$D/SKIP"
for tool in ceph ceph-authtool monmaptool rbd uuidgen /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "the Ceph daemons are installed but $tool is not" >&2; exit 1; }
done

started=0
cleanup() { [ "$started" = 1 ] || "$here/stop.sh" "$D" >/dev/null 2>&1 || true; }
trap cleanup EXIT

PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$D"/{mon,osd/ceph-0,run,log}
FSID=$(uuidgen)
cat > "$D/ceph.conf" <<CONF
[global]
fsid = $FSID
mon host = v2:127.0.0.1:$PORT
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $D/keyring
run dir = $D/run
admin socket = $D/run/\$name.asok
log file = $D/log/\$name.log
pid file = $D/run/\$name.pid
mon data = $D/mon/\$name
osd data = $D/osd/\$cluster-\$id
osd objectstore = memstore
memstore device bytes = 1073741824
osd memory target = 939524096
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
auth allow insecure global id reclaim = false
osd max object name len = 256
osd max object namespace len = 64
[osd]
keyring = $D/osd/\$cluster-\$id/keyring
CONF
export CEPH_CONF="$D/ceph.conf"
ceph-authtool --create-keyring "$D/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
ceph-authtool "$D/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$PORT]" "$D/monmap" >/dev/null
ceph-mon --mkfs -i a --monmap "$D/monmap" --keyring "$D/keyring" >"$D/log/mon-mkfs.out" 2>&1
ceph-mon -i a </dev/null >"$D/log/mon.out" 2>&1
ceph -s --connect-timeout 20 >/dev/null
OSD_UUID=$(uuidgen)
ID=$(ceph osd new "$OSD_UUID")
ceph-osd -i "$ID" --mkfs --mkkey --no-mon-config --osd-uuid "$OSD_UUID" >"$D/log/osd-mkfs.out" 2>&1
ceph auth add "osd.$ID" osd 'allow *' mon 'allow profile osd' mgr 'allow profile osd' -i "$D/osd/ceph-$ID/keyring" >/dev/null 2>&1
ceph-osd -i "$ID" </dev/null >"$D/log/osd.out" 2>&1
for _ in $(seq 1 60); do ceph osd stat -f json | grep -q '"num_up_osds":1' && break; sleep 0.5; done
ceph osd stat -f json | grep -q '"num_up_osds":1' || { echo "osd.0 did not come up, see $D/log" >&2; exit 1; }
ceph osd pool create rbd 8 8 >/dev/null 2>&1
rbd pool init rbd
started=1

# The watchdog stops this cluster (known by its fsid) only: a later cluster in the same folder
# is not its business.
parent=$PPID
setsid nohup bash -c 'parent=$1 dir=$2 stop=$3 fsid=$4
  mine() { grep -q "fsid = $fsid" "$dir/ceph.conf" 2>/dev/null; }
  while kill -0 "$parent" 2>/dev/null && mine; do sleep 2; done
  if mine; then "$stop" "$dir"; fi' \
  watchdog "$parent" "$D" "$here/stop.sh" "$FSID" </dev/null >/dev/null 2>&1 &
echo "CEPH_CONF=$D/ceph.conf"

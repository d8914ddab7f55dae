#!/usr/bin/env bash
# Builds the tool set for the staging root under this checkout, installs it there, writes an example
# device information file and runs velto_wmd in the foreground on that root. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)
stage=$checkout/stage

bash scripts/install-deps.sh
cmake --preset stage
cmake --build --preset stage
DESTDIR=$stage cmake --install build/stage --prefix /usr

# No WAN port at start: the only interface every machine has is the loopback one, and the Add
# example below brings it in (Add refuses an interface that is already monitored). Reload with
# this file empties the pool again.
mkdir -p "$stage/etc/networkmanagement" "$stage/var/run/network" "$stage/var/log/network"
cat >"$stage/etc/networkmanagement/device_info.json" <<'JSON'
{"ports": {}}
JSON

libs=$stage/usr/lib
client="LD_LIBRARY_PATH=$libs $stage/usr/bin/ctlbus"
cat <<TEXT

velto_wmd runs in the foreground on $stage; Ctrl-C stops it.
Its log: $stage/var/log/network/velto_wmd.log
Query it from another shell:
  $client help VeltoWmd
  $client help VeltoWmd Setup_debug
  $client call VeltoWmd Add_monitor_iface '{"ifname": "lo", "gateway": "127.0.0.1", "bandwidth": "1000"}'
  $client call VeltoWmd Show_monitor_iface
  $client call VeltoWmd Reload_monitor_iface '{"path": "$stage/etc/networkmanagement/device_info.json"}'

TEXT
LD_LIBRARY_PATH=$libs exec "$stage/usr/sbin/velto_wmd" -f

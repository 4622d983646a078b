#!/usr/bin/env bash
# COUNT clients on one engine come back after their InspIRCd restarts: the
# time until every one is ready again, the connection attempts that took and
# the most begun in one second, without and with the herd governor.
#
#   bench/e2e/reconnect_storm.sh              # 10000 clients, governor off and at 256
#   COUNT=2000 DIALS="0 64" bench/e2e/reconnect_storm.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
count=${COUNT:-10000}
cmake --build "$build" -j"${JOBS:-4}" --target reconnect_storm test_server >/dev/null
bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
ulimit -n "$(ulimit -Hn)"

printf "%-8s %-10s %10s %10s %12s\n" clients max-dials "back s" attempts "peak per s"
for dials in ${DIALS:-0 256}; do
  coproc SERVER { exec "$(bin test_server)" inspircd; }
  read -r address _ <&"${SERVER[0]}"
  coproc STORM { IRC_MAX_DIALS=$dials IRC_CONNECTORS=16 exec "$(bin reconnect_storm)" "$address" "$count" 2>&1; }
  read -r line <&"${STORM[0]}"
  if [[ $line != ready* ]]; then
    echo "reconnect_storm: $line" >&2
    exit 1
  fi
  echo go >&"${STORM[1]}"
  echo restart >&"${SERVER[1]}"
  read -r _ <&"${SERVER[0]}"
  read -r line <&"${STORM[0]}"
  read -r _ n secs attempts peak <<<"$line"
  printf "%-8s %-10s %10s %10s %12s\n" "$n" "$dials" "$secs" "$attempts" "$peak"
  wait "$STORM_PID" || true
  eval "exec ${SERVER[1]}>&-"
  wait "$SERVER_PID" || true
done

#!/usr/bin/env bash
# Many clients on one engine against a throw-away InspIRCd: for each COUNT,
# the time until all are ready, the process's threads, and its resident
# memory per client above an idle process's.
#
#   bench/e2e/many_clients.sh                 # 100 1000 10000, plain TCP
#   COUNTS="1000" TLS=1 bench/e2e/many_clients.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
counts=${COUNTS:-"100 1000 10000"}
cmake --build "$build" -j"${JOBS:-4}" --target many_clients test_server >/dev/null
bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }

# One client process and the server each hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

coproc SERVER { exec "$(bin test_server)" inspircd; }
read -r plain tlsaddr cafile <&"${SERVER[0]}"
address=$plain
if [[ ${TLS:-0} == 1 ]]; then
  address=$tlsaddr
  export IRC_TLS=1 SSL_CERT_FILE=$cafile
fi

# Runs COUNT clients until ready; sets seconds, threads and rss (KiB).
measure() {
  local n=$1 line
  coproc CLIENTS { exec "$(bin many_clients)" "$address" "$n" 2>&1; }
  local pid=$CLIENTS_PID
  pid=$CLIENTS_PID
  read -r line <&"${CLIENTS[0]}" || true
  if [[ $line != ready* ]]; then
    echo "many_clients $n: $line" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  seconds=${line##* }
  sleep 1
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  eval "exec ${CLIENTS[1]}>&-"
  wait "$pid" || true
}

measure 1
base=$rss
printf "%-8s %-5s %10s %8s %14s %16s\n" count tls "ready s" threads "RSS MiB" "KiB per client"
for n in $counts; do
  measure "$n" || continue
  printf "%-8s %-5s %10s %8s %14.1f %16.1f\n" "$n" "${TLS:-0}" "$seconds" "$threads" "$(echo "$rss / 1024" | bc -l)" \
    "$(echo "($rss - $base) / $n" | bc -l)"
done
exec {SERVER[1]}>&-
wait || true

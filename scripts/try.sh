#!/usr/bin/env bash
# Sets up, builds wrenshell and runs it against 127.0.0.1:6667. When nothing
# listens there, a throw-away InspIRCd is started for the session and stopped
# when wrenshell ends. Arguments are passed on to wrenshell, e.g.
#   scripts/try.sh -nick me
# Then type raw IRC or commands:  /nick me   /user me 8 * :me   /join #test
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=127.0.0.1
port=6667

"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" release wrenshell >&2

listening() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

server_pid=
server_dir=
stop_server() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
  [[ -z $server_dir ]] || rm -rf "$server_dir"
  server_dir=
}

start_server() {
  server_dir=$(mktemp -d "${TMPDIR:-/tmp}/wrenshell-inspircd.XXXXXX")
  local moddir=/usr/lib/inspircd/modules m name
  echo "Welcome to a throw-away InspIRCd for trying wrenshell." >"$server_dir/motd.txt"
  # Absolute paths everywhere: the MOTD and include files are read before the
  # <path> settings take effect.
  {
    echo "<path configdir=\"$server_dir\" datadir=\"$server_dir\" logdir=\"$server_dir\" moduledir=\"$moddir\">"
    echo "<server name=\"irc.local\" description=\"Throw-away server\" network=\"LocalNet\">"
    echo "<admin name=\"Local\" nick=\"local\" email=\"local@localhost\">"
    echo "<bind address=\"$host\" port=\"$port\" type=\"clients\">"
    echo "<connect name=\"main\" allow=\"*\" timeout=\"60\" pingfreq=\"120\" hardsendq=\"16M\" softsendq=\"1M\" recvq=\"1M\" threshold=\"1000\" commandrate=\"100000\" fakelag=\"no\" localmax=\"1000\" globalmax=\"1000\" limit=\"10000\" maxchans=\"100\" resolvehostnames=\"no\" useident=\"no\">"
    echo "<dns server=\"127.0.0.1\" timeout=\"1\">"
    echo "<files motd=\"$server_dir/motd.txt\">"
    echo "<pid file=\"$server_dir/inspircd.pid\">"
    echo "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\"$server_dir/ircd.log\">"
    echo "<module name=\"cap\">"
    # Every IRCv3 module but STS, which needs a TLS policy.
    for m in "$moddir"/m_ircv3*.so; do
      name=${m##*/m_}
      name=${name%.so}
      [[ $name == ircv3_sts ]] || echo "<module name=\"$name\">"
    done
    echo "<module name=\"namesx\">"
    echo "<module name=\"uhnames\">"
    echo "<module name=\"chghost\">"
  } >"$server_dir/inspircd.conf"

  local args=(--config="$server_dir/inspircd.conf" --nofork)
  # As root it refuses to start without this (exit status 8).
  ((EUID != 0)) || args+=(--runasroot)
  (cd "$server_dir" && exec /usr/sbin/inspircd "${args[@]}") >"$server_dir/stdout.log" 2>&1 </dev/null &
  server_pid=$!
  for _ in $(seq 200); do
    if listening; then
      echo "try: started InspIRCd on $host:$port (pid $server_pid)" >&2
      return 0
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "try: InspIRCd did not start; its output:" >&2
  cat "$server_dir/stdout.log" "$server_dir/ircd.log" >&2 2>/dev/null || true
  return 1
}

if listening; then
  echo "try: using the server already listening on $host:$port" >&2
else
  trap stop_server EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  start_server
fi

status=0
"$root/build/release/wrenshell" -server "$host:$port" "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# End-to-end loopback benchmarks: each scenario against each client, RUNS
# rounds (default 5) in which the clients take turns, in one run of this
# script. Prints the median time, the rate, the ratio to the null client (the
# physical limit) and the client's peak resident size, then the goals to
# compare against.
#
#   bench/e2e/run.sh                 # builds a release tree in build/release if needed
#   BUILD_DIR=... RUNS=3 bench/e2e/run.sh
#   SCENARIOS="flood untagged" CLIENTS="null lib" bench/e2e/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
runs=${RUNS:-5}
scenarios=${SCENARIOS:-"flood untagged bigchannel"}
clients=${CLIENTS:-"null lib wrenshell"}

if [[ ! -f $build/build.ninja && ! -f $build/Makefile ]]; then
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${JOBS:-4}" --target flood_server null_client lib_client wrenshell >/dev/null

bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
server=$(bin flood_server)
declare -A cmd=(
  [null]="$(bin null_client) {addr} bench"
  [lib]="$(bin lib_client) {addr} bench"
  [wrenshell]="$(bin wrenshell) -server {addr} -nick bench -user bench"
)

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for sc in $scenarios; do
  # The clients take turns, one run each per round: their ratios hold even
  # when the machine's speed drifts during the script.
  args=()
  for cl in $clients; do args+=(--client "$cl ${cmd[$cl]}"); done
  echo "== $sc: $clients" >&2
  "$server" --scenario "$sc" --runs "$runs" --quiet "${args[@]}" | tee /dev/stderr | grep '^result ' >>"$results"
done

echo
awk -v runs="$runs" '
  {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    sc = f["scenario"]; cl = f["client"]
    t[sc, cl] = f["median_s"]; rate[sc, cl] = f["rate"]; rss[sc, cl] = f["maxrss_kib"]; ev[sc] = f["events"]
    if (!(sc in seen)) { seen[sc] = 1; order[++n] = sc }
    if (!((sc, cl) in have)) { have[sc, cl] = 1; cls[sc, ++m[sc]] = cl }
  }
  END {
    printf "%-11s %-10s %10s %14s %12s %12s\n", "scenario", "client", "median s", "events/s", "x null", "peak RSS MiB"
    for (i = 1; i <= n; i++) {
      sc = order[i]
      for (j = 1; j <= m[sc]; j++) {
        cl = cls[sc, j]
        ratio = ((sc, "null") in t && t[sc, "null"] > 0) ? sprintf("%.1f", t[sc, cl] / t[sc, "null"]) : "-"
        printf "%-11s %-10s %10.4f %14.0f %12s %12.1f\n", sc, cl, t[sc, cl], rate[sc, cl], ratio, rss[sc, cl] / 1024
      }
    }
    counts = ""
    for (i = 1; i <= n; i++) counts = counts sprintf("; %s: %d lines", order[i], ev[order[i]])
    printf "\n(median of %d runs%s)\n", runs, counts
    print "goals: lib flood and untagged <= x5 null; wrenshell flood <= x10 null;"
    print "       lib bigchannel <= x25 null with peak RSS <= 24 MiB"
  }' "$results"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer+UBSan) in
# build/fuzz and runs each for a bounded time, starting from its checked-in
# corpus in fuzz/corpus/<target>/. Exit status 1 on any crash, sanitizer
# report, timeout or out-of-memory; the last line is a ctest-style summary.
#
#   scripts/fuzz.sh                      # 60 seconds per target
#   FUZZ_SECONDS=10 scripts/fuzz.sh parse_packet_fuzz cut_message_fuzz
#
# New inputs found during a run go to build/fuzz/corpus/<target>/, crashes to
# build/fuzz/artifacts/; the checked-in corpus is left alone.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${IRC_JOBS:-4}

# Target and the longest input worth trying for it.
declare -A max_len=(
  [parse_packet_fuzz]=8192
  [parse_input_fuzz]=2048
  [cut_message_fuzz]=4096
  [isupport_fuzz]=2048
  [userlist_fuzz]=4096
  [websocket_fuzz]=8192
  [proxy_fuzz]=1024
  [session_fuzz]=8192
  [ircv3_fuzz]=8192
)
targets=("$@")
((${#targets[@]})) || targets=(parse_packet_fuzz parse_input_fuzz cut_message_fuzz isupport_fuzz userlist_fuzz websocket_fuzz proxy_fuzz session_fuzz ircv3_fuzz)

mkdir -p "$build"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if ! cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DIRC_BUILD_FUZZ=ON -DIRC_BUILD_TESTS=OFF -DIRC_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
   ! cmake --build "$build" -j"$jobs" --target "${targets[@]}"; then
  cat "$build/configure.log" 2>/dev/null | tail -n 20
  echo "fuzz: build failed"
  echo "0% tests passed, ${#targets[@]} tests failed out of ${#targets[@]}"
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts" "$build/logs"
failed=0
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  work=$build/corpus/$name
  mkdir -p "$work"
  log=$build/logs/$t.log
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -n1)
  echo "=== $t (${seconds}s, max_len ${max_len[$t]:-4096})"
  "$exe" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
    "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1
  status=$?
  if ((status != 0)) || grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$log"; then
    failed=$((failed + 1))
    echo "FAILED: $t (exit status $status), log $log"
    grep -E 'ERROR|runtime error|SUMMARY|_fuzz: |Test unit written' "$log" | head -n 20
  else
    grep -E '^stat::number_of_executed_units|^Done ' "$log" | tr '\n' ' '
    echo
  fi
done
total=${#targets[@]}
echo "$(((total - failed) * 100 / total))% tests passed, $failed tests failed out of $total"
((failed == 0))

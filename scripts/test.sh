#!/usr/bin/env bash
# Sets up, builds and runs every test, and ends with one summary line
# "N passed, N failed" (exit status 1 if anything failed):
#   format   every C++ file as scripts/format.sh leaves it
#   release  all tests: unit, wrenshell as a process, and against real servers
#            (InspIRCd, ngIRCd, ircd-hybrid, Atheme) that they start
#   asan     the unit tests (every label but "tests") under AddressSanitizer+UBSan
#   tsan     the concurrent parts (labels "irc", "irc_wire", "irc_route", "irc_protocol", "irc_net" and "irc_handlers") under ThreadSanitizer
#   shared   a shared build (build/shared): the consumer test against its
#            install, and its Debian packages unpacked and built against
#   docs     the API reference (target docs of build/release), warnings as errors
#   fuzz     scripts/fuzz.sh, when it exists
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

jobs=${IRC_JOBS:-$(nproc)}
test_timeout=${IRC_TEST_TIMEOUT:-300}
logs=$root/build/logs
passed=0
failed=0
failures=()

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"

note_failure() {
  failed=$((failed + 1))
  failures+=("$1")
}

# Adds the counts of ctest's summary line ("NN% tests passed, F tests failed
# out of T") in log file $2 of run $1. A run that printed no such line and
# failed (no tests found, a crash of ctest) counts as one failure.
count_ctest() {
  local name=$1 log=$2 status=$3 line f t
  line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]}
    t=${BASH_REMATCH[2]}
    passed=$((passed + t - f))
    failed=$((failed + f))
    ((f == 0)) || failures+=("$name: $f of $t tests")
    if ((f == 0 && status != 0)); then note_failure "$name: ctest exited with status $status"; fi
  elif ((status != 0)); then
    note_failure "$name: ctest exited with status $status and no summary"
  fi
}

build() {
  local flavour=$1
  echo "=== build $flavour"
  if ! scripts/build.sh "$flavour"; then
    note_failure "build $flavour"
    return 1
  fi
}

# run_ctest NAME FLAVOUR [ctest options...]
run_ctest() {
  local name=$1 flavour=$2 status
  shift 2
  local log=$logs/$name.log
  local prefix=()
  # ThreadSanitizer's fixed memory layout does not fit kernels that randomise
  # mmap with more than 28 bits; run it without address randomisation there.
  if [[ $flavour == tsan && -r /proc/sys/vm/mmap_rnd_bits ]] &&
    (($(cat /proc/sys/vm/mmap_rnd_bits) > 28)) && command -v setarch >/dev/null; then
    prefix=(setarch "$(uname -m)" -R)
  fi
  echo "=== test $name"
  "${prefix[@]}" ctest --test-dir "build/$flavour" -j "$jobs" --timeout "$test_timeout" \
    --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  count_ctest "$name" "$log" "$status"
}

# run_step NAME COMMAND...: one step that counts as one test, its output in
# build/logs/NAME.log.
run_step() {
  local name=$1 status
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  if ((status == 0)); then
    passed=$((passed + 1))
  else
    note_failure "$name: exit status $status"
  fi
}

# The library as a distribution ships it: libirc.so, with the examples, and
# no tests (the release flavour tests the same objects).
build_shared() {
  echo "=== build shared"
  if ! cmake -S "$root" -B build/shared -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIRC_SANITIZE= \
    -DBUILD_SHARED_LIBS=ON -DIRC_BUILD_TESTS=OFF -DIRC_BUILD_BENCH=OFF ||
    ! cmake --build build/shared -j "$jobs"; then
    note_failure "build shared"
    return 1
  fi
}

# Hook for the fuzz targets: scripts/fuzz.sh runs each of them for a bounded
# time under AddressSanitizer+UBSan. If it prints a ctest-style summary line
# its counts are added; otherwise its exit status counts as one test.
run_fuzz() {
  [[ -x scripts/fuzz.sh ]] || return 0
  local log=$logs/fuzz.log status
  echo "=== fuzz"
  scripts/fuzz.sh 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if grep -qE '[0-9]+ tests? failed out of [0-9]+' "$log"; then
    count_ctest fuzz "$log" "$status"
  elif ((status == 0)); then
    passed=$((passed + 1))
  else
    note_failure "fuzz: exit status $status"
  fi
}

main() {
  if ! scripts/setup.sh; then
    echo "set-up failed" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
  mkdir -p "$logs"

  run_step format scripts/format.sh --check
  if build release; then run_ctest release release; fi
  if build asan; then run_ctest asan asan -LE '^tests$'; fi
  if build tsan; then run_ctest tsan tsan -L '^irc(_wire|_route|_protocol|_net|_handlers)?$'; fi
  if build_shared; then
    run_step shared-install bash tests/consumer/run.sh build/shared
    run_step debian-packages bash tests/consumer/debian.sh build/shared
  fi
  if [[ -f build/release/build.ninja ]]; then
    run_step docs cmake --build build/release --target docs
  fi
  run_fuzz

  if ((${#failures[@]})); then
    echo "Failures (logs in $logs):"
    printf '  %s\n' "${failures[@]}"
  fi
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# Sourcing the script (IRC_TEST_SH_NO_MAIN=1) gives the functions alone, for
# checking the summary arithmetic.
if [[ -z ${IRC_TEST_SH_NO_MAIN:-} ]]; then main; fi

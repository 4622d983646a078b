#!/usr/bin/env bash
# Sets up, builds and runs every test, each once in every build it needs:
#   format   every C++ file as scripts/format.sh leaves it
#   release  all tests once: the unit tests (wrenshell as a process included)
#            and those against real servers (label "tests": InspIRCd, ngIRCd,
#            ircd-hybrid, Atheme) that they start
#   asan     the unit tests (every label but "tests") under AddressSanitizer+UBSan
#   tsan     the concurrent parts (labels "irc", "irc_wire", "irc_route", "irc_protocol", "irc_net" and "irc_handlers") under ThreadSanitizer
#   shared   a shared build (build/shared): the consumer test against its
#            install, and its Debian packages unpacked and built against
#   docs     the API reference (target docs of build/release), warnings as errors
#   fuzz     scripts/fuzz.sh, when it exists
# It ends with what ran, by kind, e.g.
#   unit 561 passed, real servers 83 passed (3 skipped), asan 560 passed (1 failed), ...
# and then one line "N passed, N failed", the sums of the kinds (every test
# counted once per build that ran it; skipped tests in neither; exit status 1
# if anything failed).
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

# What ran, by kind ("unit", "asan", "checks", ...), in the order first seen.
kinds=()
declare -A kind_passed=() kind_failed=() kind_skipped=()

# tally KIND PASSED FAILED [SKIPPED]: adds to the counts of one kind.
tally() {
  local kind=$1
  [[ -v kind_passed[$kind] ]] || {
    kinds+=("$kind")
    kind_passed[$kind]=0 kind_failed[$kind]=0 kind_skipped[$kind]=0
  }
  kind_passed[$kind]=$((kind_passed[$kind] + $2))
  kind_failed[$kind]=$((kind_failed[$kind] + $3))
  kind_skipped[$kind]=$((kind_skipped[$kind] + ${4:-0}))
}

# The line of what ran: "unit 561 passed, real servers 80 passed (1 failed, 3 skipped), ...".
ran_summary() {
  local k line="" part
  for k in "${kinds[@]}"; do
    part="$k ${kind_passed[$k]}"
    [[ $k == fuzz ]] && part+=" targets"
    part+=" passed"
    local notes=()
    ((kind_failed[$k] == 0)) || notes+=("${kind_failed[$k]} failed")
    ((kind_skipped[$k] == 0)) || notes+=("${kind_skipped[$k]} skipped")
    if ((${#notes[@]} == 2)); then
      part+=" (${notes[0]}, ${notes[1]})"
    elif ((${#notes[@]} == 1)); then
      part+=" (${notes[0]})"
    fi
    line+=${line:+, }$part
  done
  echo "$line"
}

note_failure() {
  failed=$((failed + 1))
  failures+=("$1")
  tally "${2:-checks}" 0 1
}

# Adds the counts of ctest's summary line ("NN% tests passed, F tests failed
# out of T") in log file $2 of run $1, under kind $4 (default: $1). A run that
# printed no such line and failed (no tests found, a crash of ctest) counts as
# one failure.
count_ctest() {
  local name=$1 log=$2 status=$3 kind=${4:-$1} line f t s
  line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]}
    t=${BASH_REMATCH[2]}
    # ctest counts a skipped test as passed; here it is neither.
    s=$(listed_tests "did not run" "$log" | grep -c 'Skipped' || true)
    passed=$((passed + t - f - s))
    failed=$((failed + f))
    tally "$kind" $((t - f - s)) "$f" "$s"
    ((f == 0)) || failures+=("$name: $f of $t tests")
    if ((f == 0 && status != 0)); then note_failure "$name: ctest exited with status $status" "$kind"; fi
  elif ((status != 0)); then
    note_failure "$name: ctest exited with status $status and no summary" "$kind"
  fi
}

# The entries "NUMBER - NAME (STATE)" of one list at the end of a ctest log
# ("FAILED" or "did not run").
listed_tests() {
  awk -v head="The following tests $1:" '
    index($0, head) == 1 { on = 1; next }
    on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+/, ""); print; next }
    on { on = 0 }' "$2"
}

# Splits the counts of one ctest run of build/$2 (log $3) into kinds: the
# tests with label $4 go to kind $5, the others to kind $6. Each test ran once.
count_ctest_split() {
  local name=$1 flavour=$2 log=$3 status=$4 label=$5 kind=$6 rest=$7
  local line f t mine=() n s_mine=0 f_mine=0 s_all f_all e num
  line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if ! [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    count_ctest "$name" "$log" "$status" "$rest"
    return
  fi
  f=${BASH_REMATCH[1]}
  t=${BASH_REMATCH[2]}
  failed=$((failed + f))
  ((f == 0)) || failures+=("$name: $f of $t tests")
  # The numbers of the tests with the label, from ctest's listing of the same build.
  mapfile -t mine < <(ctest --test-dir "build/$flavour" -N -L "$label" 2>/dev/null |
    sed -nE 's/^ *Test +#([0-9]+):.*/\1/p')
  declare -A is_mine=()
  for num in "${mine[@]}"; do is_mine[$num]=1; done
  n=${#mine[@]}
  s_all=0 f_all=0
  while read -r e; do
    [[ $e =~ ^([0-9]+)\ - ]] || continue
    s_all=$((s_all + 1))
    [[ -v is_mine[${BASH_REMATCH[1]}] ]] && s_mine=$((s_mine + 1))
  done < <(listed_tests "did not run" "$log" | grep 'Skipped')
  while read -r e; do
    [[ $e =~ ^([0-9]+)\ - ]] || continue
    f_all=$((f_all + 1))
    [[ -v is_mine[${BASH_REMATCH[1]}] ]] && f_mine=$((f_mine + 1))
  done < <(listed_tests "FAILED" "$log")
  passed=$((passed + t - f - s_all))
  tally "$rest" $((t - n - (f - f_mine) - (s_all - s_mine))) $((f - f_mine)) $((s_all - s_mine))
  tally "$kind" $((n - f_mine - s_mine)) "$f_mine" "$s_mine"
  if ((f == 0 && status != 0)); then note_failure "$name: ctest exited with status $status" "$rest"; fi
}

build() {
  local flavour=$1
  echo "=== build $flavour"
  if ! scripts/build.sh "$flavour"; then
    note_failure "build $flavour" "$flavour build"
    return 1
  fi
}

# run_ctest NAME FLAVOUR [ctest options...]: one ctest run, counted as kind
# NAME; with SPLIT_LABEL, SPLIT_KIND and REST_KIND set, the tests with that
# label count as SPLIT_KIND and the others as REST_KIND.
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
  if [[ -n ${SPLIT_LABEL:-} ]]; then
    count_ctest_split "$name" "$flavour" "$log" "$status" "$SPLIT_LABEL" "$SPLIT_KIND" "$REST_KIND"
  else
    count_ctest "$name" "$log" "$status"
  fi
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
    tally checks 1 0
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
    tally fuzz 1 0
  else
    note_failure "fuzz: exit status $status" fuzz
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
  if build release; then SPLIT_LABEL='^tests$' SPLIT_KIND="real servers" REST_KIND=unit run_ctest release release; fi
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
  ran_summary
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# Sourcing the script (IRC_TEST_SH_NO_MAIN=1) gives the functions alone, for
# checking the summary arithmetic.
if [[ -z ${IRC_TEST_SH_NO_MAIN:-} ]]; then main; fi

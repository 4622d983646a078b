#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  RelWithDebInfo
#   asan     Debug with AddressSanitizer and UBSan
#   tsan     Debug with ThreadSanitizer
# Usage: scripts/build.sh FLAVOUR [TARGET...]   (no target builds everything)
# IRC_JOBS overrides the number of parallel jobs (default: nproc).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
flavour=${1:-release}
shift || true

case $flavour in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DIRC_SANITIZE=) ;;
  # Benchmarks mean nothing under the sanitizers; leaving them out keeps CI short.
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DIRC_SANITIZE=address,undefined -DIRC_BUILD_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DIRC_SANITIZE=thread -DIRC_BUILD_BENCH=OFF) ;;
  *)
    echo "usage: $0 release|asan|tsan [TARGET...]" >&2
    exit 2
    ;;
esac

dir=$root/build/$flavour
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${IRC_JOBS:-$(nproc)}" "${targets[@]}"

#!/usr/bin/env bash
# Makes the Debian packages of a shared build (cpack -G DEB), checks their
# dependencies, unpacks them into a scratch root with dpkg -x and checks that
# tree with run.sh: a program and the examples build and run against it.
#   debian.sh BUILD_DIR      (configured with -DBUILD_SHARED_LIBS=ON)
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "debian: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
debs=("$work"/out/*.deb)
((${#debs[@]} == 3)) || fail "expected 3 packages, got: ${debs[*]##*/}"

depends() { dpkg-deb -f "$work/out/$1"_*.deb Depends; }
has() { grep -qE "(^|, )$2( |,|$)" <<<"$(depends "$1")" || fail "$1 does not depend on $2: $(depends "$1")"; }
runtime=$(basename "$(ls "$work"/out/libirc[0-9]*_*.deb)" | cut -d_ -f1)
for d in libssl3 libfmt9 libutf8proc2 libstdc\\+\\+6; do has "$runtime" "$d"; done
for d in "$runtime" libfmt-dev libssl-dev libutf8proc-dev; do has libirc-dev "$d"; done
has wrenshell "$runtime"
dpkg-deb -c "$work/out/$runtime"_*.deb | grep -q 'libirc\.so\.[0-9]' || fail "$runtime has no libirc.so.N"
! dpkg-deb -c "$work/out/$runtime"_*.deb | grep -qE '\.(a|hpp)$' || fail "$runtime holds development files"
for deb in "${debs[@]}"; do
  echo "${deb##*/}: $(dpkg-deb -f "$deb" Depends)"
  dpkg -x "$deb" "$work/root"
done

bash "$src/run.sh" --prefix "$work/root/usr"
echo "Debian packages built, unpacked and consumed"

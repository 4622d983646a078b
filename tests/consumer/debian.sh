#!/usr/bin/env bash
# Makes the Debian packages of a shared build (cpack -G DEB), checks their
# dependencies (libirc-dev needs exactly the Asio the library was built with)
# and that apt could install them here, that the archive carries no debug
# information, unpacks them into a scratch root with dpkg -x and checks that
# tree with run.sh: a program, the examples and a program embedding a client
# in its own io_context build and run against it. With IRC_DEB_INSTALL=1 (as
# root, on a machine of its own: a CI runner) the packages are also installed
# with apt-get, the installed system is checked the same way, and they are
# purged again; a machine that has any of them installed already is left as
# it is.
#   debian.sh BUILD_DIR      (configured with -DBUILD_SHARED_LIBS=ON)
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
installed=()
cleanup() {
  if ((${#installed[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y "${installed[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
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
for d in "$runtime" libasio-dev libfmt-dev libssl-dev libutf8proc-dev; do has libirc-dev "$d"; done
asio=$(sed -n 's/^#define IRC_ASIO_VERSION_STRING "\(.*\)"/\1/p' "$build/include/irc/version.hpp")
grep -qF "libasio-dev (>= 1:$asio)" <<<"$(depends libirc-dev)" || fail "libirc-dev does not need Asio $asio: $(depends libirc-dev)"
# Their dependencies are there or to be had: apt would install them.
if command -v apt-get >/dev/null; then
  apt-get install --simulate --no-download "${debs[@]}" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get could not install the packages"
  }
fi
has wrenshell "$runtime"
dpkg-deb -c "$work/out/$runtime"_*.deb | grep -q 'libirc\.so\.[0-9]' || fail "$runtime has no libirc.so.N"
! dpkg-deb -c "$work/out/$runtime"_*.deb | grep -qE '\.(a|hpp)$' || fail "$runtime holds development files"
for deb in "${debs[@]}"; do
  echo "${deb##*/} ($(stat -c %s "$deb") bytes): $(dpkg-deb -f "$deb" Depends)"
  dpkg -x "$deb" "$work/root"
done
archive=$(find "$work/root" -name libirc.a)
[[ -n $archive ]] || fail "libirc-dev holds no libirc.a"
! readelf -S "$archive" | grep -q '\.debug_' || fail "$archive carries debug information"
echo "${archive#"$work/root"}: $(stat -c %s "$archive") bytes, no debug information"

bash "$src/run.sh" --prefix "$work/root/usr"
echo "Debian packages built, unpacked and consumed"

if [[ ${IRC_DEB_INSTALL:-} == 1 ]]; then
  names=("$runtime" libirc-dev wrenshell)
  for n in "${names[@]}"; do
    if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q 'ok installed'; then
      fail "$n is installed already; not replacing it"
    fi
  done
  installed=("${names[@]}")
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${debs[@]}" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "apt-get install failed"
  }
  bash "$src/run.sh" --prefix /usr
  echo "Debian packages installed with apt-get and consumed"
fi

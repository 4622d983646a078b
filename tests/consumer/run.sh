#!/usr/bin/env bash
# Checks an installed library the way a program outside the tree uses it:
#   run.sh BUILD_DIR        installs BUILD_DIR into a scratch prefix first
#   run.sh --prefix PREFIX  an installed tree, e.g. unpacked Debian packages
# The tree holds the public headers only (and, when shared, a libirc.so.N with
# its SONAME exporting irc:: symbols and no asio:: or fmt:: ones); a program
# builds against it through find_package(irc 0.x), with strict warnings, and
# through pkg-config; so do the examples; find_package refuses another minor.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$src/../../examples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "consumer: $*" >&2
  exit 1
}
# Runs a command quietly; its output is shown when it fails.
quiet() {
  "$@" >"$work/out.log" 2>&1 || {
    cat "$work/out.log" >&2
    fail "failed: $*"
  }
}

if [[ ${1:-} == --prefix ]]; then
  prefix=$(cd "$2" && pwd)
else
  prefix=$work/prefix
  quiet cmake --install "$1" --prefix "$prefix"
fi

test -x "$prefix/bin/wrenshell" || fail "no bin/wrenshell"
test -f "$prefix/share/man/man1/wrenshell.1" || fail "no manual page"
for h in client.hpp version.hpp json/writer.hpp; do
  test -f "$prefix/include/irc/$h" || fail "no include/irc/$h"
done
internal=$(cd "$prefix/include/irc" && find . -path ./detail -o -path ./testing -o -name '*_test*' -o -name '*.cpp')
[[ -z $internal ]] || fail "internal files installed: $internal"

libdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/irc.pc "$prefix"/lib/*/pkgconfig/irc.pc 2>/dev/null | head -n 1)")
libdir=${libdir%/pkgconfig}
so=$(ls "$libdir"/libirc.so.* 2>/dev/null | head -n 1 || true)
if [[ -n $so ]]; then
  soname=$(readelf -d "$so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
  [[ $soname =~ ^libirc\.so\.[0-9]+$ && -e $libdir/$soname ]] || fail "SONAME '$soname' of $so"
  symbols=$(nm -D --defined-only -C "$so")
  grep -q ' irc::Version()' <<<"$symbols" || fail "irc::Version not exported"
  ! grep -qE ' (asio|fmt)::' <<<"$symbols" || fail "asio:: or fmt:: symbols exported: $(grep -E ' (asio|fmt)::' <<<"$symbols" | head -n 3)"
  echo "shared library $soname exports $(wc -l <<<"$symbols") symbols, none of asio or fmt"
  export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

set +e
"$prefix/bin/wrenshell" -h >/dev/null 2>&1
status=$?
set -e
((status == 2)) || fail "wrenshell -h exited with $status"

version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/irc.pc")
minor=${version%.*}
quiet cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DIRC_WANTED_VERSION="$minor"
quiet cmake --build "$work/cmake"
"$work/cmake/consumer"

other=${version%%.*}.$((${minor#*.} + 1))
if cmake -S "$src" -B "$work/other" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DIRC_WANTED_VERSION="$other" >/dev/null 2>&1; then
  fail "find_package(irc $other) accepted version $version"
fi

quiet cmake -S "$examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/examples"
for e in echobot embedder logger multi_client; do
  set +e
  "$work/examples/$e" >/dev/null 2>&1
  status=$?
  set -e
  ((status == 2)) || fail "example $e without arguments exited with $status"
done

flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs irc)
# shellcheck disable=SC2086
quiet c++ -std=c++20 -Wall -Wextra -Wshadow -Wconversion -Werror "$src/main.cpp" -o "$work/consumer-pc" $flags
"$work/consumer-pc"
echo "installed library $version in $prefix consumed through CMake, pkg-config and the examples"

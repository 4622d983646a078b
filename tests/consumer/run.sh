#!/usr/bin/env bash
# Installs the built project into a scratch prefix and builds a small program
# against it twice: through find_package(irc) and through pkg-config.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/wrenshell"
test -f "$work/prefix/include/irc/client.hpp"
test -f "$work/prefix/share/man/man1/wrenshell.1"

cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs irc)
# shellcheck disable=SC2086
c++ -std=c++20 "$src/main.cpp" -o "$work/consumer-pc" $flags
"$work/consumer-pc"
echo "installed library consumed through CMake and pkg-config"

#!/usr/bin/env bash
# Checks an installed library the way a program outside the tree uses it:
#   run.sh BUILD_DIR        installs BUILD_DIR into a scratch prefix first
#   run.sh --prefix PREFIX  an installed tree, e.g. unpacked Debian packages
# The tree holds the public headers only (and, when shared, a libirc.so.N with
# its SONAME exporting irc:: and asio:: symbols and no fmt:: ones, and a
# wrenshell that finds it by its RUNPATH); a program builds against it through
# find_package(irc 0.x), with strict warnings, and through pkg-config; so do
# the examples; find_package refuses another minor. A program that runs a
# client on its own io_context (embed.cpp) connects to a throw-away ngIRCd,
# joins, quits and exits 0, also built with AddressSanitizer and UBSan.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$src/../../examples" && pwd)
testdata=$(cd "$src/../../testdata" && pwd)
work=$(mktemp -d)
server_pid=
stop_server() {
  [[ -z $server_pid ]] && return
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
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
  # Asio's statics are shared with the program (cmake/irc.map); fmt stays inside.
  grep -q 'asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::top_' <<<"$symbols" ||
    fail "Asio's thread call stack not exported"
  ! grep -qE ' fmt::' <<<"$symbols" || fail "fmt:: symbols exported: $(grep -E ' fmt::' <<<"$symbols" | head -n 3)"
  echo "shared library $soname exports $(wc -l <<<"$symbols") symbols, Asio's among them, none of fmt"
  runpath=$(readelf -d "$prefix/bin/wrenshell" | sed -n 's/.*(RUNPATH).*\[\(.*\)\].*/\1/p')
  [[ $runpath == '$ORIGIN/'* ]] || fail "wrenshell's RUNPATH is '$runpath', not relative to \$ORIGIN"
fi

# wrenshell runs as installed: with a shared library it finds it by its RUNPATH.
set +e
"$prefix/bin/wrenshell" -h >/dev/null 2>&1
status=$?
set -e
((status == 2)) || fail "wrenshell -h exited with $status"

version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/irc.pc")
shown=$("$prefix/bin/wrenshell" -version) || fail "wrenshell -version failed"
[[ $shown == "wrenshell $version" ]] || fail "wrenshell -version printed '$shown', not 'wrenshell $version'"
# The programs built below find it through the loader's path.
if [[ -n $so ]]; then export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}; fi
minor=${version%.*}
quiet cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DIRC_WANTED_VERSION="$minor"
quiet cmake --build "$work/cmake"
"$work/cmake/consumer"

# A throw-away ngIRCd on a free port for the embedding program.
start_server() {
  local dir=$work/ngircd port attempt
  mkdir -p "$dir"
  : >"$dir/motd.txt"
  for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    sed -e "s|@SERVER_NAME@|irc.consumer.test|; s|@NETWORK@|ConsumerNet|; s|@PORT@|$port|" \
      -e "s|@DIR@|$dir|g; s|@PING_FREQ@|120|; s|@TLS@||; s|@OPER_NAME@|oper|; s|@OPER_PASSWORD@|secret|" \
      "$testdata/servers/ngircd.conf" >"$dir/ngircd.conf"
    /usr/sbin/ngircd --config "$dir/ngircd.conf" --nodaemon >"$dir/log" 2>&1 </dev/null &
    server_pid=$!
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        server_address=127.0.0.1:$port
        return 0
      fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_server
  done
  cat "$dir/log" >&2
  fail "ngIRCd did not start"
}
command -v /usr/sbin/ngircd >/dev/null || fail "no /usr/sbin/ngircd (scripts/setup.sh installs it)"
start_server
"$work/cmake/embed" "$server_address" '#embed'
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
quiet cmake -S "$src" -B "$work/asan" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DIRC_WANTED_VERSION="$minor" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
quiet cmake --build "$work/asan" --target embed
"$work/asan/embed" "$server_address" '#embed-asan'
stop_server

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
# pkg-config passes on the Asio settings the library was built with.
# shellcheck disable=SC2086
quiet c++ -std=c++20 -Wall -Wextra -Wshadow -Wconversion -Werror "$src/embed.cpp" -o "$work/embed-pc" $flags
echo "installed library $version in $prefix consumed through CMake, pkg-config and the examples"

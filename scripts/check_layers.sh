#!/usr/bin/env bash
# Checks the layer rules of docs/architecture.md on every #include of the
# library's sources, and prints one line per include that breaks them:
#   base      the public headers of irc/ and the leaves irc/json, irc/ircutil,
#             irc/isupport, irc/list: include only base
#   wire      base
#   route     base, wire
#   protocol  base, wire, route
#   net       base, wire
#   glue      the root's internal headers and the root's sources: anything
# and no Asio, thread or lock under irc/wire, irc/route and irc/protocol.
# Lines listed in scripts/layers.allow (the back references still to be taken
# out) are reported as known and do not fail the check.
# Usage: scripts/check_layers.sh [--count]  (--count: only the totals)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The root's headers that are not API (not installed): the glue's own.
glue_headers=" irc/core.hpp irc/engine_access.hpp irc/event_queue.hpp irc/sts_store.hpp "

layer_of() {
  local f=$1
  case $f in
    irc/wire/*) echo wire ;;
    irc/route/*) echo route ;;
    irc/protocol/*) echo protocol ;;
    irc/net/*) echo net ;;
    irc/json/* | irc/ircutil/* | irc/isupport/* | irc/list/*) echo base ;;
    irc/handlers/* | irc/testing/*) echo user ;;
    irc/*/*) echo other ;;
    irc/*.hpp) if [[ $glue_headers == *" $f "* ]]; then echo glue; else echo base; fi ;;
    irc/*) echo glue ;;
    *) echo other ;;
  esac
}

allowed() { # LAYER INCLUDED-LAYER
  case $1:$2 in
    base:base | wire:base | wire:wire | route:base | route:wire | route:route) return 0 ;;
    protocol:base | protocol:wire | protocol:route | protocol:protocol) return 0 ;;
    net:base | net:wire | net:net | glue:* | user:base | user:user | other:*) return 0 ;;
  esac
  return 1
}

allow_file=scripts/layers.allow
known=0
broken=0
seen=()
report() {
  if grep -v "^#" "$allow_file" 2>/dev/null | grep -qxF "$1"; then
    known=$((known + 1))
    seen+=("$1")
    [[ ${count_only:-} ]] || echo "known: $1"
  else
    broken=$((broken + 1))
    echo "BROKEN: $1"
  fi
}

count_only=
[[ ${1:-} == --count ]] && count_only=1
while IFS= read -r f; do
  from=$(layer_of "$f")
  while IFS= read -r inc; do
    [[ $inc == irc/version.hpp ]] && continue
    to=$(layer_of "$inc")
    allowed "$from" "$to" || report "$f -> $inc"
  done < <(sed -n 's/^#include "\(irc\/[^"]*\)".*/\1/p' "$f")
  case $from in
    wire | route | protocol)
      while IFS= read -r sys; do report "$f -> <$sys>"; done < <(
        sed -n 's/^#include <\(asio[^>]*\|thread\|mutex\|shared_mutex\|condition_variable\|future\|stop_token\)>.*/\1/p' "$f")
      ;;
  esac
done < <(
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files 'irc/*.cpp' 'irc/*.hpp'
  else
    find irc -name '*.[ch]pp' | sort
  fi | sort -u | grep -v '_test\.cpp$' | grep -v '^irc/testing/')
# A listed line that no longer occurs is taken off the list.
stale=0
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  found=
  for s in "${seen[@]}"; do [[ $s == "$line" ]] && found=1 && break; done
  if [[ -z $found ]]; then
    stale=$((stale + 1))
    echo "STALE (remove from $allow_file): $line"
  fi
done <"$allow_file"
echo "$broken broken, $known known, $stale stale ($allow_file)"
((broken == 0 && stale == 0))

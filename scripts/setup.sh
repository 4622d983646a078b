#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, and nothing when all
# of it is there already. Run as root, or as a user who may use sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libssl-dev openssl libfmt-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  inspircd libyaml-cpp-dev clang libclang-rt-14-dev python3 procps
  doxygen
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}); run this as root or install sudo" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update
# Installing inspircd may start Debian's own service on 127.0.0.1:6667; it is
# left alone: the tests pick free ports, and scripts/try.sh uses it if it is there.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"

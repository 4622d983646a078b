#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, and nothing when all
# of it is there already. Run as root, or as a user who may use sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libssl-dev openssl libfmt-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  inspircd atheme-services ngircd libltdl7 libyaml-cpp-dev clang libclang-rt-14-dev python3 procps
  doxygen clang-format znc
  microsocks tinyproxy
)

# ircd-hybrid's package conflicts with ngircd's, so it is unpacked here
# instead of installed (the tests find it here too, see irc/testing/hybrid.cpp),
# and its module directory is linked where the server looks for it.
hybrid_package=ircd-hybrid
hybrid_root=/var/cache/irc-test-servers/ircd-hybrid
hybrid_modules=/usr/lib/ircd-hybrid

as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: '$*' needs root; run this as root or install sudo" >&2
    return 1
  fi
}

hybrid_ready() {
  [[ -x $hybrid_root/usr/sbin/ircd-hybrid && -d $hybrid_modules/modules/autoload ]]
}

# Debian's services for the servers would take port 6667 and are not what the
# tests run (they start their own on free ports). InspIRCd's is left alone:
# scripts/try.sh uses it if it is there. ngIRCd's is stopped and disabled so
# that it neither holds the port nor comes back at the next boot.
quiet_ngircd_service() {
  as_root env DEBIAN_FRONTEND=noninteractive sh -c '
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
      systemctl disable --now ngircd
    else
      service ngircd stop
      update-rc.d ngircd disable
    fi' >/dev/null 2>&1 || true
}

# tinyproxy's service would hold port 8888; the tests start their own proxies
# on free ports with configs of their own.
quiet_tinyproxy_service() {
  as_root env DEBIAN_FRONTEND=noninteractive sh -c '
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
      systemctl disable --now tinyproxy
    else
      service tinyproxy stop
      update-rc.d tinyproxy disable
    fi' >/dev/null 2>&1 || true
}

install_hybrid() {
  local tmp deb
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/setup-hybrid.XXXXXX")
  # apt-get download writes into the working directory, as the user _apt
  # when it may: make it writable for that user.
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download "$hybrid_package" >/dev/null 2>&1) ||
    (as_root apt-get update >/dev/null && cd "$tmp" && apt-get download "$hybrid_package" >/dev/null)
  deb=$(ls "$tmp"/*.deb)
  as_root rm -rf "$hybrid_root.new"
  as_root mkdir -p "$hybrid_root.new"
  as_root dpkg -x "$deb" "$hybrid_root.new"
  dpkg-deb -f "$deb" Version | as_root tee "$hybrid_root.new/VERSION" >/dev/null
  as_root rm -rf "$hybrid_root"
  as_root mv "$hybrid_root.new" "$hybrid_root"
  as_root chmod -R a+rX "$(dirname "$hybrid_root")"
  rm -rf "$tmp"
  # A real installation of the package keeps its own directory.
  if [[ -L $hybrid_modules || ! -e $hybrid_modules ]]; then
    as_root ln -sfn "$hybrid_root/usr/lib/ircd-hybrid" "$hybrid_modules"
  fi
  echo "setup: unpacked $hybrid_package $(cat "$hybrid_root/VERSION") into $hybrid_root"
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages are installed"
else
  echo "setup: installing ${missing[*]}"
  as_root apt-get update
  # Installing inspircd may start Debian's own service on 127.0.0.1:6667; it is
  # left alone: the tests pick free ports, and scripts/try.sh uses it if it is there.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  if [[ " ${missing[*]} " == *" ngircd "* ]]; then quiet_ngircd_service; fi
  if [[ " ${missing[*]} " == *" tinyproxy "* ]]; then quiet_tinyproxy_service; fi
fi

if hybrid_ready; then
  echo "setup: $hybrid_package is unpacked in $hybrid_root"
else
  install_hybrid
fi

#!/usr/bin/env bash
# Installs what the 64-bit Arm build and its tests need on an x86-64 Debian
# host: the cross compiler, the arm64 builds of the project's libraries
# (multiarch) and qemu's user-mode emulator. Idempotent: when everything is
# present already it only checks and returns.
#
#   scripts/setup_arm.sh           install what is missing
#   scripts/setup_arm.sh --list    print the packages it would install
#
# Adding arm64 -dev packages makes apt upgrade the matching amd64 libraries
# (libc6, libssl3, zlib1g, ...) to the same version: multiarch copies of one
# library must match. On a host whose package lists are old that is a real
# upgrade; it comes with this script, not with run.sh.
set -euo pipefail

host_tools=(
  g++-aarch64-linux-gnu
  qemu-user-static
)
# The arm64 twins of the libraries scripts/setup.sh installs, and GoogleTest.
# Header-only packages (nlohmann-json3-dev, libkainjow-mustache-dev) are
# architecture-independent: the native install serves both.
arm64_libraries=(
  libboost1.81-dev libboost-url1.81-dev libboost-regex1.81-dev
  libcurl4-openssl-dev libssl-dev libyaml-dev liblua5.4-dev
  libqrcodegencpp-dev libpng-dev libdocopt-dev
  libgtest-dev
)

list_only=0
for argument in "$@"; do
  case $argument in
    --list) list_only=1 ;;
    *) echo "usage: scripts/setup_arm.sh [--list]" >&2; exit 2 ;;
  esac
done

packages=("${host_tools[@]}")
for p in "${arm64_libraries[@]}"; do packages+=("$p:arm64"); done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((list_only)); then
  echo "setup_arm: packages wanted: ${packages[*]}"
  echo "setup_arm: packages missing: ${missing[*]:-none}"
  exit 0
fi

if ((${#missing[@]})); then
  echo "setup_arm: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  # Installing an arm64 library pulls the amd64 copy to the same version.
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

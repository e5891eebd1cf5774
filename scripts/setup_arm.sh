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

# shellcheck source=scripts/install_missing.sh
source "$(dirname "${BASH_SOURCE[0]}")/install_missing.sh"
# Installing an arm64 library pulls the amd64 copy to the same version.
install_missing setup_arm "$list_only" arm64 "${packages[@]}"

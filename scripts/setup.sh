#!/usr/bin/env bash
# Installs every Debian package the build, the daemon and the tests need.
# Idempotent: when everything is present already it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-regex1.81-dev
  libcurl4-openssl-dev libssl-dev libyaml-dev liblua5.4-dev
  libqrcodegencpp-dev libpng-dev libdocopt-dev libkainjow-mustache-dev
  nlohmann-json3-dev libgtest-dev
  # test tools
  clang-16 libclang-rt-16-dev zbar-tools chromium chromium-driver wrk nginx-light
  iproute2 openssl curl python3 python3-selenium procps util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

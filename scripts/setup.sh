#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: when everything
# is present already it only checks and returns.
#
#   scripts/setup.sh            what building and running the daemon need (run.sh)
#   scripts/setup.sh --tests    that, and what the tests add (test.sh)
#   ... --list                  prints the packages it would install, installs nothing
set -euo pipefail

build_and_run=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-regex1.81-dev
  libcurl4-openssl-dev libssl-dev libyaml-dev liblua5.4-dev
  libqrcodegencpp-dev libpng-dev libdocopt-dev libkainjow-mustache-dev
  nlohmann-json3-dev
  # the system's trusted authorities, which verify the support server
  ca-certificates
)
tests=(
  # unit tests; fuzz build
  libgtest-dev clang-16 libclang-rt-16-dev
  # black-box and browser tests: the fake support server (python3, openssl),
  # QR decoding, network namespaces, limits, a real browser
  python3 openssl zbar-tools iproute2 util-linux procps curl
  chromium chromium-driver python3-selenium
  # benchmarks (python3-yaml: the YAML loader the configuration benchmark compares with)
  wrk nginx-light python3-yaml
)

with_tests=0
list_only=0
for argument in "$@"; do
  case $argument in
    --tests) with_tests=1 ;;
    --list) list_only=1 ;;
    *) echo "usage: scripts/setup.sh [--tests] [--list]" >&2; exit 2 ;;
  esac
done

packages=("${build_and_run[@]}")
if ((with_tests)); then packages+=("${tests[@]}"); fi

# shellcheck source=scripts/install_missing.sh
source "$(dirname "${BASH_SOURCE[0]}")/install_missing.sh"
install_missing setup "$list_only" "" "${packages[@]}"

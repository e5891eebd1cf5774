#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and black-box tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (g++), then short runs of the
# libFuzzer targets (clang).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh --tests
jobs=$(nproc)
# Lets ccache share results between clones of the project.
export CCACHE_BASEDIR="$PWD"

cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
cmake --build build/debug -j"$jobs"
(cd build/debug && ctest -j"$jobs" --output-on-failure --timeout 600)

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_FUZZ=ON -DKIV_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"
if [ -n "$(cd build/fuzz && ctest -N | grep -E '^ +Test +#')" ]; then
  (cd build/fuzz && ctest -j"$jobs" --output-on-failure)
fi

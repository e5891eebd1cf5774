#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and black-box tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (g++), short runs of the
# libFuzzer targets (clang), then the same tests cross-built for 64-bit Arm and
# run under qemu's user-mode emulator. The build settings are the presets of
# CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh --tests
bash scripts/setup_arm.sh
jobs=$(nproc)
# Lets ccache share results between clones of the project.
export CCACHE_BASEDIR="$PWD"

cmake --preset debug >/dev/null
cmake --build --preset debug -j"$jobs"
(cd build/debug && ctest -j"$jobs" --output-on-failure --timeout 600)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
if [ -n "$(cd build/fuzz && ctest -N | grep -E '^ +Test +#')" ]; then
  (cd build/fuzz && ctest -j"$jobs" --output-on-failure)
fi

# 64-bit Arm: the release build with its tests (no sanitizers: under qemu,
# LeakSanitizer cannot run and an AddressSanitizer program hangs in fork()).
# Arm programs that the tests start themselves (the daemon, children of the
# code under test) need binfmt_misc: the tests run in a private namespace that
# registers qemu there, invisible to the rest of the host.
cmake --preset aarch64-test >/dev/null
cmake --build --preset aarch64-test -j"$jobs"
(cd build/aarch64-test && ../../scripts/with_arm_emulation.py ctest -j"$jobs" --output-on-failure --timeout 600)

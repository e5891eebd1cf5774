#!/bin/bash
# The daemon under install load (a benchmark, not a test): builds it Release
# in its own build folder, then prints its memory over a 256 MiB install
# download and the latency of GET /login while an install script runs.
#
#   bench/daemon_bench.sh            (BUILD_DIR overrides the build folder)
#
# Goals: under 2 MB of RSS growth; p99 under 50 ms. Only 127.0.0.1 is used.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench-daemon}

helper=
stop() {
  # The helper stops the daemon and the support server itself; this covers
  # an interrupt that reaches the script first.
  if [[ -n $helper ]] && kill -0 "$helper" 2>/dev/null; then
    kill -TERM "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

echo "building the daemon (Release) in $BUILD_DIR ..."
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target main >/dev/null

/usr/bin/python3 "$ROOT/bench/daemon_bench.py" "$BUILD_DIR/bin/main" &
helper=$!
wait "$helper"

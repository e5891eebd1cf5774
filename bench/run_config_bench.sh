#!/usr/bin/env bash
# Configuration loading benchmark: loadYAML against python3-yaml's C loader on
# the same generated files (bench/config_load_bench.cpp). It prints figures
# and fails nothing.
#
#   bash bench/run_config_bench.sh [--rounds N]
#
# Environment: BENCH_BUILD_DIR (default build/bench-config).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:-$repo/build/bench-config}

cd "$repo"
echo "== building config_load_bench (Release, -O2) in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF "-DKIV_PARTS=utils_base;utils_config" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKIV_SANITIZE=OFF >"$build_dir.configure.log" 2>&1 ||
  { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" --target config_load_bench
"$build_dir/bench/config_load_bench" --python /usr/bin/python3 "$@"

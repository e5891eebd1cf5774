#!/usr/bin/env bash
# Sets up, builds (Release) and starts the daemon.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
if [ -x build/release/bin/main ]; then
  exec build/release/bin/main "$@"
fi
echo "run.sh: the daemon program is not built yet"

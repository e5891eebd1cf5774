#!/usr/bin/env bash
# Sets up, builds (Release) and starts the daemon.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
if [ -x build/release/bin/main ]; then
  exec build/release/bin/main "$@"
fi
echo "run.sh: the daemon program is not built yet"

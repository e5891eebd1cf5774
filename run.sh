#!/usr/bin/env bash
# Sets up, builds (Release) and starts the daemon.
#
# The daemon reads its settings file kiv_daemon.yaml from its program folder,
# build/release/bin. One put beside this script is linked there at each start,
# so it is the one read; when the program folder holds a different one too,
# nothing starts until one of the two is removed.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"

bin=build/release/bin
settings=kiv_daemon.yaml
if [ -e "$settings" ]; then
  if [ -e "$bin/$settings" ] && ! [ "$bin/$settings" -ef "$settings" ]; then
    echo "run.sh: two settings files, $PWD/$settings and $PWD/$bin/$settings: remove one" >&2
    exit 1
  fi
  ln -sfn "$PWD/$settings" "$bin/$settings"
elif [ -L "$bin/$settings" ] && ! [ -e "$bin/$settings" ]; then
  # The file beside this script is gone: so is its link.
  rm "$bin/$settings"
fi

if [ -x "$bin/main" ]; then
  exec "$bin/main" "$@"
fi
echo "run.sh: the daemon program is not built yet"

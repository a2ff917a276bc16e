#!/usr/bin/env bash
# Installs what is missing, builds the application in Release and starts it.
# Only the zentrel command, the application binary it starts and what that
# loads at run time (the Argon2 plugin, the embedded resources) are built;
# scripts/test.sh builds everything else. It starts what users start: the
# zentrel command.
# Arguments go to the application: a database path opens its unlock screen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
# A configured build folder re-runs CMake by itself when a CMakeLists changes.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target zentrel kessra_plugin
if [ ! -x "$BUILD_DIR/bin/zentrel" ]; then
  echo "run.sh: the build did not produce $BUILD_DIR/bin/zentrel" >&2
  exit 1
fi
exec "$BUILD_DIR/bin/zentrel" "$@"

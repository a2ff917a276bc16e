#!/usr/bin/env bash
# Installs what is missing, configures, builds Release and starts Zentrel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
if [ -x "$BUILD_DIR/bin/zentrel" ]; then
  exec "$BUILD_DIR/bin/zentrel" "$@"
fi
echo "Built. The application window is not part of this build yet."

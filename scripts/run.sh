#!/usr/bin/env bash
# Installs what is missing, builds the application in Release and starts it.
# Only the zentrel command, the application binary it starts and what that
# loads at run time (the Argon2 plugin, the embedded resources) are built;
# scripts/test.sh builds everything else, in the same build folder, so that
# running one after the other builds nothing twice. It starts what users
# start: the zentrel command.
# Arguments go to the application: a database path opens its unlock screen.
#
# ZENTREL_START_CHECK=1 scripts/run.sh checks the start instead (.ci/run does
# so): the same build, then the command, offscreen with settings of its own,
# ends once its window has painted its first page. It fails when the command
# is missing, not up to date with the sources, or does not get there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
# Built by their paths: the command, the application binary, the plugin.
outputs=(bin/zentrel lib/zentrel/zentrel bin/libkessra_plugin.so)
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "${outputs[@]}"
for output in "${outputs[@]}"; do
  if [ ! -e "$BUILD_DIR/$output" ]; then
    echo "run.sh: the build did not produce $BUILD_DIR/$output" >&2
    exit 1
  fi
done
# Nothing the build knows of is newer than what it made: a second build has
# nothing left to do, so the program started below is the one the sources make.
pending=$(cmake --build "$BUILD_DIR" --target "${outputs[@]}")
if ! grep -q "no work to do" <<<"$pending"; then
  echo "run.sh: $BUILD_DIR/bin/zentrel is not up to date with the sources:" >&2
  echo "$pending" >&2
  exit 1
fi
command=$(realpath "$BUILD_DIR/bin/zentrel")
if [ "${ZENTREL_START_CHECK:-0}" != 1 ]; then
  exec "$command" "$@"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
status=0
shown=$(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen \
  ZENTREL_EXIT_AFTER_FIRST_PAGE=1 timeout 120 "$command" "$@") || status=$?
echo "$shown"
application=$(realpath "$BUILD_DIR/lib/zentrel/zentrel")
if [ "$status" != 0 ] || ! grep -q "^first page shown: /" <<<"$shown" ||
  ! grep -qxF "running: $application" <<<"$shown"; then
  echo "run.sh: $command did not show its first page (exit status $status)" >&2
  exit 1
fi
echo "run.sh: $command started $application and showed its first page."

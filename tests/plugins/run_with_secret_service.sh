#!/usr/bin/env bash
# Runs the Secret Service tests of a test binary against a private session bus
# with an unlocked gnome-keyring (HOME and XDG_RUNTIME_DIR in a fresh
# temporary directory), or with --no-bus in an environment without any
# session bus. Usage: run_with_secret_service.sh [--no-bus] BINARY GTEST_FILTER
set -euo pipefail

mode=keyring
if [[ "${1:-}" == "--no-bus" ]]; then
  mode=no-bus
  shift
fi
if [[ $# -ne 2 ]]; then
  echo "usage: $0 [--no-bus] BINARY GTEST_FILTER" >&2
  exit 2
fi
binary="$1"
filter="$2"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zentrel-secret-service-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/home" "$tmp/run"

status=0
if [[ $mode == no-bus ]]; then
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" ZENTREL_SECRET_SERVICE_TEST=no-bus \
    "$binary" --gtest_filter="$filter" || status=$?
else
  for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is missing: install dbus and gnome-keyring (scripts/install-deps.sh)" >&2
      exit 1
    fi
  done
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" ZENTREL_SECRET_SERVICE_TEST=keyring \
    dbus-run-session -- bash -c '
      echo zentrel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      "$0" --gtest_filter="$1"' "$binary" "$filter" || status=$?
fi
exit "$status"

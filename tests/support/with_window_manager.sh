#!/usr/bin/env bash
# Runs a command on the X display of $DISPLAY with a window manager (openbox)
# managing its windows, as on a desktop: the window manager is up (it has
# announced itself on the root window) before the command starts, and ends
# with it. Fails when there is no window manager to start.
set -euo pipefail
for tool in openbox xprop; do
  if ! command -v "$tool" >/dev/null; then
    echo "with_window_manager.sh: $tool is not installed" >&2
    exit 1
  fi
done
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true' EXIT
# On a busy machine (tests run side by side on two cores) the window manager
# can take many seconds to come up: the wait is a bound on a hang, and it
# ends early should openbox have ended.
up=0
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    up=1
    break
  fi
  if ! kill -0 "$wm" 2>/dev/null; then
    break
  fi
  sleep 0.05
done
if [ "$up" != 1 ]; then
  echo "with_window_manager.sh: openbox did not come up" >&2
  exit 1
fi
"$@"

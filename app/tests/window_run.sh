#!/usr/bin/env bash
# Runs tests of window_webdriver.py under their own X server (Xvfb) and session bus. Skips (77)
# when no X server can be made or the driver or the built web client is missing. Xvfb picks a
# free display itself (-displayfd), so tests running side by side never race for one.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
program="$1"
stub="$2"
shift 2
skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in Xvfb dbus-run-session WebKitWebDriver python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -f "$here/../../web/dist/index.html" ] || skip "the web client is not built (make web)"

fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$fifo"' EXIT
display=""
read -r -t 10 display <"$fifo" || true
[ -n "$display" ] || skip "no X server could be started"
export DISPLAY=":$display"
dbus-run-session -- python3 -W ignore "$here/${QUENDRA_WEBDRIVER_SCRIPT:-window_webdriver.py}" "$program" "$stub" "$@"

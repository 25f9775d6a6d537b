#!/usr/bin/env bash
# Runs one test of window_webdriver.py under its own X server and session bus. Skips (77) when
# no X server can be made or the driver or the built web client is missing.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
program="$1"
watcher="$2"
shift 2
skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in xvfb-run dbus-run-session WebKitWebDriver python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -f "$here/../../web/dist/index.html" ] || skip "the web client is not built (make web)"
xvfb-run -a -s "-screen 0 1400x900x24" true >/dev/null 2>&1 || skip "no X server could be started"
exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
    python3 -W ignore "$here/window_webdriver.py" "$program" "$watcher" "$@"

#!/usr/bin/env bash
# Runs the given test command inside a private session bus with an unlocked gnome-keyring that
# serves the Secret Service; its files live in a temporary home removed afterwards.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
exec timeout 100 dbus-run-session -- bash -c '
  echo -n x | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"' bash "$@"

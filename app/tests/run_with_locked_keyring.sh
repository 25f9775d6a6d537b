#!/usr/bin/env bash
# Runs the given test command inside a private session bus whose gnome-keyring holds the token
# key item in a login collection that is locked: the keyring is started once
# unlocked to store the item, then again without the password. No display, so no unlock prompt
# can be shown. Its files live in a temporary home removed afterwards.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
exec timeout 100 dbus-run-session -- bash -c '
  owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true
  }
  until_owned() { for _ in $(seq 400); do [ "$(owned && echo y || echo n)" = "$1" ] && return; sleep 0.05; done; exit 1; }
  printf x >"$HOME/password"
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$HOME/password" >/dev/null 2>&1 &
  pid=$!
  until_owned y
  head -c 32 /dev/urandom |
    secret-tool store --label="Quendra token key" service Quendra account token-key
  kill "$pid"; wait "$pid" || true
  until_owned n
  gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 &
  pid=$!
  until_owned y
  rc=0
  "$@" || rc=$?
  kill "$pid" 2>/dev/null || true
  exit "$rc"' bash "$@"

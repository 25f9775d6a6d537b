#!/usr/bin/env bash
# The one list of Debian 12 packages that building, running and testing need.
# Installs only what is missing; uses sudo when not root.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-format
  # server libraries
  libboost1.81-dev libboost-url1.81-dev libicu-dev libssl-dev libsqlite3-dev
  nlohmann-json3-dev libtomlplusplus-dev libargon2-dev libspdlog-dev libfmt-dev
  libminiupnpc-dev libbrotli-dev
  # fuzzing: clang 16 (libstdc++ 12's std::expected needs it), its libFuzzer runtime and the
  # symbolizer for its reports; the sanitizer builds of the tests use g++'s own runtimes
  clang-16 libclang-rt-16-dev llvm-16
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # real peers used by the tests (coturn only for its STUN/TURN client tools and the benchmark;
  # python3-websockets for the scripted WebSocket server of the client networking tests)
  sqlite3 curl openssl argon2 coturn python3-websockets
  # the brotli tool, which checks the embedded web client's compressed files
  brotli
  # ip netns and veth pairs for the TURN peer's namespace, ss for the sockets left after a stop
  iproute2
  # the UPnP gateway of the mapping test (miniupnpd with the nft tool for its chains; the test
  # runs it in its own namespace, the package's daemon stays off by default) and miniupnpc's
  # upnpc that reads the gateway's table
  miniupnpd nftables miniupnpc
  # desktop shell: the Secret Service key store, and the session bus and keyring its tests run
  libsecret-1-dev libsecret-tools gnome-keyring dbus-daemon dbus-bin
  # desktop window: GTK 3, WebKitGTK and the tray indicator, driven headless under Xvfb in the
  # tests (gdbus reads the tray item's menu there, xdotool answers the save dialog)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver xvfb xauth
  libglib2.0-bin xdotool
  # the benchmarks' latency plot
  gnuplot-nox
  # the web client's end-to-end tests drive Debian's Chromium
  chromium fonts-noto-color-emoji
  # the soundboard's sounds are synthesised and encoded by scripts/make-sounds.sh
  sox lame
)
# The web client builds with Node and npm; a Node that is already there (for example a newer one
# from another source) is used as it is.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  echo "deps.sh: node ist vorhanden, npm fehlt; bitte npm zu dieser Node-Installation hinzufügen" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

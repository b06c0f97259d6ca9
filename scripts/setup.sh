#!/usr/bin/env bash
# Installs every Debian 12 package Zorbel needs to build, run and test. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # Qt 6.4
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev qt6-httpserver-dev
  qt6-svg-dev qt6-tools-dev qt6-l10n-tools libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qtcore qml6-module-qt-labs-platform
  qml6-module-qtwebengine qml6-module-qtwebchannel qml6-module-qtquick-shapes
  qml6-module-qt5compat-graphicaleffects qml6-module-qttest
  qt6-qpa-plugins libqt6dbus6 libqt6svg6
  # coroutines over Qt
  qcoro-qt6-dev
  # crypto, HTML, JSON
  libssl-dev libgumbo-dev nlohmann-json3-dev
  # public suffix list (the HTTP client's "same site" test on redirects, the cookie store's sites)
  libpsl-dev
  # the user's keyring (Secret Service) for the key of the stored site cookies
  qtkeychain-qt6-dev
  # fuzzing and sanitizer builds (libFuzzer, ASan and UBSan runtimes)
  clang libclang-rt-14-dev
  # desktop entry and default handler for magnet: links and .torrent files
  xdg-utils desktop-file-utils
  # tests of the tray on a real X display (a real XEmbed tray)
  trayer x11-utils
  # the system-wide hotkey's X11 key grab, and its tests on a real X display (key presses, a window manager)
  libxcb1-dev xdotool openbox
  # the end-to-end tests read the window through the accessibility bus (AT-SPI)
  at-spi2-core python3-pyatspi
  # tests
  googletest libgtest-dev libgmock-dev xvfb xauth nginx-light ffmpeg openssl curl
  dbus dbus-x11 fonts-dejavu-core
  # a real Secret Service for the cookie store's keyring tests
  gnome-keyring libsecret-tools
  # fonts of the screens: Arabic, emoji (the guide), and the Material icon font built into the resources
  fonts-noto-core fonts-noto-color-emoji fonts-material-design-icons-iconfont
  # torrents made and read by other programs, for comparison
  mktorrent transmission-cli
  # real BitTorrent peers on 127.0.0.1 for the peer wire, uTP and metadata interop tests and the swarm tests
  transmission-daemon python3-libtorrent aria2
  # a real tracker (HTTP and UDP) on 127.0.0.1 for the tracker tests
  opentracker
)

# A real DHT node on 127.0.0.1 (the npm package bittorrent-dht) for the DHT and metadata tests needs
# Node.js with npm. A machine that already has them (Node.js from another source ships its own npm,
# which Debian's npm package conflicts with) keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The npm packages of the test peers (tests/services/torrent/peers), at the versions of its lock file.
PEERS_DIR="$(cd "$(dirname "$0")/.." && pwd)/tests/services/torrent/peers"
if [ ! -d "$PEERS_DIR/node_modules/bittorrent-dht" ]; then
  (cd "$PEERS_DIR" && npm ci --no-audit --no-fund)
fi

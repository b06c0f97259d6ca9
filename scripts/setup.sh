#!/usr/bin/env bash
# Installs the Debian 12 packages Zorbel needs. Safe to run again.
#
#   bash scripts/setup.sh run    what building and running Zorbel needs (scripts/run.sh)
#   bash scripts/setup.sh        that, and the test tools and test peers (scripts/test.sh)
#
# The test peers are other projects' servers and clients that the tests start on 127.0.0.1, each
# a copy of its own. Where a peer's Debian package starts a system service on install (nginx,
# transmission-daemon, opentracker), a package this script installs is left with its service
# stopped and disabled: it never listens on the machine's ports. A package that was already
# installed is left as it was.
set -euo pipefail

MODE="${1:-test}"
case "$MODE" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

RUN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # Qt 6.4
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-declarative-dev qt6-declarative-dev-tools
  qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev qt6-httpserver-dev
  qt6-svg-dev qt6-tools-dev qt6-l10n-tools libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qtcore qml6-module-qt-labs-platform
  qml6-module-qtwebengine qml6-module-qtwebchannel qml6-module-qtquick-shapes
  qml6-module-qt5compat-graphicaleffects
  qt6-qpa-plugins libqt6dbus6 libqt6svg6
  # coroutines over Qt
  qcoro-qt6-dev
  # crypto, HTML, JSON
  libssl-dev libgumbo-dev nlohmann-json3-dev
  # public suffix list (the HTTP client's "same site" test on redirects, the cookie store's sites)
  libpsl-dev
  # desktop entry and default handler for magnet: links and .torrent files
  xdg-utils desktop-file-utils
  # the system-wide hotkey's X11 key grab
  libxcb1-dev
  # fonts of the screens: Arabic, emoji (the guide), and the Material icon font built into the resources
  fonts-noto-core fonts-noto-color-emoji fonts-material-design-icons-iconfont
  # scripts/run.sh on a machine without a display
  xvfb xauth
)

TEST_PACKAGES=(
  # the tests and the QML tests
  googletest libgtest-dev libgmock-dev qml6-module-qttest
  # fuzzing and sanitizer builds (libFuzzer, ASan and UBSan runtimes); the LLVM linker, which links
  # the test programs several times faster
  clang libclang-rt-14-dev lld
  # tests on a real X display: a real XEmbed tray, a window manager, key presses, window properties
  trayer x11-utils xdotool openbox
  # HTTP peers and tools: nginx, the muxer's and the HLS fixtures' ffmpeg, certificates
  nginx-light ffmpeg openssl curl
  # the end-to-end tests read the window through the accessibility bus (AT-SPI)
  at-spi2-core python3-pyatspi
  # private session buses
  dbus dbus-x11 fonts-dejavu-core
  # a real Secret Service for the cookie store's keyring tests, and a keyring that answers oddly
  gnome-keyring libsecret-tools python3-dbus python3-gi
  # torrents made and read by other programs, for comparison
  mktorrent transmission-cli
  # real BitTorrent peers on 127.0.0.1 for the peer wire, uTP and metadata interop tests and the swarm tests
  transmission-daemon python3-libtorrent aria2
  # a real tracker (HTTP and UDP) on 127.0.0.1 for the tracker tests
  opentracker
  # a user namespace with the user's subordinate ids (newuidmap), where a user who is not root runs
  # the tests that mount a small disk or connect as another user
  uidmap
)

# The services that test peers' packages (or the packages they bring) enable on install: system
# services that would listen on the machine's ports, and user units that would start in every
# desktop session.
declare -A SYSTEM_SERVICES=(
  [nginx-common]="nginx"
  [transmission-daemon]="transmission-daemon"
  [opentracker]="opentracker"
)
declare -A USER_UNITS=(
  [gnome-keyring]="gnome-keyring-daemon.socket gnome-keyring-daemon.service"
  [gcr]="gcr-ssh-agent.socket gcr-ssh-agent.service"
)

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$MODE" = test ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  # A real DHT node on 127.0.0.1 (the npm package bittorrent-dht) for the DHT and metadata tests needs
  # Node.js with npm. A machine that already has them (Node.js from another source ships its own
  # npm, which Debian's npm package conflicts with) keeps its own.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    PACKAGES+=(nodejs npm)
  fi
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PACKAGES[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done

with_systemd() { [ -d /run/systemd/system ]; }

policy="/usr/sbin/policy-rc.d"
own_policy=0
hold_services() {
  [ "${#services[@]}" -gt 0 ] || return 0
  if with_systemd; then
    # A masked unit cannot be started by the package's scripts (an administrator's mask, which
    # they leave in place).
    $SUDO systemctl mask "${services[@]/%/.service}" >/dev/null
  elif [ ! -e "$policy" ]; then
    # Without systemd the package's scripts ask policy-rc.d, which refuses these services' start.
    $SUDO tee "$policy" >/dev/null <<EOF
#!/bin/sh
# Written by Zorbel's scripts/setup.sh while it installs test peers; removed right after.
case "\${1%.service}" in
  $(IFS='|'; echo "${services[*]}")) exit 101 ;;
esac
exit 0
EOF
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
}
release_services() {
  [ "${#services[@]}" -gt 0 ] || return 0
  if [ "$own_policy" = 1 ]; then
    $SUDO rm -f "$policy"
    own_policy=0
  fi
  for service in "${services[@]}"; do
    if with_systemd; then
      $SUDO systemctl disable "$service.service" >/dev/null 2>&1 || true
      $SUDO systemctl unmask "$service.service" >/dev/null
    else
      # Under another init, in case a policy of the machine let it start: stopped, and not
      # started at boot.
      if [ -x "/etc/init.d/$service" ]; then
        $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true
        $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
      fi
    fi
  done
}

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # What the install brings, dependencies included; only the services of those packages are held
  # (a package already on the machine keeps its service as it is).
  services=()
  user_units=()
  while read -r p; do
    p="${p%%:*}"
    if [ -n "${SYSTEM_SERVICES[$p]:-}" ]; then services+=(${SYSTEM_SERVICES[$p]}); fi
    if [ -n "${USER_UNITS[$p]:-}" ]; then user_units+=(${USER_UNITS[$p]}); fi
  done < <(apt-get -s install --no-install-recommends "${missing[@]}" | awk '/^Inst / {print $2}')
  trap release_services EXIT
  hold_services
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  release_services
  trap - EXIT
  if [ "${#user_units[@]}" -gt 0 ] && with_systemd; then
    $SUDO systemctl --global disable "${user_units[@]}" >/dev/null 2>&1 || true
  fi
fi

if [ "$MODE" = test ]; then
  # The npm packages of the test peers (tests/services/torrent/peers), at the versions of its lock file.
  PEERS_DIR="$(cd "$(dirname "$0")/.." && pwd)/tests/services/torrent/peers"
  if [ ! -d "$PEERS_DIR/node_modules/bittorrent-dht" ]; then
    (cd "$PEERS_DIR" && npm ci --no-audit --no-fund)
  fi
fi

#!/bin/sh
# Runs a test inside a D-Bus session of its own with an unlocked GNOME keyring (the Secret
# Service), in a fresh home folder so that no user's keyring is ever touched.
#
# Without dbus-run-session or gnome-keyring-daemon the test is skipped (exit 77, which ctest
# reports as a skip); under CI (the variable CI set) a missing test peer fails it instead.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "not installed: $tool (scripts/setup.sh installs the test peers)" >&2
    case "${CI:-}" in
      "" | false | 0) exit 77 ;;
      *) echo "CI is set, so a missing test peer fails the test" >&2; exit 1 ;;
    esac
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The bus listens in the fresh home (the session configuration would leave its socket in /tmp).
# Its folder goes into the address escaped byte by byte (%XX), as D-Bus addresses are, so that a
# TMPDIR with a blank in it still gives a bus.
bus_dir=$(printf '%s' "$XDG_RUNTIME_DIR" | od -An -tx1 -v | tr -d ' \n' | sed 's/../%&/g')
cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus_dir</listen>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$home/bus.conf" -- sh -c 'printf zorbel | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' keyring "$@"

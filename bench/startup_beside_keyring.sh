#!/bin/bash
# How soon the real program runs a stored queued download after it starts, on two desktops where
# the keyring waits on a person: a private session bus on which gnome-keyring starts on demand with
# no keyring created yet (its first request to store would ask for a new keyring's password), and
# no session bus at all (libdbus then starts one on the X display). Each run has a fresh home with
# a stored protected cookie map, and one queued task whose file a local server serves; the figure
# is the time from the program's start to the server seeing the GET of that file.
#
#   bench/startup_beside_keyring.sh build [ROUNDS]
#
# Prints one line per run and the load average. Needs Xvfb, dbus-daemon, gnome-keyring, python3.
set -eu
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
build=$(realpath "${1:-build}")
rounds=${2:-3}
program="$build/src/zorbel"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A display of our own.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(cat "$work/display")"

# The file server: prints the wall time of each GET of the file.
head -c 200000 /dev/urandom >"$work/file.bin"
cat >"$work/serve.py" <<'EOF'
import http.server, sys, time
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/file.bin"):
            print("GET %.3f" % time.time(), flush=True)
        return super().do_GET()
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
EOF
(cd "$work" && exec python3 -u serve.py >"$work/server.log" 2>&1) &
pids+=($!)
for _ in $(seq 50); do grep -q PORT "$work/server.log" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/PORT/{print $2}' "$work/server.log")

seed() {
    local home=$1
    mkdir -p "$home/.config/Zorbel" "$home/Documents" "$home/Downloads" "$home/run"
    chmod 700 "$home/run"
    cat >"$home/.config/Zorbel/preferences.ini" <<EOF
[General]
downloadDir=$home/Downloads
language=en
site_cookies=aes256gcm:c2VhbGVkIGJ5IGFuIGVhcmxpZXIga2V5cmluZyB0aGF0IGlzIGdvbmUgbm93IQ==
EOF
    cat >"$home/Documents/download_history.json" <<EOF
[{"id":"task_1","url":"http://127.0.0.1:$port/file.bin","info":{"id":"file.bin","title":"file.bin","isDirect":true,"isYouTube":false,"isSocialMedia":false,"formats":[]},"formatSelector":"direct","qualityLabel":"Direct download","isAudioOnly":false,"outputDir":"$home/Downloads","addedAt":"2026-01-01T00:00:00.000","status":"queued","progress":0.0,"totalSize":"","priority":5,"type":"http"}]
EOF
}

# One run: the program on the display with the given bus, until the server saw the GET (60 s at most).
run() {
    local label=$1 withBus=$2 home="$work/home-$1-$3"
    seed "$home"
    local before
    before=$(grep -c '^GET' "$work/server.log" || true)
    local busPid=""
    local env=(HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
               DISPLAY="$display" ZORBEL_SITE_URL=https://127.0.0.1:1 ZORBEL_DHT_ROUTERS= QTWEBENGINE_DISABLE_SANDBOX=1)
    if [ "$withBus" = yes ]; then
        env HOME="$home" DISPLAY="$display" XDG_RUNTIME_DIR="$home/run" \
            dbus-daemon --session --nofork --address="unix:path=$home/bus" --print-address=1 >"$home/bus.address" &
        busPid=$!
        for _ in $(seq 50); do [ -s "$home/bus.address" ] && break; sleep 0.1; done
        env+=(DBUS_SESSION_BUS_ADDRESS="$(head -1 "$home/bus.address")")
    fi
    local start
    start=$(date +%s.%N)
    env -u DBUS_SESSION_BUS_ADDRESS "${env[@]}" "$program" >"$home/program.log" 2>&1 &
    local programPid=$!
    local seen=""
    for _ in $(seq 600); do
        if [ "$(grep -c '^GET' "$work/server.log" || true)" -gt "$before" ]; then
            seen=$(grep '^GET' "$work/server.log" | tail -1 | awk '{print $2}')
            break
        fi
        sleep 0.1
    done
    kill -TERM "$programPid" 2>/dev/null || true
    wait "$programPid" 2>/dev/null || true
    if [ -n "$busPid" ]; then kill "$busPid" 2>/dev/null || true; wait "$busPid" 2>/dev/null || true; fi
    if [ -n "$seen" ]; then
        printf '%-22s round %d: the stored task'"'"'s GET %.2f s after the start\n' "$label" "$3" "$(echo "$seen - $start" | bc)"
    else
        printf '%-22s round %d: no GET within 60 s\n' "$label" "$3"
    fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
    run keyring-on-its-bus yes "$round"
    run no-session-bus no "$round"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

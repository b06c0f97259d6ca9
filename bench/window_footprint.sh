#!/usr/bin/env bash
# The program's window on an X display of its own (Xvfb): start to first frame, resident memory once
# idle, with a history of finished tasks; optionally the time from a click on a filter chip to the
# next frame, and the memory that running downloads add. See bench/README.md.
#
#   bench/window_footprint.sh [BUILD_DIR] [TASKS] [RUNS]
#   OTHER=/path/to/an/older/zorbel (or its folder) measures a second build side by side, run by run.
#   IDLE=S (default 10) seconds after the start at which the memory is read.
#   CLICKS=1 clicks the filter chips Failed, Completed and All (the window at its first size).
#   DETAIL=1 prints the largest mappings of the last run (/proc/PID/smaps).
#   DOWNLOADS=N also starts each program, in each run, with N queued downloads more in the history
#     (up to 5 run at once), served by a server of the script's own on 127.0.0.1 (TRICKLE_PORT,
#     default 18493) that trickles every file (64 KiB every TRICKLE_MS ms, default 25, per
#     connection: 2.6 MB/s), so that they
#     are still running when the memory is read; it prints the memory they add per download, and
#     how much of it is the main heap (the event loop's thread, where the window allocates; the
#     download engine's worker threads allocate in arenas of their own).
#
# BUILD_DIR defaults to build, TASKS to 1000, RUNS to 5.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac

BUILD_DIR="${1:-build}"
TASKS="${2:-1000}"
RUNS="${3:-5}"
IDLE="${IDLE:-10}"
OTHER="${OTHER:-}"
DOWNLOADS="${DOWNLOADS:-0}"
TRICKLE_PORT="${TRICKLE_PORT:-18493}"
PROGRAM="$BUILD_DIR/src/zorbel"
[ -n "$OTHER" ] && [ -d "$OTHER" ] && OTHER="$OTHER/zorbel" # a folder holding the older program
[ -x "$PROGRAM" ] || { echo "build first: $PROGRAM is missing" >&2; exit 1; }
for tool in Xvfb xdpyinfo python3; do command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }; done
if [ "${CLICKS:-}" = 1 ]; then command -v xdotool > /dev/null || { echo "CLICKS=1 needs xdotool" >&2; exit 1; }; fi

WORK="$(mktemp -d /tmp/zorbel-window.XXXXXX)"
XVFB=""
SERVER=""
cleanup() {
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# An X server of our own, on a display number picked at random: other X servers on the machine
# (other users' tests) may take the low numbers, even one this script already holds (in another
# mount namespace, with its own lock files). Before each run the display is checked, and the server
# is started anew on another number when it is gone.
start_x() {
  if [ -n "$XVFB" ]; then kill "$XVFB" 2> /dev/null || true; wait "$XVFB" 2> /dev/null || true; XVFB=""; fi
  for _attempt in $(seq 10); do
    DISPLAY_NAME=":$((200 + RANDOM % 700))"
    Xvfb "$DISPLAY_NAME" -screen 0 1600x1000x24 -nolisten tcp 2> /dev/null &
    XVFB=$!
    for _ in $(seq 50); do
      kill -0 "$XVFB" 2> /dev/null || break
      DISPLAY="$DISPLAY_NAME" xdpyinfo > /dev/null 2>&1 && return 0
      sleep 0.1
    done
    kill "$XVFB" 2> /dev/null || true
    wait "$XVFB" 2> /dev/null || true
    XVFB=""
  done
  echo "no X server could be started" >&2
  exit 1
}
x_alive() { kill -0 "$XVFB" 2> /dev/null && DISPLAY="$DISPLAY_NAME" xdpyinfo > /dev/null 2>&1; }
start_x

# The history: TASKS finished direct downloads, as the program writes them; with DOWNLOADS=N a
# second one holds N queued downloads from the trickling server before them.
python3 - "$TASKS" "$WORK/download_history.json" "$DOWNLOADS" "$TRICKLE_PORT" "$WORK/downloads" <<'EOF'
import datetime, json, sys
n, path, downloads, port, folder = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
tasks = []
for i in range(downloads):
    name = f"running-{i}.bin"
    tasks.append({"id": f"dl_{n + i + 1}", "url": f"http://127.0.0.1:{port}/{name}",
                  "info": {"id": f"dl_{n + i + 1}", "title": name, "isDirect": True, "isYouTube": False,
                           "isSocialMedia": False, "formats": []},
                  "formatSelector": "best", "qualityLabel": "", "isAudioOnly": False,
                  "outputDir": folder, "addedAt": "2025-01-01T00:00:00.000",
                  "status": "queued", "progress": 0.0, "totalSize": "", "priority": 5, "type": "http"})
for i in range(n):
    name = f"file-{i:05d}.zip"
    added = (datetime.datetime(2024, 1, 1) + datetime.timedelta(minutes=i)).strftime("%Y-%m-%dT%H:%M:%S.000")
    tasks.append({"id": f"dl_{i + 1}", "url": f"http://127.0.0.1:9/files/{name}",
                  "info": {"id": f"dl_{i + 1}", "title": name, "isDirect": True, "isYouTube": False,
                           "isSocialMedia": False, "formats": []},
                  "formatSelector": "best", "qualityLabel": "", "isAudioOnly": False,
                  "outputDir": "/tmp/zorbel-bench-downloads", "addedAt": added, "status": "completed",
                  "progress": 100.0, "totalSize": "1.5 MB", "priority": 5, "type": "http",
                  "filePath": f"/tmp/zorbel-bench-downloads/{name}", "category": "Compressed",
                  "outputPath": f"/tmp/zorbel-bench-downloads/{name}"})
json.dump(tasks[downloads:], open(path, "w"), indent=2)
if downloads:
    json.dump(tasks, open(path.replace(".json", ".downloads.json"), "w"), indent=2)
EOF

if [ "$DOWNLOADS" -gt 0 ]; then
  # Files of 4 GiB, 64 KiB every TRICKLE_MS per connection, ranges honoured.
  python3 - "$TRICKLE_PORT" "${TRICKLE_MS:-25}" > "$WORK/server.log" 2>&1 <<'EOF' &
import http.server, re, socketserver, sys, time
SIZE = 4 << 30
BLOCK = b"\0" * 65536
PAUSE = int(sys.argv[2]) / 1000
class Trickle(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_HEAD(self): self.answer(False)
    def do_GET(self): self.answer(True)
    def answer(self, body):
        first, last = 0, SIZE - 1
        m = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if m:
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) else SIZE - 1
        self.send_response(206 if m else 200)
        if m: self.send_header("Content-Range", f"bytes {first}-{last}/{SIZE}")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        left = last - first + 1 if body else 0
        try:
            while left > 0:
                n = min(left, len(BLOCK))
                self.wfile.write(BLOCK[:n])
                left -= n
                time.sleep(PAUSE)
        except OSError:
            pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(("127.0.0.1", int(sys.argv[1])), Trickle).serve_forever()
EOF
  SERVER=$!
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $TRICKLE_PORT), 1)" 2> /dev/null && break
    sleep 0.1
  done
fi

# The frame times the scene graph logs, with wall-clock stamps (ms).
export QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true"
export QT_MESSAGE_PATTERN="%{time yyyy-MM-dd HH:mm:ss.zzz}|%{category}|%{message}"

# Seconds from t0 to the first frame in a log; with a list of click times, ms from each to the
# next frame after it.
frames() { # log, t0, [clicks file]
  python3 - "$@" <<'EOF'
import datetime, sys
log, t0 = sys.argv[1], float(sys.argv[2])
clicks = [float(l) for l in open(sys.argv[3])] if len(sys.argv) > 3 else []
stamps = []
for line in open(log, errors="replace"):
    p = line.split("|", 2)
    if len(p) == 3 and p[1] == "qt.scenegraph.time.renderloop" and "rendered" in p[2]:
        stamps.append(datetime.datetime.strptime(p[0], "%Y-%m-%d %H:%M:%S.%f").timestamp())
first = f"{stamps[0] - t0:.3f}" if stamps else "none"
after = []
for c in clicks:
    later = [s for s in stamps if s > c]
    after.append(f"{(later[0] - c) * 1000:.0f}" if later else "none")
print(first, " ".join(after))
EOF
}

# One run: appends "first_frame_s rss_kib anon_kib threads median_click_ms" to $WORK/<key>.runs and
# prints it.
run() { # key, program, [history]
  local key="$1" program="$2" history="${3:-$WORK/download_history.json}" home="$WORK/home-$1" t0 pid first clicks=""
  rm -rf "$home" "$WORK/run-$1" "$WORK/downloads"
  mkdir -p "$home/Documents" "$home/.config/Zorbel" "$WORK/run-$1" "$WORK/downloads"
  chmod 700 "$WORK/run-$1"
  x_alive || { echo "   (display $DISPLAY_NAME gone: a new X server)"; start_x; }
  cp "$history" "$home/Documents/download_history.json"
  # No first-run guide; up to 5 downloads at once, into a folder of the script's own.
  printf '[General]\nzorbel_guide_seen=b:true\nmaxConcurrent=i:5\ndownloadDir=s:%s\n' "$WORK/downloads" \
    > "$home/.config/Zorbel/preferences.ini"
  t0=$(date +%s.%N)
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$home" XDG_RUNTIME_DIR="$WORK/run-$1" \
    DISPLAY="$DISPLAY_NAME" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zorbel-bench \
    ZORBEL_SITE_URL=http://127.0.0.1:9 ZORBEL_DHT_ROUTERS= "$program" > "$WORK/$key.log" 2>&1 &
  pid=$!
  sleep "$IDLE"
  if ! kill -0 "$pid" 2>/dev/null; then echo "$key ended early:"; tail -20 "$WORK/$key.log"; return 1; fi
  local rss anon threads
  rss=$(awk '/^VmRSS:/{print $2}' /proc/$pid/status)
  anon=$(awk '/^RssAnon:/{print $2}' /proc/$pid/status)
  threads=$(ls /proc/$pid/task | wc -l)
  # The main heap ([heap], glibc's main arena): what the event loop's thread allocates, the window
  # with it; the other threads' arenas are anonymous mappings.
  local heap
  heap=$(awk '/^[0-9a-f]+-[0-9a-f]+ /{h = ($6 == "[heap]")} /^Rss:/{if (h) r += $2} END {print r + 0}' /proc/$pid/smaps)
  if [ "${CLICKS:-}" = 1 ]; then
    clicks="$WORK/$key.clicks"
    : > "$clicks"
    local window x y
    window=$(DISPLAY="$DISPLAY_NAME" xdotool search --onlyvisible --name '^Zorbel$' | head -1)
    eval "$(DISPLAY="$DISPLAY_NAME" xdotool getwindowgeometry --shell "$window" | grep -E '^[XY]=')"
    x=$X; y=$Y
    for chip in 565 465 45 565 45; do # Failed, Completed, All, Failed, All
      DISPLAY="$DISPLAY_NAME" xdotool mousemove $((x + chip)) $((y + 124)); sleep 0.8
      date +%s.%N >> "$clicks"; DISPLAY="$DISPLAY_NAME" xdotool click 1; sleep 1.5
    done
  fi
  [ "${DETAIL:-}" = 1 ] && awk '/^[0-9a-f]+-[0-9a-f]+ /{n=$6; if (n=="") n="[anonymous]"} /^Rss:/{r[n]+=$2}
    END {for (n in r) printf "%8d KiB  %s\n", r[n], n}' /proc/$pid/smaps | sort -rn | head -12 > "$WORK/$key.detail"
  local begun
  begun=$(find "$WORK/downloads" -name 'running-*.download' -size +0 | wc -l)
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$WORK/downloads"
  local after median_click=0
  read -r first after <<< "$(frames "$WORK/$key.log" "$t0" $clicks)"
  if [ -n "$after" ]; then
    median_click=$(tr ' ' '\n' <<< "$after" | grep -v none | sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}')
  fi
  printf '%-16s first frame %6s s  resident %7d KiB (anonymous %7d KiB)  threads %3d%s\n' "$key" "$first" "$rss" "$anon" \
    "$threads" "${after:+  click to next frame (ms): $after (median $median_click)}${3:+  ($begun downloads writing)}"
  echo "$first $rss $anon $threads $median_click $heap" >> "$WORK/$key.runs"
}

median() { sort -g -k"$2","$2" "$WORK/$1.runs" | awk -v c="$2" '{v[NR]=$c} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
mib() { echo "$1 / 1024" | bc -l; }

echo "display $DISPLAY_NAME (Xvfb), $TASKS finished tasks, memory read ${IDLE} s after the start, $RUNS runs" \
  "${DOWNLOADS:+(and with $DOWNLOADS running downloads)}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
KEYS="zorbel"
[ -n "$OTHER" ] && KEYS="zorbel other"
for i in $(seq "$RUNS"); do
  echo "-- run $i (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for k in $KEYS; do
    program="$PROGRAM"
    [ "$k" = other ] && program="$OTHER"
    # A run the X server died under (see start_x) is made again, once.
    run "$k" "$program" || run "$k" "$program"
    if [ "$DOWNLOADS" -gt 0 ]; then
      CLICKS= run "$k-dl" "$program" "$WORK/download_history.downloads.json" ||
        CLICKS= run "$k-dl" "$program" "$WORK/download_history.downloads.json"
    fi
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "-- medians of $RUNS runs"
for k in $KEYS; do
  printf '%-8s first frame %6.3f s  resident %7.0f KiB = %6.1f MiB (anonymous %6.1f MiB)  threads %3.0f\n' "$k" \
    "$(median "$k" 1)" "$(median "$k" 2)" "$(mib "$(median "$k" 2)")" "$(mib "$(median "$k" 3)")" "$(median "$k" 4)"
  if [ "${CLICKS:-}" = 1 ]; then echo "         filter click to next frame: $(median "$k" 5) ms (median of each run's median)"; fi
  if [ "$DOWNLOADS" -gt 0 ]; then
    printf '         with %d running downloads: resident %6.1f MiB, %+.1f MiB per download, of which the main heap %+.2f MiB\n' \
      "$DOWNLOADS" "$(mib "$(median "$k-dl" 2)")" "$(echo "($(median "$k-dl" 2) - $(median "$k" 2)) / 1024 / $DOWNLOADS" | bc -l)" \
      "$(echo "($(median "$k-dl" 6) - $(median "$k" 6)) / 1024 / $DOWNLOADS" | bc -l)"
  fi
  if [ "${DETAIL:-}" = 1 ]; then echo "   largest mappings of the last run:"; sed 's/^/   /' "$WORK/$k.detail"; fi
  if [ "${DETAIL:-}" = 1 ] && [ "$DOWNLOADS" -gt 0 ]; then
    echo "   largest mappings of the last run with the downloads:"; sed 's/^/   /' "$WORK/$k-dl.detail"
  fi
done

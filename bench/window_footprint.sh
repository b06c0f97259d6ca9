#!/usr/bin/env bash
# The program's window on an X display of its own (Xvfb): start to first frame, resident memory once
# idle, with a history of finished tasks; optionally the time from a click on a filter chip to the
# next frame. See bench/README.md.
#
#   bench/window_footprint.sh [BUILD_DIR] [TASKS] [RUNS]
#   OTHER=/path/to/an/older/zorbel (or its folder) measures a second build side by side, run by run.
#   IDLE=S (default 10) seconds after the start at which the memory is read.
#   CLICKS=1 clicks the filter chips Failed, Completed and All (the window at its first size).
#   DETAIL=1 prints the largest mappings of the last run (/proc/PID/smaps).
#
# BUILD_DIR defaults to build, TASKS to 1000, RUNS to 5.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac

BUILD_DIR="${1:-build}"
TASKS="${2:-1000}"
RUNS="${3:-5}"
IDLE="${IDLE:-10}"
OTHER="${OTHER:-}"
PROGRAM="$BUILD_DIR/src/zorbel"
[ -n "$OTHER" ] && [ -d "$OTHER" ] && OTHER="$OTHER/zorbel" # a folder holding the older program
[ -x "$PROGRAM" ] || { echo "build first: $PROGRAM is missing" >&2; exit 1; }
for tool in Xvfb python3; do command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }; done
if [ "${CLICKS:-}" = 1 ]; then command -v xdotool > /dev/null || { echo "CLICKS=1 needs xdotool" >&2; exit 1; }; fi

WORK="$(mktemp -d /tmp/zorbel-window.XXXXXX)"
XVFB=""
cleanup() { [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

# An X server of our own; it names its display once it accepts clients.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$WORK/display" 2> /dev/null &
XVFB=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
DISPLAY_NAME=":$(head -1 "$WORK/display")"

# The history: TASKS finished direct downloads, as the program writes them.
python3 - "$TASKS" "$WORK/download_history.json" <<'EOF'
import datetime, json, sys
n, path = int(sys.argv[1]), sys.argv[2]
tasks = []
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
json.dump(tasks, open(path, "w"), indent=2)
EOF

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

# One run: appends "first_frame_s rss_kib anon_kib threads" to $WORK/<key>.runs and prints it.
run() { # key, program
  local key="$1" program="$2" home="$WORK/home-$1" t0 pid first clicks=""
  rm -rf "$home" "$WORK/run-$1"
  mkdir -p "$home/Documents" "$home/.config/Zorbel" "$WORK/run-$1"
  chmod 700 "$WORK/run-$1"
  cp "$WORK/download_history.json" "$home/Documents/"
  printf '[General]\nzorbel_guide_seen=b:true\n' > "$home/.config/Zorbel/preferences.ini" # no first-run guide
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
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  read -r first after <<< "$(frames "$WORK/$key.log" "$t0" $clicks)"
  printf '%-16s first frame %6s s  resident %7d KiB (anonymous %7d KiB)  threads %3d%s\n' "$key" "$first" "$rss" "$anon" \
    "$threads" "${after:+  click to next frame (ms): $after}"
  echo "$first $rss $anon $threads" >> "$WORK/$key.runs"
}

median() { sort -g -k"$2","$2" "$WORK/$1.runs" | awk -v c="$2" '{v[NR]=$c} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

echo "display $DISPLAY_NAME (Xvfb), $TASKS finished tasks, memory read ${IDLE} s after the start, $RUNS runs"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
KEYS="zorbel"
[ -n "$OTHER" ] && KEYS="zorbel other"
for i in $(seq "$RUNS"); do
  echo "-- run $i (load $(cut -d' ' -f1 /proc/loadavg))"
  run zorbel "$PROGRAM"
  [ -n "$OTHER" ] && run other "$OTHER"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "-- medians of $RUNS runs"
for k in $KEYS; do
  printf '%-8s first frame %6.3f s  resident %7.0f KiB = %6.1f MiB (anonymous %6.1f MiB)  threads %3.0f\n' "$k" \
    "$(median "$k" 1)" "$(median "$k" 2)" "$(echo "$(median "$k" 2) / 1024" | bc -l)" "$(echo "$(median "$k" 3) / 1024" | bc -l)" "$(median "$k" 4)"
  if [ "${DETAIL:-}" = 1 ]; then echo "   largest mappings of the last run:"; sed 's/^/   /' "$WORK/$k.detail"; fi
done

#!/usr/bin/env bash
# Start-up time and memory of zorbel_fetch, and which shared libraries it loads: the figures that
# show the engine library carries neither the GUI nor the web engine. See bench/README.md.
#
#   bench/fetch_footprint.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#
# BUILD_DIR defaults to build, SIZE_MIB (the download whose peak memory is measured) to 100, RUNS to
# 9. OTHER=/path/to/zorbel_fetch measures a second binary (an older build) side by side, the two
# interleaved run by run.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
. "$(dirname "$0")/local_nginx.sh"

BUILD_DIR="${1:-build}"
SIZE_MIB="${2:-100}"
RUNS="${3:-9}"
PORT="${PORT:-18482}"
FETCHERS=("$BUILD_DIR/bench/zorbel_fetch")
[ -n "${OTHER:-}" ] && FETCHERS+=("$OTHER")
for f in "${FETCHERS[@]}"; do [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }; done

WORK="$(mktemp -d /tmp/zorbel-footprint.XXXXXX)"
mkdir -p "$WORK/www" "$WORK/logs" "$WORK/out"
chmod 755 "$WORK" "$WORK/www"
head -c "$((SIZE_MIB * 1048576))" /dev/urandom > "$WORK/www/file.bin"
trap 'stop_nginx; rm -rf "$WORK"' EXIT
start_nginx "$WORK" "$PORT" file.bin
URL="http://127.0.0.1:$PORT/file.bin"
cat "$WORK/www/file.bin" > /dev/null

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
minmax() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
heavy='WebEngine|Qt6Quick|Qt6Qml|Qt6Gui|Qt6Widgets|Qt6DBus'

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); ${SIZE_MIB} MiB from nginx on 127.0.0.1, 8 connections, $RUNS runs"
declare -A START IDLE PEAK
for round in $(seq "$RUNS"); do
  for i in "${!FETCHERS[@]}"; do
    f="${FETCHERS[$i]}"
    # Start-up: the call without arguments loads everything, builds the application object and
    # stops at the usage line.
    t0=$(date +%s%N)
    "$f" > /dev/null 2>&1 || true
    t1=$(date +%s%N)
    START[$i]+="$(( (t1 - t0) / 1000 )) "
    /usr/bin/time -f "%M" -o "$WORK/rss" "$f" > /dev/null 2>&1 || true
    IDLE[$i]+="$(tail -n1 "$WORK/rss") "
    rm -f "$WORK/out/z.bin"*
    /usr/bin/time -f "%M" -o "$WORK/rss" "$f" "$URL" "$WORK/out/z.bin" --task-id footprint > /dev/null 2>&1
    PEAK[$i]+="$(tail -n1 "$WORK/rss") "
    cmp -s "$WORK/out/z.bin" "$WORK/www/file.bin" || { echo "$f: download differs from the source" >&2; exit 1; }
  done
done

for i in "${!FETCHERS[@]}"; do
  f="${FETCHERS[$i]}"
  # The libraries of a running download, read from /proc/PID/maps once the loader is done.
  rm -f "$WORK/out/z.bin"*
  "$f" "$URL" "$WORK/out/z.bin" --task-id footprint > /dev/null 2>&1 &
  pid=$!
  maps=""
  for _ in $(seq 2000); do
    maps="$(cat /proc/$pid/maps 2>/dev/null || true)"
    grep -q libQt6Network <<< "$maps" && break
  done
  wait $pid || true
  mapped=$(grep -o '/[^ ]*\.so[.0-9]*$' <<< "$maps" | sort -u | wc -l)
  mapped_heavy=$({ grep -oE '/[^ ]*('"$heavy"')[^ ]*\.so[.0-9]*$' <<< "$maps" || true; } | sort -u | xargs -r -n1 basename | tr '\n' ' ')
  ldd_count=$(ldd "$f" | wc -l)
  ldd_heavy=$(ldd "$f" | { grep -oE '^\s*[^ ]*('"$heavy"')[^ ]*' || true; } | tr -d '\t ' | tr '\n' ' ')
  start_ms=$(tr ' ' '\n' <<< "${START[$i]}" | grep . | median | awk '{ printf "%.1f", $1 / 1000 }')
  start_range=$(tr ' ' '\n' <<< "${START[$i]}" | grep . | minmax | awk -F- '{ printf "%.1f-%.1f", $1 / 1000, $2 / 1000 }')
  idle=$(tr ' ' '\n' <<< "${IDLE[$i]}" | grep . | median)
  peak=$(tr ' ' '\n' <<< "${PEAK[$i]}" | grep . | median)
  peak_range=$(tr ' ' '\n' <<< "${PEAK[$i]}" | grep . | minmax)
  echo "$f"
  printf '  start-up (no arguments)  median %s ms  (%s)\n' "$start_ms" "$start_range"
  printf '  peak RSS idle            median %s KiB (%.1f MiB)\n' "$idle" "$(echo "$idle / 1024" | bc -l)"
  printf '  peak RSS %s MiB download median %s KiB (%.1f MiB), range %s KiB\n' "$SIZE_MIB" "$peak" \
    "$(echo "$peak / 1024" | bc -l)" "$peak_range"
  printf '  ldd: %s shared objects; GUI or web engine: %s\n' "$ldd_count" "${ldd_heavy:-none}"
  printf '  /proc/PID/maps while downloading: %s shared objects; GUI or web engine: %s\n' "$mapped" "${mapped_heavy:-none}"
done
if command -v hyperfine > /dev/null; then
  args=()
  for f in "${FETCHERS[@]}"; do args+=("$f"); done
  hyperfine -N -i -w 5 -r 40 "${args[@]}" 2>&1 | grep -E 'Benchmark|Time|Range|faster|±' || true
fi

#!/usr/bin/env bash
# Bytes copied on the event loop (the main thread) while zorbel_fetch downloads one file over N
# connections from nginx on 127.0.0.1, counted by bench/memcpy_counter.so (LD_PRELOAD: every memcpy
# and memmove of at least MEMCPY_COUNTER_MIN bytes, default 16384, that goes through the dynamic
# linker), as a share of the file's bytes. See bench/README.md.
#
#   bench/fetch_copies.sh [BUILD_DIR] [SIZE_MIB] [CONNECTIONS] [OUT_DIR]
#   ROUNDS=N (default 5) downloads; the median share at the end.
#   OTHER=/path/to/zorbel_fetch counts a second build (before/after a change) in each round.
#   BUSY=N (default 0): N busy loops run beside the downloads.
#
# BUILD_DIR defaults to build, SIZE_MIB to 1024, CONNECTIONS to 8, OUT_DIR to a folder under /tmp.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
. "$(dirname "$0")/local_nginx.sh"

BUILD_DIR="${1:-build}"
SIZE_MIB="${2:-1024}"
CONNECTIONS="${3:-8}"
WORK="$(mktemp -d /tmp/zorbel-copies.XXXXXX)"
OUT_DIR="${4:-$WORK/out}"
FETCH="$BUILD_DIR/bench/zorbel_fetch"
COUNTER="$(realpath "$BUILD_DIR/bench/memcpy_counter.so")"
PORT="${PORT:-18482}"
ROUNDS="${ROUNDS:-5}"
OTHER="${OTHER:-}"
BUSY="${BUSY:-0}"

[ -x "$FETCH" ] && [ -f "$COUNTER" ] || { echo "build first: $FETCH or $COUNTER is missing" >&2; exit 1; }
mkdir -p "$WORK/www" "$WORK/logs" "$OUT_DIR"
chmod 755 "$WORK" "$WORK/www"
head -c "$((SIZE_MIB * 1048576))" /dev/urandom > "$WORK/www/file.bin"
BYTES=$((SIZE_MIB * 1048576))

BUSY_PIDS=()
cleanup() {
  for p in "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
start_nginx "$WORK" "$PORT" file.bin
cat "$WORK/www/file.bin" > /dev/null
for _ in $(seq "$BUSY"); do
  sh -c 'while :; do :; done' &
  BUSY_PIDS+=($!)
done

# One download by fetcher $2 (key $1): prints and appends "share main_bytes other_bytes seconds".
count() {
  local key="$1" fetch="$2" line
  rm -f "$OUT_DIR/$key.bin"
  line=$(LD_PRELOAD="$COUNTER" "$fetch" "http://127.0.0.1:$PORT/file.bin" "$OUT_DIR/$key.bin" \
    --connections "$CONNECTIONS" --task-id "copies-$key" 2>&1 >"$WORK/stdout" | grep '^memcpy_counter') || true
  rm -f "$OUT_DIR/$key.bin"
  local main other secs
  main=$(sed -n 's/.*main_bytes=\([0-9]*\).*/\1/p' <<<"$line")
  other=$(sed -n 's/.*other_bytes=\([0-9]*\).*/\1/p' <<<"$line")
  secs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/stdout")
  [ -n "$main" ] && [ -n "$secs" ] || { echo "$key: the download failed" >&2; return 1; }
  local share
  share=$(echo "100 * $main / $BYTES" | bc -l)
  printf '%-8s main thread %12d B (%6.2f %% of the body)  other threads %12d B  %s s\n' "$key" "$main" "$share" "$other" "$secs"
  echo "$share $main $other $secs" >> "$WORK/$key.runs"
}

median() { sort -g "$WORK/$1.runs" | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ${SIZE_MIB} MiB, $CONNECTIONS connections, $BUSY busy loops"
for r in $(seq "$ROUNDS"); do
  echo "round $r (load $(cut -d' ' -f1 /proc/loadavg))"
  count zorbel "$FETCH"
  [ -z "$OTHER" ] || count other "$OTHER"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'median share of the body copied on the main thread: zorbel %.2f %%' "$(median zorbel)"
[ -z "$OTHER" ] || printf ', other %.2f %%' "$(median other)"
echo

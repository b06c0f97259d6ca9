#!/usr/bin/env bash
# Side-by-side download speed on this machine: zorbel_fetch vs curl vs aria2c, files served by nginx
# on 127.0.0.1. See bench/README.md.
#
#   bench/compare_fetch.sh [BUILD_DIR] [SIZE_MIB] [CONNECTIONS] [OUT_DIR]
#   ROUNDS=N (default 3) rounds with the contenders interleaved; medians and ratios at the end.
#   OTHER=/path/to/zorbel_fetch measures a second build (before/after a change) in each round.
#   FILES=N (default 1): N different files of SIZE_MIB each, fetched one after another, one process
#     per file (process start included); the figures are those of the whole sequence.
#   BUSY=N (default 0): N busy loops run beside the contenders for the whole measurement.
#
# BUILD_DIR defaults to build, SIZE_MIB to 1024, CONNECTIONS to 8, OUT_DIR (where the downloads are
# written) to a folder under /tmp; pass /dev/shm/... to write to tmpfs.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac
. "$(dirname "$0")/local_nginx.sh"

BUILD_DIR="${1:-build}"
SIZE_MIB="${2:-1024}"
CONNECTIONS="${3:-8}"
WORK="$(mktemp -d /tmp/zorbel-bench.XXXXXX)"
OUT_DIR="${4:-$WORK/out}"
FETCH="$BUILD_DIR/bench/zorbel_fetch"
PORT="${PORT:-18481}"
FILES="${FILES:-1}"
BUSY="${BUSY:-0}"

[ -x "$FETCH" ] || { echo "build first: $FETCH is missing" >&2; exit 1; }
mkdir -p "$WORK/www" "$WORK/logs" "$OUT_DIR"
chmod 755 "$WORK" "$WORK/www"

echo "making $FILES random file(s) of ${SIZE_MIB} MiB..." >&2
for i in $(seq "$FILES"); do
  head -c "$((SIZE_MIB * 1048576))" /dev/urandom > "$WORK/www/file$i.bin"
  sha256sum "$WORK/www/file$i.bin" | cut -d' ' -f1 > "$WORK/www/file$i.sha"
done

BUSY_PIDS=()
cleanup() {
  for p in "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_nginx
  rm -rf "$WORK"
}
trap cleanup EXIT
start_nginx "$WORK" "$PORT" file1.bin

BASE="http://127.0.0.1:$PORT"
cat "$WORK"/www/file*.bin > /dev/null # sources in the page cache for every contender
TOTAL_MIB=$((SIZE_MIB * FILES))

ROUNDS="${ROUNDS:-3}"
OTHER="${OTHER:-}" # another zorbel_fetch (an older build) measured side by side

# The download of file $2 to $3 by contender $1.
fetch_one() {
  local who="$1" i="$2" out="$3"
  case "$who" in
    zorbel) "$FETCH" "$BASE/file$i.bin" "$out" --connections "$CONNECTIONS" --task-id "bench$i" > /dev/null ;;
    other) "$OTHER" "$BASE/file$i.bin" "$out" --connections "$CONNECTIONS" --task-id "bench-other$i" > /dev/null ;;
    curl) curl -s -o "$out" "$BASE/file$i.bin" ;;
    aria2c) aria2c -q -x"$CONNECTIONS" -s"$CONNECTIONS" --allow-overwrite=true --auto-file-renaming=false \
      -d "$(dirname "$out")" -o "$(basename "$out")" "$BASE/file$i.bin" ;;
  esac
}
export -f fetch_one
export FETCH OTHER BASE CONNECTIONS

# One run of a contender over every file: appends "secs cpu_secs rss_kib" to $WORK/<key>.runs and
# prints the run. Each file is checked against its source and removed before the next one starts.
run() { # key, name
  local key="$1" name="$2"
  rm -f "$OUT_DIR"/"$key"* 2>/dev/null || true
  sync
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M %U %S" -o "$WORK/rss" bash -c '
    for i in $(seq '"$FILES"'); do fetch_one '"$key"' "$i" "'"$OUT_DIR"'/'"$key"'$i.bin" || exit 1; done' \
    > "$WORK/stdout" 2> "$WORK/stderr" || { echo "$name failed:"; cat "$WORK/stderr"; return 1; }
  t1=$(date +%s.%N)
  local secs rss cpu ok=ok
  secs=$(echo "$t1 - $t0" | bc -l)
  read -r rss user sys < "$WORK/rss"
  cpu=$(echo "$user + $sys" | bc -l)
  for i in $(seq "$FILES"); do
    [ "$(sha256sum "$OUT_DIR/$key$i.bin" | cut -d' ' -f1)" = "$(cat "$WORK/www/file$i.sha")" ] || ok=MISMATCH
    rm -f "$OUT_DIR/$key$i.bin"
  done
  printf '%-28s %8.3f s %9.1f MB/s  CPU %6.2f s  peak RSS %6d KiB  sha256 %s\n' "$name" "$secs" \
    "$(echo "$TOTAL_MIB / $secs" | bc -l)" "$cpu" "$rss" "$ok"
  echo "$secs $cpu $rss" >> "$WORK/$key.runs"
}

# Median of column N of a runs file.
median() { sort -g -k"$2","$2" "$WORK/$1.runs" | awk -v c="$2" '{v[NR]=$c} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

for _ in $(seq "$BUSY"); do
  bash -c 'while :; do :; done' &
  BUSY_PIDS+=($!)
done

echo "files: $FILES of ${SIZE_MIB} MiB, ${CONNECTIONS} connections, ${ROUNDS} rounds interleaved, $BUSY busy loops, output in $OUT_DIR"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
KEYS="zorbel curl"
command -v aria2c > /dev/null && KEYS="$KEYS aria2c" || echo "aria2c not installed (apt-get install aria2) - skipped"
[ -n "$OTHER" ] && KEYS="$KEYS other"
for round in $(seq "$ROUNDS"); do
  echo "-- round $round"
  run zorbel "zorbel_fetch"
  [ -n "$OTHER" ] && run other "zorbel_fetch (OTHER)"
  run curl "curl -o"
  command -v aria2c > /dev/null && run aria2c "aria2c -x$CONNECTIONS -s$CONNECTIONS"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "-- medians of ${ROUNDS} rounds (CPU = user + system time of the processes)"
for k in $KEYS; do
  secs=$(median "$k" 1); cpu=$(median "$k" 2)
  printf '%-8s %8.3f s %9.1f MB/s  CPU %6.2f s  CPU per GiB %6.2f s' "$k" "$secs" "$(echo "$TOTAL_MIB / $secs" | bc -l)" \
    "$cpu" "$(echo "$cpu * 1024 / $TOTAL_MIB" | bc -l)"
  [ "$FILES" -gt 1 ] && printf '  per file %6.1f ms' "$(echo "$secs * 1000 / $FILES" | bc -l)"
  echo
done
zs=$(median zorbel 1); zc=$(median zorbel 2)
for k in $KEYS; do
  [ "$k" = zorbel ] && continue
  printf 'zorbel vs %-7s speed %5.2fx  CPU %5.2fx\n' "$k" "$(echo "$(median "$k" 1) / $zs" | bc -l)" "$(echo "$zc / $(median "$k" 2)" | bc -l)"
done

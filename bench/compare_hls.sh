#!/usr/bin/env bash
# Interleaved HLS rounds: this build's zorbel_hls (and an older one) one process a round, each round
# timing the engine beside `cat` of the same segments (single AES-128 playlist, ~1 GiB) or beside
# `ffmpeg -c copy` (--split fmp4: the separate-audio join). See bench/README.md (HLS).
#
#   bench/compare_hls.sh [BUILD_DIR] [single|fmp4|mpegts]
#   ROUNDS=N (default 5) rounds; each round runs this build's zorbel_hls --rounds 1 and, with
#   OTHER=/path/to/an/older/zorbel_hls, the older one right after it, each with its own yardstick.
#   BUSY=N (default 0) busy loops (`while :; do :; done`) run beside the rounds, stopped at the end.
#   DIR=folder (default /tmp/zorbel_hls_bench) for the made streams; SECONDS_OF=N the stream's length
#   (default 500 for single, 150 for the split ones).
#
# Prints each round's lines (the load, the engine's time and its threads, the yardstick's time, the
# ratio), then the medians of the ratios: engine / cat for single, ffmpeg / engine for the others.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac

BUILD_DIR="${1:-build}"
KIND="${2:-single}"
ROUNDS="${ROUNDS:-5}"
OTHER="${OTHER:-}"
BUSY="${BUSY:-0}"
DIR="${DIR:-/tmp/zorbel_hls_bench}"
TOOL="$BUILD_DIR/bench/zorbel_hls"
[ -x "$TOOL" ] || { echo "build first: $TOOL is missing" >&2; exit 1; }
case "$KIND" in
  single) ARGS=(--no-ffmpeg --seconds "${SECONDS_OF:-500}") ;;
  fmp4 | mpegts) ARGS=(--split "$KIND" --seconds "${SECONDS_OF:-150}") ;;
  *) echo "kind: single, fmp4 or mpegts" >&2; exit 1 ;;
esac
WORK="$(mktemp -d /tmp/zorbel-hls-compare.XXXXXX)"
LOOPS=()
cleanup() {
  for pid in "${LOOPS[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq "$BUSY"); do
  sh -c 'while :; do :; done' &
  LOOPS+=("$!")
done

# The stream is made once (the first call makes it; its round is not counted).
"$TOOL" --dir "$DIR" "${ARGS[@]}" --rounds 0 > /dev/null

median() { sort -g "$1" | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

one() { # key, tool
  local key="$1" tool="$2" outFile="$WORK/out"
  "$tool" --dir "$DIR" "${ARGS[@]}" --rounds 1 > "$outFile" 2>&1 || true
  grep -E "round 1|HlsDownloadEngine|^    |cat \(|ffmpeg -c|ratio|DIFFERS|MISMATCH|failed" "$outFile" | sed "s/^/$key: /"
  grep -o 'HlsDownloadEngine  *[0-9.]* s' "$outFile" | awk '{print $2}' >> "$WORK/$key.engine"
  if [ "$KIND" = single ]; then
    grep -o 'ratio Zorbel / cat: [0-9.]*' "$outFile" | awk '{print $NF}' >> "$WORK/$key.ratio"
  else
    grep -o 'ratio ffmpeg / Zorbel: [0-9.]*' "$outFile" | awk '{print $NF}' >> "$WORK/$key.ratio"
  fi
}

echo "$KIND, $ROUNDS rounds interleaved, $BUSY busy loops; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  echo "-- round $round (load $(cut -d' ' -f1 /proc/loadavg))"
  one zorbel "$TOOL"
  [ -n "$OTHER" ] && one other "$OTHER"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
what="Zorbel / cat"
[ "$KIND" = single ] || what="ffmpeg / Zorbel"
for key in zorbel other; do
  [ -s "$WORK/$key.ratio" ] || continue
  echo "median $key: engine $(median "$WORK/$key.engine") s, $what $(median "$WORK/$key.ratio")x"
done

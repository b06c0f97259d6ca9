#!/usr/bin/env bash
# Side-by-side joining and audio extraction on this machine: zorbel_mux and zorbel_m4a vs ffmpeg -c
# copy doing the same job, on a ~1 GB MP4 made by ffmpeg. See bench/README.md.
#
#   bench/compare_media.sh [BUILD_DIR] [MEDIA_DIR] [OUT_DIR]
#   ROUNDS=N (default 5) rounds with the contenders interleaved; medians and ratios at the end.
#   OTHER=/folder holding an older zorbel_mux and zorbel_m4a (before/after a change), measured in each
#   round beside the others; its outputs must equal this build's byte for byte.
#   LOOPS=N (default 5) copies of the 6 s clip in the video (about 214 MB each).
#
# MEDIA_DIR (default /tmp/zorbel_media_bench) keeps the made inputs for later runs; OUT_DIR (default
# a folder under /tmp) is where the outputs go, one at a time; pass /dev/shm/... to write to tmpfs.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac

BUILD_DIR="${1:-build}"
MEDIA="${2:-/tmp/zorbel_media_bench}"
WORK="$(mktemp -d /tmp/zorbel-media.XXXXXX)"
OUT="${3:-$WORK/out}"
ROUNDS="${ROUNDS:-5}"
OTHER="${OTHER:-}"
LOOPS="${LOOPS:-5}"
MUX="$BUILD_DIR/bench/zorbel_mux"
M4A="$BUILD_DIR/bench/zorbel_m4a"
trap 'rm -rf "$WORK"' EXIT

for tool in "$MUX" "$M4A"; do [ -x "$tool" ] || { echo "build first: $tool is missing" >&2; exit 1; }; done
if [ -n "$OTHER" ]; then
  for tool in zorbel_mux zorbel_m4a; do [ -x "$OTHER/$tool" ] || { echo "OTHER has no $tool" >&2; exit 1; }; done
fi
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed for the inputs and the comparison" >&2; exit 1; }
mkdir -p "$MEDIA" "$OUT"

# The inputs, made once: incompressible 1280x720 video (a 6 s noise clip looped with -c copy) and 30 s
# of AAC, both fragmented as YouTube serves them, and the two joined by ffmpeg into one
# non-fragmented file for the extraction (the audio chunks lie about 1.4 MB apart in it).
if [ ! -s "$MEDIA/muxed.mp4" ] || [ "$(cat "$MEDIA/loops" 2>/dev/null)" != "$LOOPS" ]; then
  echo "making the inputs in $MEDIA..." >&2
  ffmpeg -v error -y -f lavfi -i "nullsrc=s=1280x720:r=25,geq=lum='random(1)*255':cb=128:cr=128" -t 6 \
    -c:v libx264 -preset ultrafast -qp 0 -g 25 -pix_fmt yuv420p "$MEDIA/clip.mp4"
  ffmpeg -v error -y -stream_loop "$((LOOPS - 1))" -i "$MEDIA/clip.mp4" -c copy \
    -movflags frag_keyframe+empty_moov+default_base_moof "$MEDIA/video.mp4"
  ffmpeg -v error -y -f lavfi -i "sine=duration=$((LOOPS * 6)):sample_rate=48000" -c:a aac -b:a 128k \
    -frag_duration 2000000 -movflags frag_keyframe+empty_moov+default_base_moof "$MEDIA/audio.mp4"
  ffmpeg -v error -y -i "$MEDIA/video.mp4" -i "$MEDIA/audio.mp4" -map 0 -map 1 -c copy "$MEDIA/muxed.mp4"
  rm -f "$MEDIA/clip.mp4"
  echo "$LOOPS" > "$MEDIA/loops"
fi
for f in video audio muxed; do cat "$MEDIA/$f.mp4" > /dev/null; done # every contender reads from the page cache
VIDEO_BYTES=$(stat -c %s "$MEDIA/video.mp4")
AUDIO_BYTES=$(stat -c %s "$MEDIA/audio.mp4")
MUXED_BYTES=$(stat -c %s "$MEDIA/muxed.mp4")

# The packets of a file's streams (one line per packet with its checksum), for the checks.
packets() { ffmpeg -v error -copyts -i "$1" -map "0:$2" -c copy -f framemd5 - | grep -v '^#'; }
packets "$MEDIA/muxed.mp4" a > "$WORK/audio.packets"
packets "$MEDIA/video.mp4" v > "$WORK/join_video.packets"
packets "$MEDIA/audio.mp4" a > "$WORK/join_audio.packets"

# One run: appends "secs cpu_secs rss_kib" to $WORK/<key>.runs and prints the run; keeps the output
# as $WORK/<key>.last for the checks of the first round.
run() { # key, name, output file, command...
  local key="$1" name="$2" out="$3"; shift 3
  rm -f "$out"
  sync
  local t0 t1 secs rss user sys cpu
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M %U %S" -o "$WORK/rss" "$@" > "$WORK/stdout" 2> "$WORK/stderr" || { echo "$name failed:"; cat "$WORK/stderr"; return 1; }
  t1=$(date +%s.%N)
  secs=$(echo "$t1 - $t0" | bc -l)
  read -r rss user sys < "$WORK/rss"
  cpu=$(echo "$user + $sys" | bc -l)
  printf '%-24s %8.3f s  CPU %6.3f s  peak RSS %7d KiB  output %11d bytes\n' "$name" "$secs" "$cpu" "$rss" "$(stat -c %s "$out")"
  echo "$secs $cpu $rss" >> "$WORK/$key.runs"
}

# The check of one output against the inputs' packets: timestamps, size and checksum of each (ffmpeg
# reads no packet durations from the audio of a fragmented file with two tracks, its own joins
# included, so durations are left out).
check() { # what, output, packet files as "stream:file"...
  local what="$1" out="$2"; shift 2
  local ok=ok pair
  for pair in "$@"; do
    packets "$out" "${pair%%:*}" | cut -d, -f2,3,5,6 > "$WORK/got"
    cut -d, -f2,3,5,6 "${pair#*:}" > "$WORK/want"
    cmp -s "$WORK/got" "$WORK/want" || ok="PACKETS DIFFER (${pair%%:*})"
  done
  echo "check $what: $ok"
}

median() { sort -g -k"$2","$2" "$WORK/$1.runs" | awk -v c="$2" '{v[NR]=$c} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

echo "join: video $VIDEO_BYTES bytes + audio $AUDIO_BYTES bytes; extract: from $MUXED_BYTES bytes; output in $OUT"
echo "$ROUNDS rounds interleaved; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  echo "-- round $round (load $(cut -d' ' -f1 /proc/loadavg))"
  run m4a "zorbel_m4a" "$OUT/z.m4a" "$M4A" "$MEDIA/muxed.mp4" "$OUT/z.m4a"
  [ "$round" = 1 ] && check "zorbel_m4a (audio packets = the input's)" "$OUT/z.m4a" "a:$WORK/audio.packets"
  if [ -n "$OTHER" ]; then
    run m4a_other "zorbel_m4a (OTHER)" "$OUT/o.m4a" "$OTHER/zorbel_m4a" "$MEDIA/muxed.mp4" "$OUT/o.m4a"
    cmp -s "$OUT/z.m4a" "$OUT/o.m4a" || echo "OUTPUT DIFFERS from OTHER's: zorbel_m4a"
    rm -f "$OUT/o.m4a"
  fi
  rm -f "$OUT/z.m4a"
  run m4a_ffmpeg "ffmpeg -vn -c:a copy" "$OUT/f.m4a" ffmpeg -v error -y -i "$MEDIA/muxed.mp4" -vn -c:a copy "$OUT/f.m4a"
  rm -f "$OUT/f.m4a"

  run mux "zorbel_mux" "$OUT/z.mp4" "$MUX" "$MEDIA/video.mp4" "$MEDIA/audio.mp4" "$OUT/z.mp4"
  [ "$round" = 1 ] && check "zorbel_mux (video and audio packets = the inputs')" "$OUT/z.mp4" \
    "v:$WORK/join_video.packets" "a:$WORK/join_audio.packets"
  if [ -n "$OTHER" ]; then
    run mux_other "zorbel_mux (OTHER)" "$OUT/o.mp4" "$OTHER/zorbel_mux" "$MEDIA/video.mp4" "$MEDIA/audio.mp4" "$OUT/o.mp4"
    cmp -s "$OUT/z.mp4" "$OUT/o.mp4" || echo "OUTPUT DIFFERS from OTHER's: zorbel_mux"
    rm -f "$OUT/o.mp4"
  fi
  rm -f "$OUT/z.mp4"
  run mux_ffmpeg "ffmpeg -c copy (join)" "$OUT/f.mp4" ffmpeg -v error -y -i "$MEDIA/video.mp4" -i "$MEDIA/audio.mp4" \
    -map 0 -map 1 -c copy "$OUT/f.mp4"
  rm -f "$OUT/f.mp4"
  # The floor: the kernel copying the video input alone, as cp does it.
  run mux_cp "cp (the video alone)" "$OUT/c.mp4" cp --reflink=never "$MEDIA/video.mp4" "$OUT/c.mp4"
  rm -f "$OUT/c.mp4"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "-- medians of $ROUNDS rounds (CPU = user + system time of the process; peak RSS from GNU time)"
KEYS="m4a m4a_ffmpeg mux mux_ffmpeg mux_cp"
[ -n "$OTHER" ] && KEYS="m4a m4a_other m4a_ffmpeg mux mux_other mux_ffmpeg mux_cp"
for k in $KEYS; do
  printf '%-11s %8.3f s  CPU %6.3f s  peak RSS %7d KiB\n' "$k" "$(median "$k" 1)" "$(median "$k" 2)" "$(median "$k" 3)"
done
for job in m4a mux; do
  for k in ffmpeg other cp; do
    [ -s "$WORK/${job}_$k.runs" ] || continue
    printf '%s: zorbel vs %-6s %6.2fx (their time / zorbel time)\n' "$job" "$k" "$(echo "$(median "${job}_$k" 1) / $(median "$job" 1)" | bc -l)"
  done
done

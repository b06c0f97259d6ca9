#!/usr/bin/env bash
# Side-by-side download speed on this machine: zorbel_fetch vs curl vs aria2c, one file served by
# nginx on 127.0.0.1. See bench/README.md.
#
#   bench/compare_fetch.sh [BUILD_DIR] [SIZE_MIB] [CONNECTIONS] [OUT_DIR]
#   ROUNDS=N (default 3) rounds with the contenders interleaved; medians and ratios at the end.
#   OTHER=/path/to/zorbel_fetch measures a second build (before/after a change) in each round.
#
# BUILD_DIR defaults to build, SIZE_MIB to 1024, CONNECTIONS to 8, OUT_DIR (where the downloads are
# written) to a folder under /tmp; pass /dev/shm/... to write to tmpfs.
set -euo pipefail

BUILD_DIR="${1:-build}"
SIZE_MIB="${2:-1024}"
CONNECTIONS="${3:-8}"
WORK="$(mktemp -d /tmp/zorbel-bench.XXXXXX)"
OUT_DIR="${4:-$WORK/out}"
FETCH="$BUILD_DIR/bench/zorbel_fetch"
PORT="${PORT:-18481}"

[ -x "$FETCH" ] || { echo "build first: $FETCH is missing" >&2; exit 1; }
mkdir -p "$WORK/www" "$WORK/logs" "$OUT_DIR"
chmod 755 "$WORK" "$WORK/www"

echo "making a ${SIZE_MIB} MiB random file..." >&2
head -c "$((SIZE_MIB * 1048576))" /dev/urandom > "$WORK/www/file.bin"
SRC_SHA="$(sha256sum "$WORK/www/file.bin" | cut -d' ' -f1)"

cat > "$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $WORK/logs/error.log;
pid $WORK/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/tmp_body;
  proxy_temp_path $WORK/tmp_proxy;
  fastcgi_temp_path $WORK/tmp_fastcgi;
  uwsgi_temp_path $WORK/tmp_uwsgi;
  scgi_temp_path $WORK/tmp_scgi;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
}
EOF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX=$!
trap 'kill $NGINX 2>/dev/null; wait $NGINX 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/file.bin" -r 0-0 && break; sleep 0.1; done

URL="http://127.0.0.1:$PORT/file.bin"
cat "$WORK/www/file.bin" > /dev/null # source in the page cache for every contender

ROUNDS="${ROUNDS:-3}"
OTHER="${OTHER:-}" # another zorbel_fetch (an older build) measured side by side

# One run: appends "secs cpu_secs rss_kib" to $WORK/<key>.runs and prints the run.
run() { # key, name, output file, command...
  local key="$1" name="$2" out="$3"; shift 3
  rm -f "$out" "$out".download "$out".download.meta
  sync
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M %U %S" -o "$WORK/rss" "$@" > "$WORK/stdout" 2> "$WORK/stderr" || { echo "$name failed:"; cat "$WORK/stderr"; return 1; }
  t1=$(date +%s.%N)
  local secs sha rss cpu
  secs=$(echo "$t1 - $t0" | bc -l)
  read -r rss user sys < "$WORK/rss"
  cpu=$(echo "$user + $sys" | bc -l)
  sha="$(sha256sum "$out" | cut -d' ' -f1)"
  printf '%-28s %8.3f s %9.1f MB/s  CPU %6.2f s  peak RSS %6d KiB  sha256 %s\n' "$name" "$secs" \
    "$(echo "$SIZE_MIB / $secs" | bc -l)" "$cpu" "$rss" "$([ "$sha" = "$SRC_SHA" ] && echo ok || echo MISMATCH)"
  echo "$secs $cpu $rss" >> "$WORK/$key.runs"
  rm -f "$out"
}

# Median of column N of a runs file.
median() { sort -g -k"$2","$2" "$WORK/$1.runs" | awk -v c="$2" '{v[NR]=$c} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

echo "file: ${SIZE_MIB} MiB, ${CONNECTIONS} connections, ${ROUNDS} rounds interleaved, output in $OUT_DIR"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
KEYS="zorbel curl"
for round in $(seq "$ROUNDS"); do
  echo "-- round $round"
  run zorbel "zorbel_fetch" "$OUT_DIR/z.bin" "$FETCH" "$URL" "$OUT_DIR/z.bin" --connections "$CONNECTIONS" --task-id bench
  if [ -n "$OTHER" ]; then
    run other "zorbel_fetch (OTHER)" "$OUT_DIR/o.bin" "$OTHER" "$URL" "$OUT_DIR/o.bin" --connections "$CONNECTIONS" --task-id bench-other
  fi
  run curl "curl -o" "$OUT_DIR/c.bin" curl -s -o "$OUT_DIR/c.bin" "$URL"
  if command -v aria2c > /dev/null; then
    run aria2c "aria2c -x$CONNECTIONS -s$CONNECTIONS" "$OUT_DIR/a.bin" aria2c -q -x"$CONNECTIONS" -s"$CONNECTIONS" \
      --allow-overwrite=true --auto-file-renaming=false -d "$OUT_DIR" -o a.bin "$URL"
  fi
done
command -v aria2c > /dev/null && KEYS="$KEYS aria2c" || echo "aria2c not installed (apt-get install aria2) - skipped"
[ -n "$OTHER" ] && KEYS="$KEYS other"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "-- medians of ${ROUNDS} rounds (CPU = user + system time of the process)"
for k in $KEYS; do
  secs=$(median "$k" 1); cpu=$(median "$k" 2)
  printf '%-8s %8.3f s %9.1f MB/s  CPU %6.2f s  CPU per GiB %6.2f s\n' "$k" "$secs" "$(echo "$SIZE_MIB / $secs" | bc -l)" \
    "$cpu" "$(echo "$cpu * 1024 / $SIZE_MIB" | bc -l)"
done
zs=$(median zorbel 1); zc=$(median zorbel 2)
for k in $KEYS; do
  [ "$k" = zorbel ] && continue
  printf 'zorbel vs %-7s speed %5.2fx  CPU %5.2fx\n' "$k" "$(echo "$(median "$k" 1) / $zs" | bc -l)" "$(echo "$zc / $(median "$k" 2)" | bc -l)"
done

#!/usr/bin/env bash
# Downloads one torrent from a local swarm with zorbel_torrent, a python3-libtorrent leecher and
# aria2c, one after the other, and prints wall time, MB/s, CPU (user + system) and peak resident
# memory of each, and whether the SHA-256 of what each wrote matches the source.
#
#   bench/compare_torrent.sh [BUILD_DIR] [SIZE_MIB] [WORK_DIR]
#
# Defaults: build, 256, /dev/shm/zorbel_torrent_bench (tmpfs). The swarm, all on 127.0.0.1: a random
# payload and its v1 .torrent (piece size PIECE, default 262144), Debian's opentracker serving it, and
# four seeds: two python3-libtorrent sessions, transmission-daemon and aria2c (DHT, LPD, PEX, UPnP
# and NAT-PMP off everywhere). ROUNDS (default 1) runs the three leechers that many times,
# interleaved. PORT (default 18611) is the first of the ports used. Run by hand; never in CI.
set -euo pipefail

BUILD=${1:-build}
SIZE_MIB=${2:-256}
WORK=${3:-/dev/shm/zorbel_torrent_bench}
PIECE=${PIECE:-262144}
ROUNDS=${ROUNDS:-1}
PORT=${PORT:-18611}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PEER="$HERE/tests/services/torrent/peers/libtorrent_peer.py"
PY=/usr/bin/python3
ZORBEL="$BUILD/bench/zorbel_torrent"
[ -x "$ZORBEL" ] || { echo "no $ZORBEL: build first" >&2; exit 2; }
for tool in opentracker transmission-daemon aria2c /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
$PY -c "import libtorrent" || { echo "python3-libtorrent missing" >&2; exit 2; }

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

rm -rf "$WORK"
mkdir -p "$WORK/seed" "$WORK/tr/config" "$WORK/tr/watch"
chmod 755 "$WORK"
echo "payload: $SIZE_MIB MiB in $WORK" >&2
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/seed/payload.bin"
TRACKER="http://127.0.0.1:$PORT/announce"
$PY "$PEER" make "$WORK/seed/payload.bin" "$WORK/t.torrent" "$PIECE" "$TRACKER"
HASH=$($PY -c "import libtorrent as lt, sys; print(lt.torrent_info(sys.argv[1]).info_hash())" "$WORK/t.torrent")
echo "$HASH" > "$WORK/whitelist"
chmod 644 "$WORK/whitelist"
SOURCE_SHA=$(sha256sum "$WORK/seed/payload.bin" | cut -d' ' -f1)

opentracker -i 127.0.0.1 -p "$PORT" -P "$PORT" -d "$WORK" -w whitelist > "$WORK/opentracker.log" 2>&1 &
PIDS+=($!)

# Four seeds.
sleep 1000000 | $PY "$PEER" seed "$WORK/t.torrent" "$WORK/seed" $((PORT + 1)) > "$WORK/seed1.log" 2>&1 &
PIDS+=($!)
sleep 1000000 | $PY "$PEER" seed "$WORK/t.torrent" "$WORK/seed" $((PORT + 2)) > "$WORK/seed2.log" 2>&1 &
PIDS+=($!)
cat > "$WORK/tr/config/settings.json" <<EOF
{ "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": $((PORT + 3)),
  "peer-port-random-on-start": false, "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,
  "port-forwarding-enabled": false, "utp-enabled": true, "encryption": 0, "rpc-enabled": false,
  "blocklist-enabled": false, "download-dir": "$WORK/seed", "watch-dir-enabled": true,
  "watch-dir": "$WORK/tr/watch", "message-level": 1, "speed-limit-up-enabled": false,
  "upload-slots-per-torrent": 50 }
EOF
cp "$WORK/t.torrent" "$WORK/tr/watch/"
transmission-daemon -f -g "$WORK/tr/config" > "$WORK/transmission.log" 2>&1 &
PIDS+=($!)
aria2c --dir="$WORK/seed" --check-integrity=true --seed-ratio=0.0 --listen-port=$((PORT + 4)) \
  --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --file-allocation=none --summary-interval=0 --quiet=true --dht-file-path="$WORK/dht.dat" \
  "$WORK/t.torrent" > "$WORK/aria2-seed.log" 2>&1 &
PIDS+=($!)

# Until the tracker lists the four seeds.
echo "waiting for the seeds to reach the tracker" >&2
$PY - "$PORT" "$HASH" <<'EOF'
import sys, time, urllib.request, binascii
port, h = sys.argv[1], binascii.unhexlify(sys.argv[2])
q = "info_hash=" + "".join("%%%02x" % b for b in h)
q += "&peer_id=-CMP001-watchwatchwa&port=1&uploaded=0&downloaded=0&left=1&compact=1&numwant=80&event=started"
deadline = time.time() + 180
while time.time() < deadline:
    try:
        body = urllib.request.urlopen("http://127.0.0.1:%s/announce?%s" % (port, q), timeout=2).read()
        at = body.find(b"5:peers")
        if at >= 0:
            colon = body.index(b":", at + 7)
            n = int(body[at + 7:colon]) // 6
            seeds = [body[colon + 1 + 6 * i:colon + 7 + 6 * i] for i in range(n)]
            seeds = [s for s in seeds if s[4:] != b"\x00\x01"]
            if len(seeds) >= 4:
                sys.exit(0)
    except Exception:
        pass
    time.sleep(0.5)
sys.exit("the four seeds did not reach the tracker")
EOF

measure() { # NAME OUTDIR command...
  local name=$1 out=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.$name" "$@" > "$WORK/out.$name" 2> "$WORK/err.$name" || {
    echo "$name failed: $(tail -3 "$WORK/err.$name")" >&2
    echo "FAILED" >> "$WORK/results"
    return
  }
  read -r wall user sys rss < "$WORK/time.$name"
  local sha ok
  sha=$(sha256sum "$out/payload.bin" 2>/dev/null | cut -d' ' -f1)
  ok=$([ "$sha" = "$SOURCE_SHA" ] && echo yes || echo NO)
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v mib="$SIZE_MIB" -v ok="$ok" \
    'BEGIN { printf "%-11s %8.2f s %8.1f MB/s %7.2f s CPU %8.1f MiB peak  sha256 %s\n", n, w, mib * 1.048576 / w, u + s, m / 1024, ok }' \
    | tee -a "$WORK/results"
  rm -rf "$out"
}

: > "$WORK/results"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round" >&2
  measure zorbel "$WORK/zorbel" "$ZORBEL" "$WORK/t.torrent" "$WORK/zorbel" --dht none
  measure libtorrent "$WORK/lt" $PY "$PEER" leech "$WORK/t.torrent" "$WORK/lt" $((PORT + 10 + round))
  measure aria2c "$WORK/aria2" aria2c --dir="$WORK/aria2" --seed-time=0 --enable-dht=false --enable-dht6=false \
    --bt-enable-lpd=false --enable-peer-exchange=false --listen-port=$((PORT + 30 + round)) --file-allocation=none \
    --summary-interval=0 --quiet=true --bt-hash-check-seed=false --dht-file-path="$WORK/dht2.dat" "$WORK/t.torrent"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

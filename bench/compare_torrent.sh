#!/usr/bin/env bash
# Downloads one torrent from a local swarm with zorbel_torrent, a python3-libtorrent leecher and
# aria2c, one after the other, and prints wall time, MB/s, CPU (user + system) and peak resident
# memory of each, and whether what each wrote matches the source (SHA-256).
#
#   bench/compare_torrent.sh [BUILD_DIR] [SIZE_MIB] [WORK_DIR]
#
# Defaults: build, 256, /dev/shm/zorbel_torrent_bench (tmpfs). Everything runs on 127.0.0.1, with
# DHT, LPD, PEX, UPnP and NAT-PMP off everywhere. SCENARIO picks the swarm:
#   four          a random payload and its v1 .torrent (piece size PIECE, default 262144), Debian's
#                 opentracker, and four seeds: two python3-libtorrent sessions, transmission-daemon
#                 and aria2c (the default)
#   transmission  the same payload from transmission-daemon alone, started afresh before each
#                 leecher
#   files         FILES files (default 5000) of MIN_BYTES (default 10000) to MAX_BYTES (default
#                 1000000) bytes (log-uniform, about 1.07 GB for 5000) from the four seeds
#   delay         the four seeds behind a link (bench/zorbel_torrent_link) that holds every chunk and
#                 datagram DELAY_MS (default 20) ms each way, a 40 ms round trip, and drops LOSS
#                 (default 0) percent of the datagrams
#   utp           two libtorrent seeds and transmission-daemon reachable over uTP alone (the link
#                 takes no TCP), DELAY_MS 20 and LOSS 0.5 by default; aria2c, which has no uTP, sits
#                 this one out. LINK_TCP=1 lets TCP through as well (the same swarm over TCP, to
#                 weigh a uTP peer against a TCP one)
#   comeback      two libtorrent seeds, each sending at most RATE (default 1048576) bytes a second,
#                 started afresh for every leecher; both are stopped STOP (default 10) s after the
#                 leecher starts, and the first is started again BACK (default 50) s after it, on
#                 the same port with the same data (a seed again, at the same rate). The tracker is
#                 the bench's own: it always lists both seeds (as opentracker keeps listing a peer
#                 that went away without a "stopped" announce) and asks for an announce every
#                 INTERVAL (default 30) s. Each line adds when the seed was back and when the
#                 leecher first had it as a peer (seen by the seed), and for zorbel_torrent when its
#                 progress lines counted a peer again. SIZE_MIB defaults to 32 here, LIMIT to 150
#   pieces        N (default 24) pieces of PIECE bytes (default 64 MiB here) and N python3-libtorrent
#                 peers, peer k holding piece k alone: each has its own sparse copy of the payload
#                 with only that piece's bytes written (the holes read as zeros, so its check finds
#                 that piece alone) and wants nothing. Each leecher has LIMIT (default 50) s; the line
#                 gives the bytes of the pieces in what it wrote that match the torrent's hashes, and
#                 for zorbel_torrent and the libtorrent leecher the last progress they printed.
#                 SIZE_MIB is ignored; WORK_DIR needs about 3 x N x PIECE bytes free (df -h) and a
#                 disk file system: libtorrent reads the holes through mmap, which on tmpfs fills them
#                 (the default here is /var/tmp/zorbel_torrent_pieces)
#   silent        one python3-libtorrent seed (sending at most RATE bytes a second when RATE is set)
#                 and SILENT (default 1) peers of bench/silent_peer.py that have every piece, unchoke,
#                 take requests and answer only the first ANSWERS (default 0) of them, then nothing
# Behind the link the leechers learn the link's ports from a tracker of the bench's own. ROUNDS
# (default 1) runs the leechers that many times, interleaved; BEFORE=path/to/an/older/zorbel_torrent
# adds it as a fourth leecher, for before and after figures from one swarm. PORT (default 18611) is
# the first of the ports used; LIMIT (default 600) the seconds a leecher may take. BUSY=N runs N busy
# loops (`while :; do :; done`) beside the leechers (not while the swarm is made). The load average
# is printed with every round; the medians at the end.
# Run by hand; never in CI.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac

BUILD=${1:-build}
SIZE_MIB=${2:-256}
[ "${SCENARIO:-}" = comeback ] && SIZE_MIB=${2:-32}
WORK=${3:-/dev/shm/zorbel_torrent_bench}
[ "${SCENARIO:-}" = pieces ] && WORK=${3:-/var/tmp/zorbel_torrent_pieces}
SCENARIO=${SCENARIO:-four}
[ "$SCENARIO" = pieces ] && PIECE=${PIECE:-67108864}
PIECE=${PIECE:-262144}
ROUNDS=${ROUNDS:-1}
PORT=${PORT:-18611}
FILES=${FILES:-5000}
MIN_BYTES=${MIN_BYTES:-10000}
MAX_BYTES=${MAX_BYTES:-1000000}
BUSY=${BUSY:-0}
BEFORE=${BEFORE:-}
[ "${SCENARIO:-}" = comeback ] && LIMIT=${LIMIT:-150}
[ "${SCENARIO:-}" = pieces ] && LIMIT=${LIMIT:-50}
N=${N:-24}
LIMIT=${LIMIT:-600}
[ "$SCENARIO" = silent ] && RATE=${RATE:-0}
RATE=${RATE:-1048576}
SILENT=${SILENT:-1}
ANSWERS=${ANSWERS:-0}
STOP=${STOP:-10}
BACK=${BACK:-50}
INTERVAL=${INTERVAL:-30}
case "$SCENARIO" in
  utp) DELAY_MS=${DELAY_MS:-20}; LOSS=${LOSS:-0.5} ;;
  delay) DELAY_MS=${DELAY_MS:-20}; LOSS=${LOSS:-0} ;;
  four|transmission|files|comeback|pieces|silent) DELAY_MS=0; LOSS=0 ;;
  *) echo "SCENARIO is four, transmission, files, delay, utp, comeback, pieces or silent" >&2; exit 2 ;;
esac
HERE=$(cd "$(dirname "$0")/.." && pwd)
PEER="$HERE/tests/services/torrent/peers/libtorrent_peer.py"
PY=/usr/bin/python3
ZORBEL="$BUILD/bench/zorbel_torrent"
LINK="$BUILD/bench/zorbel_torrent_link"
[ -x "$ZORBEL" ] || { echo "no $ZORBEL: build first" >&2; exit 2; }
for tool in opentracker transmission-daemon aria2c /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
$PY -c "import libtorrent" || { echo "python3-libtorrent missing" >&2; exit 2; }

PIDS=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for f in "$WORK"/seedA2.*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

rm -rf "$WORK"
mkdir -p "$WORK/seed" "$WORK/tr/config" "$WORK/tr/watch"
chmod 755 "$WORK"
# One piece a peer: a self-contained run (its own payload, seeds and leecher loop).
if [ "$SCENARIO" = pieces ]; then
  TOTAL_BYTES=$((N * PIECE))
  echo "payload: $N pieces of $PIECE bytes in $WORK" >&2
  head -c "$TOTAL_BYTES" /dev/urandom > "$WORK/seed/payload.bin"
  TRACKER="http://127.0.0.1:$PORT/announce"
  $PY "$PEER" make "$WORK/seed/payload.bin" "$WORK/t.torrent" "$PIECE" "$TRACKER"
  HASH=$($PY -c "import libtorrent as lt, sys; print(lt.torrent_info(sys.argv[1]).info_hash())" "$WORK/t.torrent")
  echo "$HASH" > "$WORK/whitelist"
  chmod 644 "$WORK/whitelist"
  # Peer k's copy: the full length, sparse, with piece k's bytes alone.
  for k in $(seq 0 $((N - 1))); do
    mkdir -p "$WORK/p$k"
    truncate -s "$TOTAL_BYTES" "$WORK/p$k/payload.bin"
    dd if="$WORK/seed/payload.bin" of="$WORK/p$k/payload.bin" bs="$PIECE" skip="$k" seek="$k" count=1 conv=notrunc status=none
  done
  rm -f "$WORK/seed/payload.bin"
  opentracker -i 127.0.0.1 -p "$PORT" -P "$PORT" -d "$WORK" -w whitelist > "$WORK/opentracker.log" 2>&1 &
  PIDS+=($!)
  # A peer with what its check found, wanting nothing more (all its pieces at priority 0); prints
  # READY <pieces it has> once checked, runs until killed.
  for k in $(seq 0 $((N - 1))); do
    $PY - "$PEER" "$WORK/t.torrent" "$WORK/p$k" $((PORT + 100 + k)) > "$WORK/peer$k.log" 2>&1 <<'EOF' &
import importlib.util, sys, time
spec = importlib.util.spec_from_file_location("peer", sys.argv[1])
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)
lt = peer.lt
ses = peer.session(int(sys.argv[4]))
ti = lt.torrent_info(sys.argv[2])
h = ses.add_torrent({"ti": ti, "save_path": sys.argv[3], "flags": lt.torrent_flags.paused})
h.prioritize_pieces([0] * ti.num_pieces())
h.resume()
checking = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
while h.status().state in checking or h.status().state == lt.torrent_status.queued_for_checking:
    time.sleep(0.1)
h.force_reannounce()
print("READY %d" % h.status().num_pieces, flush=True)
while True:
    time.sleep(1)
EOF
    PIDS+=($!)
  done
  tries=0
  until [ "$(grep -l READY "$WORK"/peer*.log 2>/dev/null | wc -l)" -ge "$N" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || { echo "the peers did not check their data" >&2; exit 1; }
    sleep 0.2
  done
  echo "peers ready, pieces each: $(cat "$WORK"/peer*.log | awk '$1 == "READY" { print $2 }' | sort | uniq -c | tr '\n' ' ')" >&2
  sleep 3
  # Bytes of the pieces in FILE whose SHA-1 matches the torrent's.
  verified() { # FILE
    $PY - "$WORK/t.torrent" "$1" <<'EOF'
import hashlib, os, sys, libtorrent as lt
ti = lt.torrent_info(sys.argv[1])
good = 0
if os.path.exists(sys.argv[2]):
    with open(sys.argv[2], "rb") as f:
        for i in range(ti.num_pieces()):
            f.seek(i * ti.piece_length())
            if hashlib.sha1(f.read(ti.piece_size(i))).digest() == bytes(ti.hash_for_piece(i)):
                good += ti.piece_size(i)
print(good)
EOF
  }
  pieces_measure() { # NAME OUTDIR command...
    local name=$1 out=$2
    shift 2
    rm -rf "$out"
    mkdir -p "$out"
    local load
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.$name" timeout "$LIMIT" "$@" > "$WORK/out.$name" 2> "$WORK/err.$name" || true
    read -r wall user sys rss < <(tail -1 "$WORK/time.$name")
    local bytes own=-
    bytes=$(verified "$out/payload.bin")
    case "$name" in
      zorbel) own=$(grep -E '^ *[0-9.]+%' "$WORK/err.$name" | tail -1 | awk '{ print $1 }') ;;
      libtorrent) own=$(grep -E '^ *[0-9.]+%' "$WORK/err.$name" | tail -1 | awk '{ print $1 }') ;;
    esac
    awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v b="$bytes" -v t="$TOTAL_BYTES" -v l="$load" -v o="$own" \
      'BEGIN { printf "%-11s %8.2f s %6d MiB verified (%.1f%%) %8.1f MB/s %7.2f s CPU %8.1f MiB peak  load %5s  own report %s\n", n, w, b / 1048576, 100 * b / t, b / 1e6 / w, u + s, m / 1024, l, o }' \
      | tee -a "$WORK/results"
    cp "$WORK/err.$name" "$WORK/err.$name.$round"
    rm -rf "$out"
  }
  : > "$WORK/results"
  echo "scenario pieces: $N pieces of $PIECE bytes, peer k holds piece k, $LIMIT s a leecher" | tee -a "$WORK/results"
  for round in $(seq 1 "$ROUNDS"); do
    echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$WORK/results"
    pieces_measure zorbel "$WORK/zorbel" "$ZORBEL" "$WORK/t.torrent" "$WORK/zorbel" --dht none
    pieces_measure aria2c "$WORK/aria2" aria2c --dir="$WORK/aria2" --seed-time=0 --enable-dht=false --enable-dht6=false \
      --bt-enable-lpd=false --enable-peer-exchange=false --listen-port=$((PORT + 30 + round)) --file-allocation=none \
      --summary-interval=0 --quiet=true --bt-hash-check-seed=false --dht-file-path="$WORK/dht2.dat" "$WORK/t.torrent"
    pieces_measure libtorrent "$WORK/lt" $PY "$PEER" leech "$WORK/t.torrent" "$WORK/lt" $((PORT + 10 + round))
  done
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "medians of $ROUNDS rounds:"
  awk '$3 == "s" && $6 == "verified" { w[$1] = w[$1] " " $2; b[$1] = b[$1] " " $4; r[$1] = r[$1] " " $8; c[$1] = c[$1] " " $10; m[$1] = m[$1] " " $13 }
       function median(list,   a, n, i, j, t) { n = split(list, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
                                              return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
       END { for (k in w) printf "%-11s %8.2f s %6d MiB verified %8.1f MB/s %7.2f s CPU %8.1f MiB peak\n", k, median(w[k]), median(b[k]), median(r[k]), median(c[k]), median(m[k]) }' "$WORK/results"
  cleanup
  rm -rf "$WORK"
  exit 0
fi
if [ "$SCENARIO" = files ]; then
  echo "payload: $FILES files in $WORK" >&2
  $PY - "$WORK/seed/payload" "$FILES" "$MIN_BYTES" "$MAX_BYTES" <<'EOF'
import math, os, random, sys
folder, count, low, high = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(43)
os.makedirs(folder)
for i in range(count):
    size = int(math.exp(random.uniform(math.log(low), math.log(high))))
    sub = os.path.join(folder, "d%02d" % (i % 50))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
  DATA="$WORK/seed/payload"
else
  echo "payload: $SIZE_MIB MiB in $WORK" >&2
  head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/seed/payload.bin"
  DATA="$WORK/seed/payload.bin"
fi
TOTAL_BYTES=$(du -sb "$DATA" | cut -f1)
TRACKER="http://127.0.0.1:$PORT/announce"
$PY "$PEER" make "$DATA" "$WORK/t.torrent" "$PIECE" "$TRACKER"
HASH=$($PY -c "import libtorrent as lt, sys; print(lt.torrent_info(sys.argv[1]).info_hash())" "$WORK/t.torrent")
echo "$HASH" > "$WORK/whitelist"
chmod 644 "$WORK/whitelist"
# One digest for a file or a folder (the SHA-256 of the SHA-256 of every file, by relative path);
# "missing" when there is nothing.
digest() {
  if [ -f "$1" ]; then sha256sum "$1" | cut -d' ' -f1
  elif [ -d "$1" ]; then (cd "$1" && find . -type f ! -name '.*.resume' -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
  else echo missing; fi
}
SOURCE_SHA=$(digest "$WORK/seed/$(basename "$DATA")")

if [ "$SCENARIO" != comeback ]; then
opentracker -i 127.0.0.1 -p "$PORT" -P "$PORT" -d "$WORK" -w whitelist > "$WORK/opentracker.log" 2>&1 &
PIDS+=($!)
fi

# The seeds, on PORT+1 to PORT+4.
SEEDS=()
# The libtorrent seeds run until their input ends: a FIFO this script holds open, closed when it
# exits.
mkfifo "$WORK/seeds.fifo"
exec 3<> "$WORK/seeds.fifo"
seed_libtorrent() { # PORT [UPLOAD_BYTES_PER_SECOND]
  $PY "$PEER" seed "$WORK/t.torrent" "$WORK/seed" "$1" ${2:+"$2"} <&3 > "$WORK/seed$1.log" 2>&1 &
  PIDS+=($!)
  SEEDS+=("$1")
}
seed_transmission() { # PORT
  cat > "$WORK/tr/config/settings.json" <<EOF
{ "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": $1,
  "peer-port-random-on-start": false, "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,
  "port-forwarding-enabled": false, "utp-enabled": true, "encryption": 0, "rpc-enabled": false,
  "blocklist-enabled": false, "download-dir": "$WORK/seed", "watch-dir-enabled": true,
  "watch-dir": "$WORK/tr/watch", "message-level": 1, "speed-limit-up-enabled": false,
  "upload-slots-per-torrent": 50 }
EOF
  cp "$WORK/t.torrent" "$WORK/tr/watch/"
  transmission-daemon -f -g "$WORK/tr/config" > "$WORK/transmission.log" 2>&1 &
  TR_PID=$!
  TR_PORT=$1
  PIDS+=($!)
  SEEDS+=("$1")
}
# transmission-daemon takes one connection per address: once a leecher on 127.0.0.1 has finished,
# it turns every later one from 127.0.0.1 away. Alone, it starts afresh (from its own resume data)
# before each leecher, so that every leecher meets the same seed.
fresh_transmission() {
  kill "$TR_PID" 2>/dev/null || true
  wait "$TR_PID" 2>/dev/null || true
  transmission-daemon -f -g "$WORK/tr/config" >> "$WORK/transmission.log" 2>&1 &
  TR_PID=$!
  PIDS+=($!)
  local tries=0
  until ss -ltn "sport = :$TR_PORT" | grep -q LISTEN; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "transmission-daemon did not listen again" >&2; exit 1; }
    sleep 0.1
  done
  sleep 2
}
seed_aria2() { # PORT
  aria2c --dir="$WORK/seed" --check-integrity=true --seed-ratio=0.0 --listen-port="$1" \
    --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --file-allocation=none --summary-interval=0 --quiet=true --dht-file-path="$WORK/dht.dat" \
    "$WORK/t.torrent" > "$WORK/aria2-seed.log" 2>&1 &
  PIDS+=($!)
  SEEDS+=("$1")
}
seed_silent() { # PORT
  $PY "$HERE/bench/silent_peer.py" "$WORK/t.torrent" "$DATA" "$1" "http://127.0.0.1:$PORT/announce" "$ANSWERS" \
    > "$WORK/silent$1.log" 2>&1 &
  PIDS+=($!)
  SEEDS+=("$1")
}
case "$SCENARIO" in
  comeback) ;;
  silent)
    if [ "$RATE" -gt 0 ]; then seed_libtorrent $((PORT + 1)) "$RATE"; else seed_libtorrent $((PORT + 1)); fi
    for k in $(seq 1 "$SILENT"); do seed_silent $((PORT + 40 + k)); done ;;
  transmission) seed_transmission $((PORT + 3)) ;;
  utp) seed_libtorrent $((PORT + 1)); seed_libtorrent $((PORT + 2)); seed_transmission $((PORT + 3)) ;;
  *) seed_libtorrent $((PORT + 1)); seed_libtorrent $((PORT + 2)); seed_transmission $((PORT + 3)); seed_aria2 $((PORT + 4)) ;;
esac

# Until the tracker lists every seed (each announces once it has checked its data).
[ "$SCENARIO" = comeback ] || {
echo "waiting for ${#SEEDS[@]} seeds to reach the tracker" >&2
$PY - "$PORT" "$HASH" "${#SEEDS[@]}" <<'EOF'
import sys, time, urllib.request, binascii
port, h, want = sys.argv[1], binascii.unhexlify(sys.argv[2]), int(sys.argv[3])
q = "info_hash=" + "".join("%%%02x" % b for b in h)
q += "&peer_id=-CMP001-watchwatchwa&port=1&uploaded=0&downloaded=0&left=1&compact=1&numwant=80&event=started"
deadline = time.time() + 600
while time.time() < deadline:
    try:
        body = urllib.request.urlopen("http://127.0.0.1:%s/announce?%s" % (port, q), timeout=2).read()
        at = body.find(b"5:peers")
        if at >= 0:
            colon = body.index(b":", at + 7)
            n = int(body[at + 7:colon]) // 6
            seeds = [body[colon + 1 + 6 * i:colon + 7 + 6 * i] for i in range(n)]
            seeds = [s for s in seeds if s[4:] not in (b"\x00\x01", b"\x1a\xe1")]
            if len(seeds) >= want:
                sys.exit(0)
    except Exception:
        pass
    time.sleep(0.5)
sys.exit("the seeds did not reach the tracker")
EOF
}

# A tracker on PORT that answers every announce with the same peers on 127.0.0.1 (PEER_PORTS) and
# asks for the next announce after INTERVAL seconds; its output goes to LOG.
fixed_tracker() { # PORT INTERVAL LOG PEER_PORTS...
  local port=$1 interval=$2 log=$3
  shift 3
  $PY - "$port" "$interval" "$@" > "$log" 2>&1 <<'EOF' &
import http.server, socket, struct, sys
port, interval, seeds = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
peers = b"".join(socket.inet_aton("127.0.0.1") + struct.pack(">H", p) for p in seeds)
body = b"d8:intervali%de12:min intervali%de5:peers%d:" % (interval, interval, len(peers)) + peers + b"e"
class Tracker(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Tracker).serve_forever()
EOF
  PIDS+=($!)
}

# The comeback swarm: a tracker that always lists both seeds, and seeds started for each leecher.
if [ "$SCENARIO" = comeback ]; then
  fixed_tracker "$PORT" "$INTERVAL" "$WORK/tracker.log" $((PORT + 1)) $((PORT + 2))
  sleep 0.5
fi
# A rate-limited libtorrent seed for the comeback swarm (the test peer's session and limit); prints
# READY <epoch seconds> once seeding and PEER <epoch seconds> when a leecher first connected; runs until
# killed (the script stops each one it started).
comeback_seed() { # PORT LOG
  $PY - "$PEER" "$WORK/t.torrent" "$WORK/seed" "$1" "$RATE" $((PORT + 1)) $((PORT + 2)) > "$2" 2>&1 <<'EOF' &
import importlib.util, sys, time
spec = importlib.util.spec_from_file_location("peer", sys.argv[1])
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)
lt = peer.lt
ses = peer.session(int(sys.argv[4]))
ses.apply_settings({"upload_rate_limit": int(sys.argv[5])})
f = lt.ip_filter()
f.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
ses.set_peer_class_filter(f)
h, _ = peer.add(ses, sys.argv[2], sys.argv[3])
while h.status().state != lt.torrent_status.seeding:
    time.sleep(0.02)
print("READY %.3f" % time.time(), flush=True)
# A leecher connected to it, not its own attempts at the other seed's address (the tracker lists both).
seeds = {int(p) for p in sys.argv[6:]}
waiting = lt.peer_info.connecting | lt.peer_info.handshake
while not [p for p in h.get_peer_info() if p.ip[1] not in seeds and not p.flags & waiting]:
    time.sleep(0.05)
print("PEER %.3f" % time.time(), flush=True)
while True:
    time.sleep(1)
EOF
  echo $!
}
# Starts both seeds for one leecher, and returns once both seed.
comeback_start() { # NAME
  SEED_A=$(comeback_seed $((PORT + 1)) "$WORK/seedA.$1.log")
  SEED_B=$(comeback_seed $((PORT + 2)) "$WORK/seedB.$1.log")
  PIDS+=("$SEED_A" "$SEED_B")
  local tries=0
  until grep -q READY "$WORK/seedA.$1.log" && grep -q READY "$WORK/seedB.$1.log"; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { echo "comeback seeds not ready" >&2; exit 1; }
    sleep 0.1
  done
}
# Run beside the leecher from its start (epoch START): stops both seeds at STOP s, starts the first
# again at BACK s, and writes when it was back and when it first had a peer (seconds since START).
comeback_script() { # NAME START
  sleep $((STOP))
  kill "$SEED_A" "$SEED_B" 2>/dev/null || true
  sleep $((BACK - STOP))
  local pid
  pid=$(comeback_seed $((PORT + 1)) "$WORK/seedA2.$1.log")
  echo "$pid" > "$WORK/seedA2.$1.pid"
  while :; do
    if grep -q PEER "$WORK/seedA2.$1.log" 2>/dev/null; then break; fi
    sleep 0.1
  done
}
comeback_times() { # NAME START -> "back <s> s  peer again <s> s"
  awk -v s="$2" '$1 == "READY" { b = $2 - s } $1 == "PEER" { p = $2 - s }
    END { if (b == "") printf "back - s  peer again - s"; else if (p == "") printf "back %.1f s  peer again - s", b; else printf "back %.1f s  peer again %.1f s", b, p }' \
    "$WORK/seedA2.$1.log" 2>/dev/null || echo "back - s  peer again - s"
}

# Behind the link: the leechers ask a tracker of our own that names the link's ports only.
LEECH_TORRENT="$WORK/t.torrent"
if [ "$SCENARIO" = delay ] || [ "$SCENARIO" = utp ]; then
  PAIRS=()
  FRONTS=()
  for s in "${SEEDS[@]}"; do PAIRS+=("$((s + 40)):$s"); FRONTS+=("$((s + 40))"); done
  LINK_ARGS=(--delay "$DELAY_MS" --loss "$LOSS")
  [ "$SCENARIO" = utp ] && [ "${LINK_TCP:-0}" != 1 ] && LINK_ARGS+=(--no-tcp)
  "$LINK" "${LINK_ARGS[@]}" "${PAIRS[@]}" > "$WORK/link.log" 2>&1 &
  PIDS+=($!)
  LEECH_TRACKER_PORT=$((PORT + 50))
  fixed_tracker "$LEECH_TRACKER_PORT" 60 "$WORK/leech-tracker.log" "${FRONTS[@]}"
  LEECH_TORRENT="$WORK/tl.torrent"
  $PY - "$WORK/t.torrent" "$LEECH_TORRENT" "http://127.0.0.1:$LEECH_TRACKER_PORT/announce" <<'EOF'
import sys, libtorrent as lt
t = lt.bdecode(open(sys.argv[1], "rb").read())
t[b"announce"] = sys.argv[3].encode()
open(sys.argv[2], "wb").write(lt.bencode(t))
EOF
  sleep 1
fi

measure() { # NAME OUTDIR command...
  local name=$1 out=$2
  shift 2
  if [ "$SCENARIO" = transmission ]; then fresh_transmission; fi
  rm -rf "$out"
  mkdir -p "$out"
  sync
  local load start script=
  if [ "$SCENARIO" = comeback ]; then
    rm -f "$WORK/seedA2.$name.log" "$WORK/seedA2.$name.pid"
    comeback_start "$name"
    start=$(date +%s.%N)
    comeback_script "$name" "$start" &
    script=$!
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.$name" timeout "$LIMIT" "$@" > "$WORK/out.$name" 2> "$WORK/err.$name" || {
    echo "$name failed: $(tail -3 "$WORK/err.$name")" >&2
    echo "$name FAILED" >> "$WORK/results"
    [ -z "$script" ] || comeback_report "$name" "$start"
    return
  }
  read -r wall user sys rss < "$WORK/time.$name"
  local sha ok peers=-
  sha=$(digest "$out/$(basename "$DATA")")
  ok=$([ "$sha" = "$SOURCE_SHA" ] && echo yes || echo NO)
  local gap=-
  case "$name" in
    zorbel*)
      peers=$(grep -o 'peers [0-9]* (uTP [0-9]*)' "$WORK/err.$name" | sort -t' ' -k2 -n | tail -1 | tr -d '()' | awk '{print $2 "/" $4}')
      # The longest wait between two progress lines (each ends with "at <seconds since the start> s").
      gap=$(awk '$1 ~ /%$/ && $(NF - 2) == "at" { t = $(NF - 1); if (seen && t - last > g) g = t - last; last = t; seen = 1 } END { printf "%.2f", g }' "$WORK/err.$name")
      ;;
  esac
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v bytes="$TOTAL_BYTES" -v ok="$ok" -v l="$load" -v p="$peers" -v g="$gap" \
    'BEGIN { printf "%-11s %8.2f s %8.1f MB/s %7.2f s CPU %8.1f MiB peak  sha256 %-3s  load %5s  peers/uTP %s  longest gap %s s\n", n, w, bytes / 1e6 / w, u + s, m / 1024, ok, l, p, g }' \
    | tee -a "$WORK/results"
  [ -z "$script" ] || comeback_report "$name" "$start"
  cp "$WORK/err.$name" "$WORK/err.$name.$round"
  rm -rf "$out"
}
comeback_report() { # NAME START
  local again=
  # zorbel_torrent: the first progress line after the stop with a peer again.
  case "$1" in
    zorbel*) again=$(awk -v stop="$STOP" '$1 ~ /%$/ && $(NF - 2) == "at" { for (i = 1; i < NF; i++) if ($i == "peers") n = $(i + 1)
               t = $(NF - 1); if (t > stop + 1 && n == 0) gone = 1; if (gone && n > 0) { printf "%.1f", t; exit } }' "$WORK/err.$1") ;;
  esac
  echo "$1 comeback: $(comeback_times "$1" "$2")${again:+  zorbel peers again $again s}" | tee -a "$WORK/results"
  comeback_stop "$1"
}
comeback_stop() { # NAME
  kill "$script" 2>/dev/null || true
  wait "$script" 2>/dev/null || true
  kill "$SEED_A" "$SEED_B" 2>/dev/null || true
  [ -f "$WORK/seedA2.$1.pid" ] && kill "$(cat "$WORK/seedA2.$1.pid")" 2>/dev/null || true
  sleep 1
}

: > "$WORK/results"
for _ in $(seq 1 "$BUSY"); do
  (while :; do :; done) &
  PIDS+=($!)
done
echo "scenario $SCENARIO${LINK_TCP:+ (TCP on the link)}, $TOTAL_BYTES bytes, delay $DELAY_MS ms each way, loss $LOSS %, $BUSY busy loops" | tee -a "$WORK/results"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$WORK/results"
  measure zorbel "$WORK/zorbel" "$ZORBEL" "$LEECH_TORRENT" "$WORK/zorbel" --dht none
  if [ -n "$BEFORE" ]; then measure zorbel-old "$WORK/zorbel-old" "$BEFORE" "$LEECH_TORRENT" "$WORK/zorbel-old" --dht none; fi
  measure libtorrent "$WORK/lt" $PY "$PEER" leech "$LEECH_TORRENT" "$WORK/lt" $((PORT + 10 + round))
  if [ "$SCENARIO" != utp ] || [ "${LINK_TCP:-0}" = 1 ]; then
    measure aria2c "$WORK/aria2" aria2c --dir="$WORK/aria2" --seed-time=0 --enable-dht=false --enable-dht6=false \
      --bt-enable-lpd=false --enable-peer-exchange=false --listen-port=$((PORT + 30 + round)) --file-allocation=none \
      --summary-interval=0 --quiet=true --bt-hash-check-seed=false --dht-file-path="$WORK/dht2.dat" "$LEECH_TORRENT"
  fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians of $ROUNDS rounds:"
awk '$3 == "s" { w[$1] = w[$1] " " $2; c[$1] = c[$1] " " $6; m[$1] = m[$1] " " $9 }
     function median(list,   a, n, i, j, t) { n = split(list, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
     END { for (k in w) printf "%-11s %8.2f s %7.2f s CPU %8.1f MiB peak\n", k, median(w[k]), median(c[k]), median(m[k]) }' "$WORK/results"

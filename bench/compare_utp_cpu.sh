#!/usr/bin/env bash
# CPU per MiB of one uTP peer against one TCP peer, zorbel's and python3-libtorrent's, from one
# python3-libtorrent seed on 127.0.0.1, on the plain loopback and through a slow, lossy link
# (bench/zorbel_torrent_link, or bench/zorbel_tun_link for "netem": this kernel has no tc netem).
#
#   bench/compare_utp_cpu.sh [BUILD_DIR] [SIZE_MIB] [WORK_DIR]
#
# Each run also gives its sleeps per MiB: the voluntary context switches of the leecher's process
# (all threads), each of which ends in a wake-up; zorbel's uTP runs add the socket's wake-ups.
#
# Defaults: build, 128, /dev/shm/zorbel_utp_cpu. LINKS="plain delay" picks the links; DELAY (ms
# each way, default 20) and LOSS (percent of the datagrams each way, default 0.5; TCP is relayed
# without loss) set the slow one, whose downloads are DELAY_SIZE_MIB (default 32) long; ROUNDS
# (default 3) interleaved rounds; LIBTORRENT=0 leaves python3-libtorrent's leecher out; OTHER=path
# to another zorbel_peer_throughput (an older build) runs it too, as "other".
#
# The link "lossy" (LINKS="plain delay lossy") is the same relay's delay with the loss taken out of
# the relay and put in the kernel: nftables drops LOSS_ALL percent (default 0.5) of every packet
# each way between the leechers and the relay, TCP segments and uTP datagrams alike, so both
# transports meet the same delay and the same loss. Since a drop takes one packet, the namespace's
# loopback then carries packets of a wire's size, as on a real path: MTU 1500 (MTU=...) and no
# segmentation offload, so a TCP segment is about one uTP datagram long and not 64 KiB. The script
# then runs in a network namespace of its own (unshare -n, as root; needs the nftables and ethtool
# packages, for this bench only), the plain and delay links too: run those apart for the loopback's
# own figures. CPU per MiB grows as the rate falls (each wake-up of a process that slept costs
# more), and TCP recovers its losses on the relay's near hop while uTP's span the whole round
# trip, so TCP runs far faster there; SLOW_TCP_QUEUE=N adds zorbel's TCP with N requests open
# (as "zorbel_slow"), which holds TCP to about uTP's rate for the comparison at equal rates.
#
# The link "netem" (LINKS="... netem ...") is netem's delay and loss in the kernel's path, where
# tc netem is not at hand: bench/zorbel_tun_link holds every IP packet DELAY ms and drops LOSS_ALL
# percent of them, each way, on a TUN device between the leechers (10.77.0.1, going to 10.77.0.2)
# and the seed (10.77.0.1, seen from 10.77.0.3). Unlike "lossy", TCP's own stacks meet the whole
# round trip and every loss too, as on a real path; packets are of a wire's size (MTU, default
# 1500). It runs in a network namespace of its own, as "lossy" does.
#
# The link "seeds" is the plain loopback with SEEDS (default 8) seeds at once, each with its own
# payload of SEEDS_SIZE_MIB (default 16), downloaded together by as many peers of one process
# (over uTP on one multiplexer, as in a session; PEERS= of zorbel_peer_throughput); libtorrent's
# leecher sits it out.
set -euo pipefail
case "${1:-}" in -h | --help) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;; esac

LINKS=${LINKS:-plain delay}
if [[ (" $LINKS " == *" lossy "* || " $LINKS " == *" netem "*) && -z ${ZORBEL_UTP_CPU_NETNS:-} ]]; then
    ZORBEL_UTP_CPU_NETNS=1 exec unshare -n -- "$0" "$@"
fi

BUILD=${1:-build}
SIZE=${2:-128}
WORK=${3:-/dev/shm/zorbel_utp_cpu}
DELAY=${DELAY:-20}
LOSS=${LOSS:-0.5}
LOSS_ALL=${LOSS_ALL:-0.5}
SLOW_TCP_QUEUE=${SLOW_TCP_QUEUE:-}
DELAY_SIZE=${DELAY_SIZE_MIB:-32}
SEEDS=${SEEDS:-8}
SEEDS_SIZE=${SEEDS_SIZE_MIB:-16}
ROUNDS=${ROUNDS:-3}
LIBTORRENT=${LIBTORRENT:-1}
HERE=$(cd "$(dirname "$0")/.." && pwd)
SEED="$HERE/tests/services/torrent/peers/libtorrent_seed.py"
LEECH="$HERE/bench/libtorrent_leech_cpu.py"
BENCH=$(cd "$BUILD" && pwd)/bench/zorbel_peer_throughput
LINK=$(cd "$BUILD" && pwd)/bench/zorbel_torrent_link
TUN_LINK=$(cd "$BUILD" && pwd)/bench/zorbel_tun_link
OTHER=${OTHER:-}
RESULTS=$(mktemp)
mkdir -p "$WORK"
FRONT=$((18700 + RANDOM % 200))
BACK=$((FRONT + 300))
LOSSY_FRONT=$((FRONT + 600))

cleanup() {
    [[ -n "${SEED_PID:-}" ]] && kill "$SEED_PID" 2>/dev/null || true
    [[ -n "${LINK_PID:-}" ]] && kill "$LINK_PID" 2>/dev/null || true
    [[ -n "${LOSSY_PID:-}" ]] && kill "$LOSSY_PID" 2>/dev/null || true
    [[ -n "${TUN_PID:-}" ]] && kill "$TUN_PID" 2>/dev/null || true
    rm -f "$RESULTS"
}
trap cleanup EXIT

if [[ " $LINKS " == *" delay "* ]]; then
    # The seed listens on BACK; on the slow link the leechers go to FRONT.
    "$LINK" --delay "$DELAY" --loss "$LOSS" "$FRONT:$BACK" >"$WORK/link.log" 2>&1 &
    LINK_PID=$!
    sleep 0.5
fi

if [[ " $LINKS " == *" lossy "* ]]; then
    ip link set lo up
    ip link set lo mtu "${MTU:-1500}"
    ethtool -K lo tso off gso off gro off
    # LOSS_ALL percent in steps of 1/1000 of a percent, on the hop between the leechers and the
    # relay, in both directions: TCP and UDP to or from the relay's front port.
    per=$(awk -v l="$LOSS_ALL" 'BEGIN { printf "%d", l * 1000 + 0.5 }')
    nft add table inet zorbel_loss
    nft add chain inet zorbel_loss input '{ type filter hook input priority 0; }'
    nft add rule inet zorbel_loss input th dport "$LOSSY_FRONT" numgen random mod 100000 \< "$per" counter drop
    nft add rule inet zorbel_loss input th sport "$LOSSY_FRONT" numgen random mod 100000 \< "$per" counter drop
    "$LINK" --delay "$DELAY" --loss 0 "$LOSSY_FRONT:$BACK" >"$WORK/lossy_link.log" 2>&1 &
    LOSSY_PID=$!
    sleep 0.5
fi

if [[ " $LINKS " == *" netem "* ]]; then
    ip link set lo up
    "$TUN_LINK" --delay "$DELAY" --loss "$LOSS_ALL" >"$WORK/tun_link.log" 2>&1 &
    TUN_PID=$!
    for _ in $(seq 100); do grep -q READY "$WORK/tun_link.log" 2>/dev/null && break; sleep 0.1; done
    ip addr add 10.77.0.1/24 dev zl0
    ip link set zl0 mtu "${MTU:-1500}" up
fi

# The environment of a leecher and its seed on a link: on "netem" the seed listens on the TUN
# device's address and the leecher goes to the far end of the link.
hosts() {
    if [[ $1 == netem ]]; then
        echo "SEED_HOST=10.77.0.1 TARGET_HOST=10.77.0.2 LEECH_HOST=10.77.0.1"
    else
        echo "SEED_HOST=127.0.0.1"
    fi
}

target() {
    case $1 in
        delay) echo "$FRONT" ;;
        lossy) echo "$LOSSY_FRONT" ;;
        *) echo "$BACK" ;;
    esac
}

field() { awk -v k="$1" '$1 == k { print $2 }'; }

zorbel_run() { # LINK TRANSPORT MIB [NAME BINARY [QUEUE]]
    local out dir="$WORK/zorbel" name=${4:-zorbel} binary=${5:-$BENCH} queue=${6:-64} peers=1
    [[ $1 == seeds ]] && peers=$SEEDS
    rm -rf "$dir" && mkdir -p "$dir"
    if ! out=$(env $(hosts "$1") PEERS=$peers "$binary" "$SEED" "$dir" "$2" "$3" "$queue" "$BACK" "$(target "$1")" 2>&1); then
        echo "$name $1 $2 failed: $out" >&2
        return
    fi
    local transport cpu mbps sw wakeups
    transport=$(field transport <<<"$out")
    cpu=$(field cpu_ms_per_mib <<<"$out")
    mbps=$(field MBps <<<"$out")
    # Sleeps per MiB (voluntary context switches of the process; each ends in a wake-up).
    sw=$(awk -v n="$(field voluntary_switches <<<"$out")" -v m="$3" -v p="$peers" 'BEGIN { printf "%.1f", n / (m * p) }')
    wakeups=$(field utp_wakeups <<<"$out")
    echo "$name $1 $transport $cpu $mbps $sw" >>"$RESULTS"
    printf '  %-10s %-5s %-4s %7s ms/MiB %8s MB/s %7s sleeps/MiB%s\n' "$name" "$1" "$transport" "$cpu" "$mbps" "$sw" \
        "${wakeups:+ (uTP socket wake-ups $wakeups)}"
}

libtorrent_run() { # LINK TRANSPORT MIB
    local dir="$WORK/libtorrent" port=$BACK
    rm -rf "$dir" && mkdir -p "$dir/seed" "$dir/leech"
    local fifo="$dir/stdin"
    mkfifo "$fifo"
    env $(hosts "$1") /usr/bin/python3 "$SEED" "$dir/seed" $(($3 * 1048576)) 1048576 "$port" "$2" <"$fifo" >"$dir/seed.out" 2>&1 &
    SEED_PID=$!
    exec 9>"$fifo"
    for _ in $(seq 600); do grep -q READY "$dir/seed.out" 2>/dev/null && break; sleep 0.1; done
    local out
    if out=$(env $(hosts "$1") /usr/bin/python3 "$LEECH" "$dir/seed/seed.torrent" "$dir/leech" "$(target "$1")" "$2" 2>&1); then
        local cpu seconds bytes switches
        cpu=$(field cpu_seconds <<<"$out")
        seconds=$(field seconds <<<"$out")
        bytes=$(field bytes <<<"$out")
        switches=$(field voluntary_switches <<<"$out")
        local per mbps sw
        per=$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { printf "%.2f", c * 1000 / (b / 1048576) }')
        mbps=$(awk -v s="$seconds" -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 / s }')
        sw=$(awk -v n="$switches" -v b="$bytes" 'BEGIN { printf "%.1f", n / (b / 1048576) }')
        echo "libtorrent $1 $2 $per $mbps $sw" >>"$RESULTS"
        printf '  libtorrent %-5s %-4s %7s ms/MiB %8s MB/s %7s sleeps/MiB\n' "$1" "$2" "$per" "$mbps" "$sw"
    else
        echo "libtorrent $1 $2 failed: $out" >&2
    fi
    exec 9>&-
    wait "$SEED_PID" 2>/dev/null || true
    SEED_PID=
}

for round in $(seq "$ROUNDS"); do
    for link in $LINKS; do
        mib=$SIZE
        [[ $link == delay || $link == lossy || $link == netem ]] && mib=$DELAY_SIZE
        [[ $link == seeds ]] && mib=$SEEDS_SIZE
        if [[ $link == seeds ]]; then
            echo "round $round, $SEEDS seeds of $mib MiB each, load $(cut -d' ' -f1-3 /proc/loadavg)"
        else
            echo "round $round, $link link, $mib MiB, load $(cut -d' ' -f1-3 /proc/loadavg)"
        fi
        # Alternate which transport goes first.
        order="tcp utp"
        ((round % 2 == 0)) && order="utp tcp"
        for t in $order; do
            mode=tcp
            [[ $t == utp ]] && mode=utp-only
            zorbel_run "$link" $mode "$mib"
            [[ -n $OTHER ]] && zorbel_run "$link" $mode "$mib" other "$OTHER"
            [[ -n $SLOW_TCP_QUEUE && $t == tcp && $link != plain && $link != seeds ]] &&
                zorbel_run "$link" tcp "$mib" zorbel_slow "$BENCH" "$SLOW_TCP_QUEUE"
            [[ $LIBTORRENT == 1 && $link != seeds ]] && libtorrent_run "$link" "$t" "$mib"
        done
    done
done

echo
echo "medians over $ROUNDS rounds (CPU = user + system of the leecher's process, ms per MiB); load now $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for link in $LINKS; do
    for client in zorbel other libtorrent; do
        [[ $client == libtorrent && ($LIBTORRENT != 1 || $link == seeds) ]] && continue
        [[ $client == other && -z $OTHER ]] && continue
        if [[ $client == zorbel && -n $SLOW_TCP_QUEUE && $link != plain && $link != seeds ]]; then
            slow=$(awk -v l=$link '$1 == "zorbel_slow" && $2 == l { print $4 }' "$RESULTS" | median)
            slowr=$(awk -v l=$link '$1 == "zorbel_slow" && $2 == l { print $5 }' "$RESULTS" | median)
            utp=$(awk -v l=$link '$1 == "zorbel" && $2 == l && $3 == "utp" { print $4 }' "$RESULTS" | median)
            printf '%-6s %-10s TCP with %s requests open %7s ms/MiB (%s MB/s)  uTP / that %sx\n' "$link" zorbel \
                "$SLOW_TCP_QUEUE" "$slow" "$slowr" "$(awk -v u="$utp" -v t="$slow" 'BEGIN { if (t > 0) printf "%.2f", u / t; else print "-" }')"
        fi
        tcp=$(awk -v c=$client -v l=$link '$1 == c && $2 == l && $3 == "tcp" { print $4 }' "$RESULTS" | median)
        utp=$(awk -v c=$client -v l=$link '$1 == c && $2 == l && $3 == "utp" { print $4 }' "$RESULTS" | median)
        tcpr=$(awk -v c=$client -v l=$link '$1 == c && $2 == l && $3 == "tcp" { print $5 }' "$RESULTS" | median)
        utpr=$(awk -v c=$client -v l=$link '$1 == c && $2 == l && $3 == "utp" { print $5 }' "$RESULTS" | median)
        tcps=$(awk -v c=$client -v l=$link '$1 == c && $2 == l && $3 == "tcp" { print $6 }' "$RESULTS" | median)
        utps=$(awk -v c=$client -v l=$link '$1 == c && $2 == l && $3 == "utp" { print $6 }' "$RESULTS" | median)
        ratio=$(awk -v u="$utp" -v t="$tcp" 'BEGIN { if (t > 0) printf "%.2f", u / t; else print "-" }')
        printf '%-6s %-10s TCP %7s ms/MiB (%s MB/s, %s sleeps/MiB)  uTP %7s ms/MiB (%s MB/s, %s sleeps/MiB)  uTP/TCP %sx\n' \
            "$link" "$client" "$tcp" "$tcpr" "$tcps" "$utp" "$utpr" "$utps" "$ratio"
    done
done
if [[ " $LINKS " == *" lossy "* ]]; then
    echo "packets dropped on the lossy link (nftables, to and from the relay):"
    nft list table inet zorbel_loss | awk '/counter/ { print "  " $0 }'
fi
if [[ " $LINKS " == *" netem "* ]]; then
    kill "$TUN_PID" 2>/dev/null && wait "$TUN_PID" 2>/dev/null || true
    TUN_PID=
    echo "packets on the netem link (zorbel_tun_link, both ways): $(tail -1 "$WORK/tun_link.log")"
fi

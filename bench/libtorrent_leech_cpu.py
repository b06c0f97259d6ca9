# One python3-libtorrent leecher against one seed, over one transport, for the uTP CPU bench.
#
#   libtorrent_leech_cpu.py TORRENT SAVE_DIR SEED_PORT tcp|utp
#
# Downloads TORRENT into SAVE_DIR from the seed on 127.0.0.1:SEED_PORT alone (DHT, LPD, PEX, UPnP
# and NAT-PMP off, outgoing connections over the named transport only) and prints "bytes <n>",
# "seconds <s>", "cpu_seconds <c>": user + system time of the process (all of libtorrent's
# threads) from the start of the download to its end, and "voluntary_switches <n>" over that time. TARGET_HOST (default 127.0.0.1) is the seed's
# address and LEECH_HOST (default 127.0.0.1) the leecher's own, for the bench's lossy link.
import os
import resource
import sys
import time

USAGE = "usage: libtorrent_leech_cpu.py TORRENT SAVE_DIR SEED_PORT tcp|utp"
if "--help" in sys.argv[1:] or "-h" in sys.argv[1:]:
    print(USAGE)
    sys.exit(0)
if len(sys.argv) != 5:
    print(USAGE, file=sys.stderr)
    sys.exit(2)

import libtorrent as lt  # noqa: E402  (after the usage, which needs no libtorrent)

torrent, save_dir, seed_port, transport = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def switches():
    return resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw


ses = lt.session({
    "listen_interfaces": "%s:0" % os.environ.get("LEECH_HOST", "127.0.0.1"),
    "outgoing_interfaces": os.environ.get("LEECH_HOST", "127.0.0.1"),
    "enable_dht": False,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "enable_incoming_utp": False,
    "enable_incoming_tcp": False,
    "enable_outgoing_utp": transport == "utp",
    "enable_outgoing_tcp": transport == "tcp",
    "alert_mask": 0,
}, 0)
ti = lt.torrent_info(torrent)
start_cpu, start, start_switches = cpu(), time.monotonic(), switches()
h = ses.add_torrent({"ti": ti, "save_path": save_dir})
h.connect_peer((os.environ.get("TARGET_HOST", "127.0.0.1"), seed_port))
deadline = start + 600
while not h.status().is_seeding:
    if time.monotonic() > deadline:
        sys.exit("libtorrent_leech_cpu: not done in time")
    time.sleep(0.02)
# Voluntary context switches of all its threads (this loop's own sleeps of 20 ms among them).
print("bytes %d\nseconds %.3f\ncpu_seconds %.3f\nvoluntary_switches %d" % (ti.total_size(), time.monotonic() - start,
      cpu() - start_cpu, switches() - start_switches), flush=True)

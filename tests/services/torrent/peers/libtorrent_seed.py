# A libtorrent seed on 127.0.0.1 for the peer wire and uTP tests (and the throughput bench).
#
#   libtorrent_seed.py FOLDER SIZE PIECE_SIZE PORT [tcp|utp]
#
# Writes FOLDER/payload.bin (SIZE random bytes) and FOLDER/seed.torrent (v1 only), seeds it on
# 127.0.0.1:PORT over TCP and uTP (or only the transport named) with DHT, LPD, PEX, UPnP and
# NAT-PMP off (on SEED_HOST:PORT instead when SEED_HOST is set, for the bench's lossy link), prints
# "READY <info hash hex>" once seeding, and runs until its standard input closes.
import os
import sys
import threading
import time

import libtorrent as lt

folder, size, piece_size, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
only = sys.argv[5] if len(sys.argv) > 5 else ""
host = os.environ.get("SEED_HOST", "127.0.0.1")
payload = os.path.join(folder, "payload.bin")
with open(payload, "wb") as f:
    left = size
    while left > 0:
        n = min(left, 1 << 20)
        f.write(os.urandom(n))
        left -= n

fs = lt.file_storage()
lt.add_files(fs, payload)
ct = lt.create_torrent(fs, piece_size, flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, folder)
meta = lt.bencode(ct.generate())
with open(os.path.join(folder, "seed.torrent"), "wb") as f:
    f.write(meta)

settings = {
    "listen_interfaces": "%s:%d" % (host, port),
    "outgoing_interfaces": host,
    "enable_dht": False,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "enable_incoming_utp": only != "tcp",
    "enable_incoming_tcp": only != "utp",
    "allow_multiple_connections_per_ip": True,
    "alert_mask": 0,
}
# No default plugins: PEX stays off; ut_metadata is what the extension handshake announces.
ses = lt.session(settings, 0)
ses.add_extension("ut_metadata")
ti = lt.torrent_info(lt.bdecode(meta))
h = ses.add_torrent({"ti": ti, "save_path": folder})
deadline = time.time() + 120
while h.status().state != lt.torrent_status.seeding:
    if time.time() > deadline:
        sys.exit("libtorrent_seed: no seeding state")
    time.sleep(0.05)
print("READY %s" % str(ti.info_hash()), flush=True)


def watch():
    sys.stdin.read()
    os._exit(0)


threading.Thread(target=watch, daemon=True).start()
while True:
    time.sleep(1)

# A libtorrent client on 127.0.0.1 for the swarm tests and the torrent bench, with DHT, LPD, PEX,
# UPnP and NAT-PMP off.
#
#   libtorrent_peer.py make DATA TORRENT PIECE_SIZE TRACKER_URL [hybrid]
#       writes a v1 .torrent of the file or folder DATA announcing to TRACKER_URL ("-" for none);
#       with "hybrid", a v1+v2 one as libtorrent writes by default, files aligned by pad files
#   libtorrent_peer.py seed TORRENT SAVE_DIR PORT [UPLOAD_BYTES_PER_SECOND]
#       seeds (after checking the data), prints "READY" once seeding, runs until stdin closes
#   libtorrent_peer.py leech TORRENT SAVE_DIR PORT
#       downloads, prints progress on stderr and "DONE <seconds>" once complete, then exits
#   libtorrent_peer.py check TORRENT SAVE_DIR
#       checks the data against the torrent and prints "PROGRESS <percent>"; exit 0 when complete
import os
import sys
import threading
import time

import libtorrent as lt


def session(port):
    settings = {
        "listen_interfaces": "127.0.0.1:%d" % port,
        "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": True,
        "enable_incoming_tcp": True,
        "enable_outgoing_utp": True,
        "enable_outgoing_tcp": True,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
        # Local test swarm: no per-IP limits or announce back-offs in the way.
        "announce_to_all_trackers": True,
        "min_reconnect_time": 1,
        "allowed_fast_set_size": 0,
    }
    ses = lt.session(settings, 0)
    ses.add_extension("ut_metadata")
    return ses


def make(data, torrent, piece_size, tracker, hybrid=False):
    fs = lt.file_storage()
    lt.add_files(fs, data)
    ct = lt.create_torrent(fs, piece_size, flags=0 if hybrid else lt.create_torrent.v1_only)
    if tracker != "-":
        ct.add_tracker(tracker)
    lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(data)))
    with open(torrent, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def add(ses, torrent, save_dir, flags=0):
    ti = lt.torrent_info(torrent)
    return ses.add_torrent({"ti": ti, "save_path": save_dir, "flags": flags}), ti


def wait_stdin():
    def watch():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == "make":
        make(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6:7] == ["hybrid"])
        return 0
    if mode == "seed":
        ses = session(int(sys.argv[4]))
        if len(sys.argv) > 5:
            ses.apply_settings({"upload_rate_limit": int(sys.argv[5])})
            # Local peers are unlimited by default: every peer in the global class instead.
            f = lt.ip_filter()
            f.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
            ses.set_peer_class_filter(f)
        h, _ = add(ses, sys.argv[2], sys.argv[3])
        deadline = time.time() + 120
        while h.status().state != lt.torrent_status.seeding:
            if time.time() > deadline:
                sys.exit("libtorrent_peer: no seeding state")
            time.sleep(0.05)
        h.force_reannounce()
        print("READY", flush=True)
        wait_stdin()
        while True:
            time.sleep(1)
    if mode == "leech":
        ses = session(int(sys.argv[4]))
        start = time.time()
        h, _ = add(ses, sys.argv[2], sys.argv[3])
        last = 0
        while True:
            s = h.status()
            if s.is_seeding or s.progress >= 1.0:
                break
            if time.time() - last >= 1:
                last = time.time()
                sys.stderr.write("%5.1f%% %.1f MB/s peers %d\n" % (s.progress * 100, s.download_rate / 1048576.0, s.num_peers))
            time.sleep(0.02)
        print("DONE %.3f" % (time.time() - start), flush=True)
        return 0
    if mode == "check":
        # Added without resume data, libtorrent checks every piece on the disk first.
        ses = session(0)
        h, _ = add(ses, sys.argv[2], sys.argv[3])
        h.replace_trackers([])  # a check joins no swarm
        checking = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
        start = time.time()
        while time.time() - start < 120:
            s = h.status()
            if s.progress >= 1.0 or (s.state not in checking and time.time() - start > 2):
                break
            time.sleep(0.05)
        s = h.status()
        print("PROGRESS %.1f" % (s.progress * 100), flush=True)
        return 0 if s.progress >= 1.0 else 1
    sys.exit("usage: libtorrent_peer.py make|seed|leech|check ...")


if __name__ == "__main__":
    sys.exit(main())

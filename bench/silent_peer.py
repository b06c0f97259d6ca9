# A peer for the torrent bench that has every piece, unchokes whoever connects, takes requests and
# answers only the first ANSWERS of each connection (0: none), then sends nothing more (it keeps the
# connection open and reads on). It announces itself to the tracker every 20 s as a seed.
#
#   silent_peer.py TORRENT DATA PORT TRACKER_URL [ANSWERS]
#
# DATA is the payload file of a one-file torrent (read for the answers). Run by hand from
# compare_torrent.sh (SCENARIO=silent); never in CI.
import socket
import struct
import sys
import threading
import time
import urllib.request

USAGE = "usage: silent_peer.py TORRENT DATA PORT TRACKER_URL [ANSWERS]"
if any(a in ("--help", "-h") for a in sys.argv[1:]):
    print(USAGE)
    sys.exit(0)
if len(sys.argv) < 5:
    print(USAGE, file=sys.stderr)
    sys.exit(2)

import libtorrent as lt  # noqa: E402  (after the usage, which needs no libtorrent)

torrent, data, port, tracker = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
answers = int(sys.argv[5]) if len(sys.argv) > 5 else 0
info = lt.torrent_info(torrent)
info_hash = bytes.fromhex(str(info.info_hash()))
pieces = info.num_pieces()
piece_length = info.piece_length()
peer_id = b"-SP0001-" + ("%012d" % port).encode()


def announce():
    q = "info_hash=" + "".join("%%%02x" % b for b in info_hash)
    q += "&peer_id=" + "".join("%%%02x" % b for b in peer_id)
    q += "&port=%d&uploaded=0&downloaded=0&left=0&compact=1&numwant=0&event=started" % port
    while True:
        try:
            urllib.request.urlopen(tracker + "?" + q, timeout=5).read()
        except Exception:
            pass
        time.sleep(20)


def read_exactly(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def serve(conn):
    try:
        hs = read_exactly(conn, 68)
        if hs[28:48] != info_hash:
            return
        conn.sendall(bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash + peer_id)
        bits = bytearray((pieces + 7) // 8)
        for i in range(pieces):
            bits[i // 8] |= 0x80 >> (i % 8)
        conn.sendall(struct.pack(">IB", len(bits) + 1, 5) + bytes(bits))
        conn.sendall(struct.pack(">IB", 1, 1))
        answered = 0
        with open(data, "rb") as f:
            while True:
                (length,) = struct.unpack(">I", read_exactly(conn, 4))
                if length == 0:
                    continue
                body = read_exactly(conn, length)
                if body[0] == 6 and length == 13 and answered < answers:
                    index, begin, size = struct.unpack(">III", body[1:13])
                    f.seek(index * piece_length + begin)
                    block = f.read(size)
                    conn.sendall(struct.pack(">IBII", 9 + len(block), 7, index, begin) + block)
                    answered += 1
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


threading.Thread(target=announce, daemon=True).start()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(64)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()

#!/usr/bin/env python3
"""Clients that make a server hold memory and then take nothing: the growth
of the server's resident memory, and how long another client waits for
GET /health meanwhile.

Usage: memory_pressure.py SCENARIO PORT PATH PID [PID...]
  h2      40 HTTP/2 (prior knowledge) connections with a receive window of 0,
          100 streams each, every stream a GET of PATH
  h1      500 HTTP/1.1 connections that each send a GET of PATH and never read
  bodies  500 HTTP/1.1 connections that each send 2 MiB - 1 bytes of a
          2 MiB body to POST PATH and stall
COUNT and STREAMS override the numbers of connections and streams; HOLD_SECONDS
(15) how long the clients hold on. Prints one line: the peak growth of the
summed VmRSS of the PIDs in MiB, the slowest /health answer in ms, and how
many /health requests failed. Only 127.0.0.1 is ever contacted."""
import os
import socket
import struct
import sys
import threading
import time

MIB = 1024 * 1024


def rss(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except FileNotFoundError:
            pass
    return total


def connect(port, small_receive_buffer=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


def send_what_fits(s, data):
    """Sends as much of data as the connection takes now."""
    s.setblocking(False)
    sent = 0
    try:
        while sent < len(data):
            sent += s.send(data[sent:sent + 65536])
    except (BlockingIOError, ConnectionError):
        pass
    return sent


# ------------------------------------------------------------ HTTP/2 frames

def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append((value % 128) + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def h2_stalled_connection(port, path, streams):
    s = connect(port)
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    out += frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0))  # SETTINGS: INITIAL_WINDOW_SIZE 0
    block = b"".join(hpack_literal(n, v) for n, v in (
        (b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"bench"), (b":path", path.encode())))
    for i in range(streams):
        out += frame(0x1, 0x5, 2 * i + 1, block)  # HEADERS, END_STREAM | END_HEADERS
    out += frame(0x4, 0x1, 0, b"")  # acknowledges the server's SETTINGS, whenever they came
    s.sendall(out)
    return s


# ------------------------------------------------------------ the watcher

def health_watch(port, stop, results):
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            ok = data.startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
        results.append((time.monotonic() - t0, ok))
        stop.wait(0.25)


def main():
    scenario, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    pids = sys.argv[4:]
    seconds = float(os.environ.get("HOLD_SECONDS", "15"))
    before = rss(pids)
    stop = threading.Event()
    health = []
    watcher = threading.Thread(target=health_watch, args=(port, stop, health))
    peak = before
    conns = []
    if scenario == "h2":
        count = int(os.environ.get("COUNT", "40"))
        streams = int(os.environ.get("STREAMS", "100"))
        for _ in range(count):
            conns.append(h2_stalled_connection(port, path, streams))
    elif scenario == "h1":
        count = int(os.environ.get("COUNT", "500"))
        request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        for _ in range(count):
            s = connect(port)
            s.sendall(request)
            conns.append(s)
    elif scenario == "bodies":
        count = int(os.environ.get("COUNT", "500"))
        body_size = 2 * MIB
        head = (f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                f"Content-Length: {body_size}\r\n\r\n").encode()
        body = b" " * (body_size - 1)
        for _ in range(count):
            s = connect(port)
            send_what_fits(s, head + body)
            conns.append(s)
    else:
        sys.exit(f"unknown scenario {scenario}")
    watcher.start()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, rss(pids))
        time.sleep(0.1)
    stop.set()
    watcher.join()
    for s in conns:
        s.close()
    slowest = max((t for t, _ in health), default=float("nan"))
    failed = sum(1 for _, ok in health if not ok)
    print(f"{scenario}: {len(conns)} connections, peak growth {(peak - before) / MIB:.0f} MiB, "
          f"slowest /health {slowest * 1000:.0f} ms of {len(health)}, {failed} failed")


main()

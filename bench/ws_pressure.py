#!/usr/bin/env python3
"""WebSocket clients that make the server hold incoming messages being
assembled: the growth of the server's resident memory.

Usage: ws_pressure.py SCENARIO PORT TOKEN PID [PID...]
  stalled  1,000 WebSockets, each sends the header of a text frame of
           FRAME_BYTES and FRAME_BYTES - 1 bytes of its payload, then nothing
  slow     150 WebSockets, each sends a text frame of FRAME_BYTES in 16
           pieces spread over the hold (the last at its end): a presence
           message padded with spaces to that size
All sockets are of the one account TOKEN signs in. COUNT overrides the number
of sockets, FRAME_BYTES (65536, the server's bound) the frame's size,
HOLD_SECONDS (15) how long the clients hold on. Prints one line: the peak
growth of the summed VmRSS of the PIDs in MiB and how many sockets were
opened. Only 127.0.0.1 is ever contacted."""
import base64
import os
import socket
import struct
import sys
import time

from proc_rss import rss

MIB = 1024 * 1024
PIECES = 16


def upgrade(port, token, small_receive_buffer=True, timeout=10):
    """Asks for a WebSocket of the account `token` signs in: (socket after
    its 101 or None, status or None, the refusal's text). A refusal's body
    is read up to 4 KiB."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /api/v1/ws/connect?token={token} HTTP/1.1\r\nHost: bench\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 16384:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        parts = head.split(b" ", 2)
        status = int(parts[1]) if head.startswith(b"HTTP/1.1 ") and len(parts) > 1 and parts[1].isdigit() else None
        if status == 101:
            return s, status, ""
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length" and value.strip().isdigit():
                length = min(int(value), 4096)
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        s.close()
        return None, status, body[:length].decode("utf-8", "replace").strip()
    except OSError:
        s.close()
        return None, None, ""


def open_socket(port, token):
    """A WebSocket after its 101; None when the server refused it."""
    return upgrade(port, token)[0]


def frame_header(length):
    # A masked text frame with a 64-bit length; the mask key 0 leaves the
    # payload as written.
    return bytes([0x81, 0x80 | 127]) + struct.pack(">Q", length) + b"\0\0\0\0"


def sample_until(pids, end, peak):
    while time.monotonic() < end:
        peak = max(peak, rss(pids))
        time.sleep(0.1)
    return peak


def main():
    scenario, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    pids = sys.argv[4:]
    seconds = float(os.environ.get("HOLD_SECONDS", "15"))
    size = int(os.environ.get("FRAME_BYTES", "65536"))
    before = rss(pids)
    peak = before
    socks = []
    if scenario == "stalled":
        count = int(os.environ.get("COUNT", "1000"))
        partial = frame_header(size) + b" " * (size - 1)
        for _ in range(count):
            s = open_socket(port, token)
            if s is None:
                continue
            try:
                s.sendall(partial)
            except OSError:
                pass
            socks.append(s)
        peak = sample_until(pids, time.monotonic() + seconds, peak)
    elif scenario == "slow":
        count = int(os.environ.get("COUNT", "150"))
        message = b'{"type":"presence","status":"online"'
        message += b" " * (size - len(message) - 1) + b"}"
        data = frame_header(size) + message
        step = -(-len(data) // PIECES)
        for _ in range(count):
            s = open_socket(port, token)
            if s is not None:
                socks.append(s)
        start = time.monotonic()
        for i in range(PIECES):
            for s in socks:
                try:
                    s.sendall(data[i * step:(i + 1) * step])
                except OSError:
                    pass
            peak = sample_until(pids, start + seconds * (i + 1) / PIECES, peak)
    else:
        sys.exit(f"unknown scenario {scenario}")
    for s in socks:
        s.close()
    print(f"{scenario}: {len(socks)} sockets, frames of {size} bytes, "
          f"peak growth {(peak - before) / MIB:.0f} MiB over {seconds:.0f} s")


if __name__ == "__main__":
    main()

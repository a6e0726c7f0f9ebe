#!/usr/bin/env python3
"""Resident memory per idle keep-alive connection of a server.

Usage: idle_connections.py PORT PATH COUNT PID [PID...]
Opens COUNT connections to 127.0.0.1:PORT, sends one GET PATH on each and
reads the answer, so that each is an idle keep-alive connection that has
served a request, then prints the growth of the summed VmRSS of the PIDs,
divided by COUNT, in bytes."""
import socket
import sys
import time


def rss(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
    return total


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    pids = sys.argv[4:]
    before = rss(pids)
    conns = []
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    for s in conns:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("connection closed before the answer")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += s.recv(65536)
    time.sleep(1.0)
    after = rss(pids)
    print((after - before) / count)
    for s in conns:
        s.close()


main()

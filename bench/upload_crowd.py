#!/usr/bin/env python3
"""Uploads sent at once that together need more than the server's count of
bodies being read: how many were read whole and how many refused (503).

Usage: upload_crowd.py HOST PORT CLIENTS BYTES [ROUNDS [HEADS_FIRST]]

Each client opens its own HTTP/1.1 connection, sends a login body of BYTES
bytes as fast as the server takes it and reads the status. With HEADS_FIRST
(1), every client sends its head, all wait a fifth of a second, then all
send their bodies: uploads already under way when the crowd forms, each
holding a piece of the count, as over slow links. Every status but
503 means the body was read whole (the login then refuses its content). Run
it against two servers started with a small HTTP_BODY_MEMORY_BYTES to compare
them; a round in which every upload is refused is what this row looks for.
"""
import asyncio
import sys
import time


async def upload(host, port, size, heads_first):
    reader, writer = await asyncio.open_connection(host, port)
    head = (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\n"
            f"content-type: application/json\r\ncontent-length: {size}\r\n\r\n").encode()
    body = b'{"login":"' + b"x" * (size - 13) + b'"}\n'
    try:
        if heads_first:
            writer.write(head)
            await writer.drain()
            await asyncio.sleep(0.2)
            writer.write(body)
        else:
            writer.write(head + body)
        await writer.drain()
    except (ConnectionError, OSError):
        pass  # refused mid-body: its answer is still waiting to be read
    try:
        line = await asyncio.wait_for(reader.readline(), 30)
        return int(line.split()[1]) if line else 0
    except (ConnectionError, OSError, IndexError, ValueError, asyncio.TimeoutError):
        return 0
    finally:
        writer.close()


async def main():
    host, port, clients, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    heads_first = len(sys.argv) > 6 and sys.argv[6] == "1"
    whole = refused = failed = none_whole = 0
    t0 = time.monotonic()
    for _ in range(rounds):
        statuses = await asyncio.gather(*(upload(host, port, size, heads_first) for _ in range(clients)))
        w = sum(1 for s in statuses if s not in (0, 503))
        whole += w
        refused += statuses.count(503)
        failed += statuses.count(0)
        none_whole += w == 0
    print(f"clients={clients} bytes={size} rounds={rounds} heads_first={int(heads_first)} whole={whole} refused={refused} "
          f"no_answer={failed} rounds_with_none_whole={none_whole} seconds={time.monotonic() - t0:.1f}")


asyncio.run(main())

#!/usr/bin/env python3
"""Hostile clients that make a server hold memory, and honest ones beside
them: the growth of the server's resident memory, how the honest clients
fared meanwhile, and where the memory went once the hostile ones left.

Usage: memory_pressure.py SCENARIO PORT PATH PID [PID...]
PATH is the page the h2, h1, h1k and h1pipe clients ask for (the login route
for bodies); the other pages come from the environment (below).

Scenarios (the hostile clients; every one asks for a 4 KiB receive buffer
before it connects):
  h2             40 HTTP/2 (prior knowledge) connections with a receive window
                 of 0, 100 streams each, every stream a GET of PATH
  h2big          the same, 40 connections x 100 streams of PAGE_BADGES
  h2big160       160 such connections of PAGE_BADGES
  h2huge         40 such connections x 100 streams of PAGE_BADGES_DOUBLE
  h2huge160      160 such connections of PAGE_BADGES_DOUBLE
  h2bigws        h2big, while WS_UPGRADES (300) WebSocket upgrades of TOKEN's
                 account are tried over the first 80 % of the hold, each held
                 open to its end; each must be answered within the goal, with
                 a 101 or a clear refusal (a 4xx with a text)
  h2trickle      3 HTTP/2 connections, one stream of PAGE_BADGES each, read at
                 2 bytes/s: SETTINGS_INITIAL_WINDOW_SIZE 0, then a
                 WINDOW_UPDATE of 1 on every stream and on the connection
                 every 0.5 s
  h2trickle6     12 such connections of PAGE_POSTS
  h2trickle600k  20 such connections x 100 streams of PAGE_SMALL
  slowread20     20 connections of PAGE_BADGES, every other one HTTP/2 (the
                 others HTTP/1.1), each reading at SLOW_RATE (20 KiB/s), an
                 HTTP/2 one giving its window back as it reads; slowread200:
                 200 of them
  h1             500 HTTP/1.1 connections that each send a GET of PATH and
                 never read
  h1k            1,000 such connections
  h1huge         500 such connections of PAGE_BADGES_DOUBLE (about 50 MB)
  h1steady       30 new such connections a second (of PAGE_POSTS) for the
                 whole hold (STEADY_SECONDS, 120, for this row), none closed
                 before the end
  h1pipe         200 HTTP/1.1 connections that each send DEPTH (50) pipelined
                 GETs of PATH and never read
  h1leave        COUNT (500) HTTP/1.1 connections at a time that each ask for
                 PATH and hang up unread after 0-200 ms (a reset), each
                 replaced at once by a new one, for the whole hold: requests
                 whose clients leave while they wait or while their answers
                 are built or spooled
  bodies         500 HTTP/1.1 connections that each declare a 2 MiB body to
                 POST PATH, send 2 MiB - 1 bytes of it as fast as the server
                 takes them, and stall
  ws4000         4,000 WebSockets of ATTACK_TOKEN's account (else TOKEN's),
                 opened during the hold, each stalled within a text frame of
                 FRAME_BYTES (65536): its header and all but its last byte
  combined       h2trickle, h2trickle6, h2big, h1 (of PAGE_POSTS) and h1steady
                 at once
  h2halfclose    20 such connections x 100 streams of PAGE_BADGES_DOUBLE
                 that read what the server sent within PENDING_SECONDS (1 s)
                 and then close their write side (FIN, not a reset), holding
                 the socket open, reading nothing, until the recovery is over;
                 the server's spool files must all be gone by then, and
                 PAGE_BADGES_TINY, PAGE_SMALL and PAGE_POSTS must then be
                 answered within the goal (the half-closed sockets still open)
  h2slowwrite    16 HTTP/2 connections with windows open (an initial window
                 of 2^31 - 1 and the connection's window raised to it), one
                 stream of PAGE_POSTS each, read at SLOW_RATE (1,500 bytes/s)
  h2bodies       1 HTTP/2 connection with 16 streams (STREAMS) that each
                 POST PATH declaring a body of BODY_BYTES (2 MiB) in its
                 content-length and send none of it; a stream answered or
                 reset is replaced at once by a new one, and a connection
                 that ends by a new one. Beside the usual checks, a 1 MiB
                 sign-in body of HONEST_EMAIL every second, which must be
                 answered (any status that says the body was read: not 408,
                 413 nor 5xx) within the goal
  fdlimit        1,500 HTTP/1.1 connections that each ask for PATH and never
                 read, all connecting at once (non-blocking: those the
                 listen backlog has no room for keep trying through the
                 hold); meant for a server started with a descriptor limit
                 of 1,024 (memory_pressure.sh does so for this row)
  linkstall      1,000 link previews in flight (POST /api/v1/social/link-preview,
                 each asked again as soon as it is answered) of a URL on a
                 local TCP server that accepts and never answers; the server
                 must allow 127.0.0.1 (LINK_PREVIEW_ALLOW_NETWORKS); the
                 previews are asked with ATTACK_TOKEN (else TOKEN)
Spread over ADDRESSES loopback source addresses (127.0.1.1 onwards, each
socket bound to its address before it connects), as a small botnet's:
  many_h1        5 HTTP/1.1 connections an address (200 addresses) that each
                 ask for PAGE_BADGES_DOUBLE and never read
  many_slow      10 readers an address (200 addresses) of PAGE_BADGES at
                 SLOW_RATE (1,126 bytes/s, 1.1 KiB/s), every other one HTTP/2
  many_h2        1 HTTP/2 connection an address (200 addresses), window 0,
                 STREAMS (100) streams of PAGE_BADGES_DOUBLE
  many_token     20 never-read HTTP/1.1 requests an address (50 addresses)
                 of PAGE_BADGES_DOUBLE, every one with ATTACK_TOKEN: one
                 account, which the server should take for one client
  h1k_one        1,000 never-read HTTP/1.1 connections of PAGE_BADGES_DOUBLE
                 from the one address 127.0.1.1
Their never-read HTTP/1.1 connections tell at the end what each was
answered (the status its receive buffer starts with, or that the server
reset or closed it unanswered).
COUNT and STREAMS override the numbers of connections and streams of the
single-client scenarios (for the spread ones, COUNT is per address); HOLD_SECONDS (15) is how long the hostile clients
hold on, every one of them stopping by itself then.

Beside them, from the start of the hold, each check every 0.25 s on a new
connection, with a goal of CHECK_SECONDS (2 s) each:
  - GET /health;
  - with TOKEN, GET RECORD_PATH (/api/v1/auth/me) with that bearer token;
  - the attacked route's small page: PAGE_BADGES_TINY for the badge rows,
    PAGE_POSTS_TINY for the others, and for bodies a login of HONEST_EMAIL
    (password HONEST_PASSWORD, bench-password-1);
  - for the spread rows, that small page again with TOKEN (a signed-in
    client), and for many_token also with TOKEN from the attacker's first
    address (a second account behind the attacker's address);
  - with TOKEN, a WebSocket upgrade of its account: a 101, or a clear refusal
    (a 4xx with a text), closed at once;
  - for h2bodies, every second, the 1 MiB sign-in body above;
  - with PAGE_POSTS, two honest readers of it at READER_RATE bytes/s (100 KiB),
    one over HTTP/1.1 and one over HTTP/2 (window given back as it is read):
    each must get every byte (the length of a fast read before the attack)
    and valid JSON, within the hold plus the recovery plus 60 s.
The checks stop with the hostile clients; the readers go on until done.
After the hold, the summed VmRSS of the PIDs is followed for RECOVER_SECONDS
(60). The row is ok when the RSS grew less than GROWTH_LIMIT_MIB (200) over
where it started, ended the recovery within SETTLE_LIMIT_MIB (64) of it, every
check met its goal and both readers got the whole page; the exit status is 1
otherwise. With ROW_FILE, one table row (cells separated by " | ") is
appended to that file, labelled ROW_LABEL (the scenario). The spool files
the PIDs hold (their unlinked files open) are counted at the end of the
hold and at the end of the recovery (once the readers are done), and told
in the details; for h2halfclose any left at the end fails the row.
HONEST=0 turns the honest clients off (for a server that has none of these routes).

Prints detail lines and one summary line, starting with the scenario's
name. Only 127.0.0.1 is ever contacted."""
import http.client
import json
import os
import random
import selectors
import socket
import struct
import sys
import threading
import time

from proc_rss import rss
from ws_pressure import frame_header, upgrade

MIB = 1024 * 1024


# The honest clients' own address: every client key (an account, else an
# address) has its own turn, and an attacker's address is not theirs. The
# whole of 127.0.0.0/8 reaches the server's 127.0.0.1.
HONEST_SOURCE = os.environ.get("HONEST_SOURCE", "127.0.0.2")


def addresses(n):
    """n loopback source addresses of attackers, 127.0.1.1 onwards (254 to
    a /24): none of them the honest clients'."""
    return [f"127.0.{1 + i // 254}.{1 + i % 254}" for i in range(n)]


def connect(port, small_receive_buffer=True, timeout=None, source=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout if timeout is not None else 30)
    s.connect(("127.0.0.1", port))
    if timeout is None:
        s.settimeout(None)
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


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


# ------------------------------------------------------------ HTTP/2 frames

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def initial_window(size):
    return frame(SETTINGS, 0, 0, struct.pack(">HI", 0x4, size))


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


def request_block(path, token=None, method=b"GET", extra=()):
    fields = [(b":method", method), (b":scheme", b"http"), (b":authority", b"bench"), (b":path", path.encode())]
    if token:
        fields.append((b"authorization", f"Bearer {token}".encode()))
    fields += list(extra)
    return b"".join(hpack_literal(n, v) for n, v in fields)


# The statuses of HPACK's static table, sent as one indexed byte.
STATIC_STATUS = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400, 0x8d: 404, 0x8e: 500}
# The Huffman codes of the digits (all a status needs), as (bits, length).
HUFFMAN_DIGITS = {(0b00000, 5): "0", (0b00001, 5): "1", (0b00010, 5): "2", (0b011001, 6): "3",
                  (0b011010, 6): "4", (0b011011, 6): "5", (0b011100, 6): "6", (0b011101, 6): "7",
                  (0b011110, 6): "8", (0b011111, 6): "9"}


def huffman_digits(data):
    out, code, length = "", 0, 0
    for byte in data:
        for bit in range(7, -1, -1):
            code, length = (code << 1) | ((byte >> bit) & 1), length + 1
            if (code, length) in HUFFMAN_DIGITS:
                out, code, length = out + HUFFMAN_DIGITS[(code, length)], 0, 0
            if len(out) == 3:
                return out
    return out


def header_status(flags, payload):
    """The :status of the first field of a response's header block: indexed
    from the static table, or a literal (any kind) whose name is :status
    (static index 8). None for anything else."""
    if flags & PADDED:
        payload = payload[1:]
    if flags & PRIORITY:
        payload = payload[5:]
    if not payload:
        return None
    if payload[0] in STATIC_STATUS:
        return STATIC_STATUS[payload[0]]
    if payload[0] not in (0x48, 0x08, 0x18) or len(payload) < 2:
        return None
    huffman, size = payload[1] & 0x80, payload[1] & 0x7F
    value = payload[2:2 + size]
    text = huffman_digits(value) if huffman else value.decode("latin-1")
    return int(text) if text.isdigit() else None


class FrameReader:
    """Splits a connection's bytes into frames."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        frames = []
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[0:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            frames.append((kind, flags, stream, bytes(self.buf[9:9 + length])))
            del self.buf[:9 + length]
        return frames


def h2_stalled_connection(port, path, streams, window=0, source=None):
    s = connect(port, source=source)
    out = PREFACE + initial_window(window)
    block = request_block(path)
    for i in range(streams):
        out += frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, block)
    out += frame(SETTINGS, ACK, 0, b"")  # acknowledges the server's SETTINGS, whenever they came
    s.sendall(out)
    return s


# ------------------------------------------------------------ hostile clients

class Background:
    """A client that runs on a thread of its own from start() to its
    deadline; each one's finish() joins it."""

    thread = None

    def start(self, deadline):
        self.thread = threading.Thread(target=self.run, args=(deadline,), daemon=True)
        self.thread.start()


class Stalled:
    """Connections opened at once and then held without reading. With
    `answers`, HTTP/1.1 ones: at the end, the status each got is read from
    what its receive buffer holds (the server may have refused or closed
    it meanwhile)."""

    def __init__(self, label, socks, answers=False):
        self.label, self.socks, self.answers = label, socks, answers

    def start(self, deadline):
        pass

    def finish(self):
        seen = {}
        for s in self.socks if self.answers else ():
            try:
                s.setblocking(False)
                head = s.recv(16)
                what = head.split(b" ")[1].decode() if head.startswith(b"HTTP/1.1 ") else "closed unanswered"
            except BlockingIOError:
                what = "nothing yet"
            except OSError:
                what = "reset"
            seen[what] = seen.get(what, 0) + 1
        close_all(self.socks)
        told = ", ".join(f"{n} x {what}" for what, n in sorted(seen.items()))
        return f"{self.label}: {len(self.socks)} connections held" + (f"; at the end: {told}" if told else "")


class Trickle(Background):
    """HTTP/2 connections that take their answers 1 byte per stream and
    connection every 0.5 s."""

    def __init__(self, port, path, count, streams):
        self.label = f"h2 trickle {count}x{streams} of {path}"
        self.streams = streams
        self.conns = [h2_stalled_connection(port, path, streams) for _ in range(count)]
        self.data = 0
        self.closed = 0

    def run(self, deadline):
        tick = b"".join(window_update(2 * i + 1, 1) for i in range(self.streams)) + window_update(0, 1)
        readers = {s: FrameReader() for s in self.conns}
        live = set(self.conns)
        for s in self.conns:
            s.setblocking(False)
        while live and time.monotonic() < deadline:
            for s in list(live):
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise ConnectionError
                        for kind, flags, _, payload in readers[s].feed(chunk):
                            if kind == DATA:
                                self.data += len(payload)
                            elif kind == GOAWAY:
                                raise ConnectionError
                            elif kind == PING and not flags & ACK:
                                s.send(frame(PING, ACK, 0, payload))
                except BlockingIOError:
                    pass
                except OSError:
                    live.discard(s)
                    self.closed += 1
                    continue
                try:
                    s.send(tick)
                except BlockingIOError:
                    pass
                except OSError:
                    live.discard(s)
                    self.closed += 1
            time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))

    def finish(self):
        self.thread.join()
        close_all(self.conns)
        return f"{self.label}: {self.data} bytes of answers taken, {self.closed} connections closed by the server"


class Steady(Background):
    """New HTTP/1.1 connections that ask for a page and never read, at a
    steady rate, all held to the end."""

    def __init__(self, port, path, rate):
        self.port, self.rate = port, rate
        self.request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        self.label = f"h1 steady {rate}/s of {path}"
        self.socks = []
        self.refused = 0

    def run(self, deadline):
        begin = time.monotonic()
        n = 0
        while True:
            due = begin + n / self.rate
            if due >= deadline:
                break
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                s = connect(self.port, timeout=5)
                s.sendall(self.request)
                self.socks.append(s)
            except OSError:
                self.refused += 1
            n += 1

    def finish(self):
        self.thread.join()
        close_all(self.socks)
        return f"{self.label}: {len(self.socks)} connections, {self.refused} refused"


class Leaving(Background):
    """HTTP/1.1 connections that ask for a page and hang up unread a moment
    later (a reset, as a client that gave up does), each replaced by a new
    one at once, so that COUNT are always waiting."""

    def __init__(self, port, path, count):
        self.port, self.count = port, count
        self.request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        self.label = f"h1 leaving {count} at a time of {path}"
        self.asked = 0
        self.refused = 0

    def run(self, deadline):
        rng = random.Random(1)
        waiting = []  # (hang-up time, socket)
        while time.monotonic() < deadline:
            now = time.monotonic()
            for entry in [e for e in waiting if e[0] <= now]:
                waiting.remove(entry)
                entry[1].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                close_all([entry[1]])
            while len(waiting) < self.count and time.monotonic() < deadline:
                try:
                    s = connect(self.port, timeout=5)
                    s.sendall(self.request)
                    waiting.append((time.monotonic() + rng.uniform(0, 0.2), s))
                    self.asked += 1
                except OSError:
                    self.refused += 1
            time.sleep(0.005)
        close_all([s for _, s in waiting])

    def finish(self):
        self.thread.join()
        return f"{self.label}: {self.asked} asked and left, {self.refused} refused"


class LinkStall:
    """Link previews of a URL whose server accepts and never answers, each
    asked again as soon as it is answered."""

    def __init__(self, port, token, count):
        self.port, self.token, self.count = port, token, count
        self.label = f"link previews {count} in flight"
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.accepted = []
        self.answers = {}
        self.slowest = 0.0
        self.errors = 0
        self.threads = []

    def start(self, deadline):
        self.threads = [threading.Thread(target=self.accept, args=(deadline,), daemon=True),
                        threading.Thread(target=self.run, args=(deadline,), daemon=True)]
        for t in self.threads:
            t.start()

    def accept(self, deadline):
        self.listener.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
                self.accepted.append(conn)  # never read, never answered
            except socket.timeout:
                pass
            except OSError:
                break

    def run(self, deadline):
        target = self.listener.getsockname()[1]
        sel = selectors.DefaultSelector()
        state = {}

        def ask(s, i):
            body = json.dumps({"url": f"http://127.0.0.1:{target}/stall/{i}"}).encode()
            req = (f"POST /api/v1/social/link-preview HTTP/1.1\r\nHost: bench\r\n"
                   f"Authorization: Bearer {self.token}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
            s.setblocking(True)
            s.settimeout(5)
            s.sendall(req)
            s.setblocking(False)
            state[s] = [i, bytearray(), time.monotonic()]

        def opened(i):
            s = connect(self.port, timeout=5)
            ask(s, i)
            sel.register(s, selectors.EVENT_READ)

        for i in range(self.count):
            if time.monotonic() >= deadline:
                break
            try:
                opened(i)
            except OSError:
                self.errors += 1
        asked = self.count
        while state and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=min(0.5, max(0.0, deadline - time.monotonic()))):
                s = key.fileobj
                i, buf, t0 = state[s]
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    buf += chunk
                    head_end = buf.find(b"\r\n\r\n")
                    if head_end < 0:
                        continue
                    head = bytes(buf[:head_end]).decode("latin-1").lower()
                    length = 0
                    for line in head.split("\r\n")[1:]:
                        if line.startswith("content-length:"):
                            length = int(line.split(":", 1)[1])
                    if len(buf) < head_end + 4 + length:
                        continue
                    status = head.split(" ", 2)[1]
                    self.answers[status] = self.answers.get(status, 0) + 1
                    self.slowest = max(self.slowest, time.monotonic() - t0)
                    if "connection: close" not in head and time.monotonic() < deadline:
                        try:
                            ask(s, asked)
                            asked += 1
                            continue
                        except OSError:
                            pass
                else:
                    self.errors += 1
                # Closed, or to be closed: a new connection takes its place.
                sel.unregister(s)
                del state[s]
                s.close()
                if time.monotonic() < deadline:
                    try:
                        opened(asked)
                        asked += 1
                    except OSError:
                        self.errors += 1
        for s in state:
            s.close()
        sel.close()

    def finish(self):
        for t in self.threads:
            t.join()
        self.listener.close()
        close_all(self.accepted)
        answers = ", ".join(f"{n} x {status}" for status, n in sorted(self.answers.items())) or "none"
        return (f"{self.label}: answers {answers}, slowest {self.slowest:.1f} s, {self.errors} closed or refused, "
                f"{len(self.accepted)} fetches reached the stalling host")


class Pipelined(Stalled):
    """HTTP/1.1 connections that each send `depth` requests at once and
    never read."""

    def __init__(self, port, path, count, depth):
        request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        socks = []
        for _ in range(count):
            s = connect(port)
            s.sendall(request * depth)
            socks.append(s)
        super().__init__(f"h1 {count}x{depth} pipelined of {path}", socks)


class SlowRead(Background):
    """Connections, every other one HTTP/2 (the others HTTP/1.1), that each
    read one answer at `rate` bytes/s: an HTTP/2 one gives its window back
    as it reads, as a browser on a slow line does."""

    # Open windows: the largest initial window, and the connection's raised
    # to it, so that flow control never stops the server.
    OPEN = initial_window(0x7FFFFFFF) + window_update(0, 0x7FFFFFFF - 65535)

    def __init__(self, port, path, count, rate, open_windows=False, sources=None):
        self.label = (f"slow readers {count} (HTTP/2, windows open) at {rate:.0f} bytes/s of {path}" if open_windows
                      else f"slow readers {count} at {rate / 1024:.1f} KiB/s of {path}") + from_where(sources)
        self.rate = rate
        self.give_back = not open_windows
        self.conns = []
        for i in range(count):
            s = connect(port, source=sources[i % len(sources)] if sources else None)
            if i % 2 or open_windows:
                s.sendall(PREFACE + (self.OPEN if open_windows else frame(SETTINGS, 0, 0, b"")) +
                          frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(path)))
                self.conns.append([s, FrameReader(), 0])
            else:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
                self.conns.append([s, None, 0])
            s.setblocking(False)
        self.closed = 0

    def run(self, deadline):
        begin = time.monotonic()
        live = list(self.conns)
        while live and time.monotonic() < deadline:
            allowed = int((time.monotonic() - begin) * self.rate)
            for conn in list(live):
                s, frames, taken = conn
                want = min(allowed - taken, 65536)
                if want <= 0:
                    continue
                try:
                    chunk = s.recv(want)
                    if not chunk:
                        raise ConnectionError
                    conn[2] += len(chunk)
                    if frames is not None:
                        out = b""
                        for kind, flags, stream, payload in frames.feed(chunk):
                            if kind == DATA and payload and self.give_back:
                                out += window_update(stream, len(payload)) + window_update(0, len(payload))
                            elif kind == SETTINGS and not flags & ACK:
                                out += frame(SETTINGS, ACK, 0, b"")
                            elif kind == PING and not flags & ACK:
                                out += frame(PING, ACK, 0, payload)
                            elif kind in (GOAWAY, RST_STREAM):
                                raise ConnectionError
                        if out:
                            send_what_fits(s, out)
                except BlockingIOError:
                    pass
                except OSError:
                    live.remove(conn)
                    self.closed += 1
            time.sleep(0.05)

    def finish(self):
        self.thread.join()
        close_all(c[0] for c in self.conns)
        taken = sum(c[2] for c in self.conns)
        amount = f"{taken / MIB:.1f} MiB" if self.give_back else f"{taken / 1024:.0f} KiB"
        return (f"{self.label}: {amount} taken in all, "
                f"{self.closed} connections closed by the server")


class HalfClosed(Background):
    """HTTP/2 connections with windows of 0, each with `streams` streams of
    a page, that read what the server sent within `pending` seconds, then
    close their write side (FIN, not a reset) and read nothing more, their
    sockets held open until release() (after the recovery). Whether the
    server has closed a socket is seen without reading it: its TCP state
    (TCP_INFO) leaves FIN_WAIT once the server's FIN or reset arrives."""

    # Linux TCP states: our side has sent its FIN and waits for the peer's.
    FIN_WAIT = {4, 5}  # FIN_WAIT1, FIN_WAIT2

    def __init__(self, port, path, count, streams, pending):
        self.label = f"h2 half-closed {count}x{streams} of {path}, window 0"
        self.pending = pending
        self.conns = [h2_stalled_connection(port, path, streams) for _ in range(count)]
        self.taken = 0
        self.fin_at = None
        self.server_closed = {}  # socket -> seconds after our FIN
        self.stop = threading.Event()

    def state(self, s):
        try:
            return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
        except OSError:
            return None

    def run(self, deadline):
        for s in self.conns:
            s.setblocking(False)
        until = time.monotonic() + self.pending
        while time.monotonic() < until:
            for s in self.conns:
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        self.taken += len(chunk)
                except OSError:
                    pass
            time.sleep(0.05)
        for s in self.conns:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        self.fin_at = time.monotonic()
        while not self.stop.is_set():
            for s in self.conns:
                if s not in self.server_closed and self.state(s) not in self.FIN_WAIT:
                    self.server_closed[s] = time.monotonic() - self.fin_at
            self.stop.wait(0.25)

    def closed_cell(self):
        n = len(self.server_closed)
        last = f", the last {max(self.server_closed.values()):.1f} s after its FIN" if n else ""
        return f"{n} of {len(self.conns)} closed by the server{last}"

    def finish(self):
        return (f"{self.label}: {self.taken} bytes read before the FIN; at the end of the hold "
                f"{self.closed_cell()}")

    def release(self):
        self.stop.set()
        self.thread.join()
        close_all(self.conns)
        return f"{self.label}: at the end of the recovery {self.closed_cell()}"


class H2Bodies(Background):
    """HTTP/2 connections whose streams each declare a request body of
    `size` bytes (content-length) and send none of it. A stream answered
    (its end) or reset is replaced at once by a new one; a connection that
    ends, by a new one with all its streams."""

    def __init__(self, port, path, count, streams, size):
        self.port, self.streams = port, streams
        self.label = f"h2 bodies {count}x{streams} declaring {size} bytes each, none sent, of POST {path}"
        self.block = request_block(path, method=b"POST", extra=[
            (b"content-type", b"application/json"), (b"content-length", str(size).encode())])
        self.count = count
        self.statuses = {}
        self.resets = 0
        self.opened = 0
        self.reconnects = 0
        self.goaways = {}  # error code -> count

    def open(self):
        s = connect(self.port, timeout=5)
        conn = {"sock": s, "frames": FrameReader(), "next": 1, "open": set()}
        out = PREFACE + frame(SETTINGS, 0, 0, b"")
        for _ in range(self.streams):
            out += self.stream(conn)
        s.sendall(out)
        s.setblocking(False)
        return conn

    def stream(self, conn):
        sid = conn["next"]
        conn["next"] += 2
        conn["open"].add(sid)
        self.opened += 1
        return frame(HEADERS, END_HEADERS, sid, self.block)

    def run(self, deadline):
        conns = []
        for _ in range(self.count):
            try:
                conns.append(self.open())
            except OSError:
                self.reconnects += 1
        while time.monotonic() < deadline:
            for i, conn in enumerate(list(conns)):
                s = conn["sock"]
                out = b""
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise ConnectionError
                        for kind, flags, sid, payload in conn["frames"].feed(chunk):
                            if kind == SETTINGS and not flags & ACK:
                                out += frame(SETTINGS, ACK, 0, b"")
                            elif kind == PING and not flags & ACK:
                                out += frame(PING, ACK, 0, payload)
                            elif kind == GOAWAY:
                                code = int.from_bytes(payload[4:8], "big") if len(payload) >= 8 else None
                                self.goaways[code] = self.goaways.get(code, 0) + 1
                                raise ConnectionError
                            elif kind == HEADERS and sid in conn["open"]:
                                status = header_status(flags, payload)
                                self.statuses[status] = self.statuses.get(status, 0) + 1
                            if sid in conn["open"] and (kind == RST_STREAM or (
                                    kind in (HEADERS, DATA) and flags & END_STREAM)):
                                self.resets += kind == RST_STREAM
                                conn["open"].discard(sid)
                                out += self.stream(conn)
                except BlockingIOError:
                    pass
                except OSError:
                    close_all([s])
                    conns.remove(conn)
                    self.reconnects += 1
                    try:
                        conns.append(self.open())
                    except OSError:
                        pass
                    continue
                if out:
                    send_what_fits(s, out)
            time.sleep(0.05)
        close_all([c["sock"] for c in conns])

    def finish(self):
        self.thread.join()
        # A status sent again is indexed from HPACK's dynamic table, which is
        # not kept here: told as such.
        statuses = ", ".join(f"{n} x {st if st is not None else 'a status not decoded (HPACK dynamic table)'}"
                             for st, n in sorted(self.statuses.items(), key=str)) or "none"
        goaways = ", ".join(f"{n} x code {code}" for code, n in sorted(self.goaways.items(), key=str)) or "none"
        return (f"{self.label}: {self.opened} streams opened, answers {statuses}, {self.resets} resets, "
                f"{self.reconnects} connections renewed (GOAWAY: {goaways})")


class Flood(Background):
    """HTTP/1.1 connections that each ask for a page and never read, all
    connecting at once without blocking: those for which the listen backlog
    has no room keep trying (the kernel's SYN retries) through the hold."""

    def __init__(self, port, path, count):
        self.port, self.count = port, count
        self.request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
        self.label = f"h1 {count} connecting at once of {path}, never read"
        self.socks = []
        self.asked = 0
        self.failed = 0
        self.pending = 0

    def run(self, deadline):
        sel = selectors.DefaultSelector()
        for _ in range(self.count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.socks.append(s)
            sel.register(s, selectors.EVENT_WRITE)
        waiting = len(self.socks)
        while waiting and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=min(0.2, max(0.0, deadline - time.monotonic()))):
                s = key.fileobj
                sel.unregister(s)
                waiting -= 1
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 and send_what_fits(s, self.request):
                    self.asked += 1
                else:
                    self.failed += 1
        self.pending = waiting
        sel.close()

    def finish(self):
        self.thread.join()
        close_all(self.socks)
        return (f"{self.label}: {self.asked} connected and asked, {self.failed} failed, "
                f"{self.pending} still connecting at the end of the hold")


class FullBodies(Background):
    """HTTP/1.1 connections that each declare a body of `size` bytes, send
    all but its last byte as fast as the server takes it, then stall."""

    def __init__(self, port, path, count, size):
        self.label = f"bodies {count} of {size - 1} bytes, then stalled"
        head = (f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                f"Content-Length: {size}\r\n\r\n").encode()
        self.data = memoryview(head + b" " * (size - 1))
        self.socks = [connect(port) for _ in range(count)]
        self.sent = {s: 0 for s in self.socks}
        self.closed = 0

    def run(self, deadline):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_WRITE)
        pending = len(self.socks)
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    self.sent[s] += s.send(self.data[self.sent[s]:self.sent[s] + 262144])
                    if self.sent[s] < len(self.data):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    self.closed += 1
                sel.unregister(s)
                pending -= 1
        sel.close()

    def finish(self):
        self.thread.join()
        close_all(self.socks)
        whole = sum(1 for n in self.sent.values() if n == len(self.data))
        return (f"{self.label}: {whole} sent whole, {self.closed} closed by the server, "
                f"{sum(self.sent.values()) / MIB:.0f} MiB sent in all")


class WsStalled(Background):
    """WebSockets of one account, opened during the hold, each stalled
    within a text frame: its header and all but the last byte of its
    payload (as much of it as the server takes)."""

    def __init__(self, port, token, count, size):
        self.port, self.token, self.count = port, token, count
        self.label = f"websockets {count} of one account, stalled mid-frame of {size} bytes"
        self.partial = frame_header(size) + b" " * (size - 1)
        self.socks = []
        self.refused = {}

    def run(self, deadline):
        for _ in range(self.count):
            if time.monotonic() >= deadline:
                break
            s, status, text = upgrade(self.port, self.token, timeout=5)
            if s is None:
                key = f"{status} {text[:60]}" if status else "no answer"
                self.refused[key] = self.refused.get(key, 0) + 1
                continue
            self.socks.append(s)
            send_what_fits(s, self.partial)

    def finish(self):
        self.thread.join()
        close_all(self.socks)
        refused = ", ".join(f"{n} x {why}" for why, n in sorted(self.refused.items())) or "none"
        return f"{self.label}: {len(self.socks)} opened, refused: {refused}"


class WsUpgrades(Background):
    """WebSocket upgrades of one account spread over the first 80 % of the
    hold, each held open to its end; each must be answered within the goal:
    with a 101, or with a clear refusal (a 4xx with a text, as a server
    that bounds an account's WebSockets gives)."""

    def __init__(self, port, token, count, goal):
        self.port, self.token, self.count, self.goal = port, token, count, goal
        self.label = f"websocket upgrades {count} of one account"
        self.socks = []
        self.results = []  # (ok, seconds, what)

    def run(self, deadline):
        begin = time.monotonic()
        spread = 0.8 * (deadline - begin)
        for i in range(self.count):
            due = begin + spread * i / self.count
            if due >= deadline:
                break
            time.sleep(max(0.0, due - time.monotonic()))
            t0 = time.monotonic()
            s, status, text = upgrade(self.port, self.token, small_receive_buffer=False, timeout=10)
            took = time.monotonic() - t0
            if s is not None:
                self.socks.append(s)
            self.results.append((upgrade_ok(status, text) and took <= self.goal, took, upgrade_what(status, text)))

    def finish(self):
        self.thread.join()
        close_all(self.socks)
        return f"{self.label}: {check_cell(self.results)}"


def upgrade_ok(status, text):
    return status == 101 or (status is not None and 400 <= status < 500 and bool(text))


def upgrade_what(status, text):
    if status == 101:
        return "101"
    if status is None:
        return "no answer"
    return f"{status} {text[:60]}" if text else f"{status} without a text"


def from_where(sources):
    if not sources:
        return ""
    return f" from {sources[0]}" if len(sources) == 1 else f" from {len(sources)} addresses ({sources[0]} …)"


def h1_stalled(port, path, count, sources=None, token=None):
    """`count` never-read HTTP/1.1 requests; with `sources`, spread over
    those addresses in turn; with `token`, each carries it."""
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n{auth}\r\n".encode()
    socks = []
    for i in range(count):
        s = connect(port, source=sources[i % len(sources)] if sources else None)
        s.sendall(request)
        socks.append(s)
    who = " with one account's token" if token else ""
    return Stalled(f"h1 {count} of {path}{who}{from_where(sources)}", socks, answers=True)


def h2_stalled(port, path, count, streams, sources=None):
    return Stalled(f"h2 window 0 {count}x{streams} of {path}{from_where(sources)}",
                   [h2_stalled_connection(port, path, streams, source=sources[i % len(sources)] if sources else None)
                    for i in range(count)])


def need(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"this scenario needs {name}")
    return value


def hostile(scenario, port, path):
    """The hostile clients of a scenario, connected (those that open at once)."""
    count = os.environ.get("COUNT")
    streams = int(os.environ.get("STREAMS", "100"))

    def n(default):
        return int(count) if count else default

    if scenario == "h2":
        return [h2_stalled(port, path, n(40), streams)]
    if scenario == "h2big":
        return [h2_stalled(port, need("PAGE_BADGES"), n(40), streams)]
    if scenario == "h2big160":
        return [h2_stalled(port, need("PAGE_BADGES"), n(160), streams)]
    if scenario == "h2huge":
        return [h2_stalled(port, need("PAGE_BADGES_DOUBLE"), n(40), streams)]
    if scenario == "h2huge160":
        return [h2_stalled(port, need("PAGE_BADGES_DOUBLE"), n(160), streams)]
    if scenario == "h2bigws":
        return [h2_stalled(port, need("PAGE_BADGES"), n(40), streams),
                WsUpgrades(port, need("TOKEN"), int(os.environ.get("WS_UPGRADES", "300")), check_goal())]
    if scenario in ("slowread20", "slowread200"):
        return [SlowRead(port, need("PAGE_BADGES"), n(int(scenario[8:])),
                         float(os.environ.get("SLOW_RATE", str(20 * 1024))))]
    if scenario == "h1pipe":
        return [Pipelined(port, path, n(200), int(os.environ.get("DEPTH", "50")))]
    if scenario == "ws4000":
        return [WsStalled(port, os.environ.get("ATTACK_TOKEN") or need("TOKEN"), n(4000),
                          int(os.environ.get("FRAME_BYTES", "65536")))]
    if scenario == "h2trickle":
        return [Trickle(port, need("PAGE_BADGES"), n(3), int(os.environ.get("STREAMS", "1")))]
    if scenario == "h2trickle6":
        return [Trickle(port, need("PAGE_POSTS"), n(12), int(os.environ.get("STREAMS", "1")))]
    if scenario == "h2trickle600k":
        return [Trickle(port, need("PAGE_SMALL"), n(20), streams)]
    if scenario == "h2halfclose":
        return [HalfClosed(port, need("PAGE_BADGES_DOUBLE"), n(20), streams,
                           float(os.environ.get("PENDING_SECONDS", "1")))]
    if scenario == "h2slowwrite":
        return [SlowRead(port, need("PAGE_POSTS"), n(16), float(os.environ.get("SLOW_RATE", "1500")),
                         open_windows=True)]
    if scenario == "h2bodies":
        return [H2Bodies(port, path, n(1), int(os.environ.get("STREAMS", "16")),
                         int(os.environ.get("BODY_BYTES", str(2 * MIB))))]
    if scenario == "fdlimit":
        return [Flood(port, path, n(1500))]
    if scenario == "h1":
        return [h1_stalled(port, path, n(500))]
    if scenario == "h1k":
        return [h1_stalled(port, path, n(1000))]
    if scenario == "h1huge":
        return [h1_stalled(port, need("PAGE_BADGES_DOUBLE"), n(500))]
    if scenario == "h1steady":
        return [Steady(port, need("PAGE_POSTS"), n(30))]
    if scenario == "h1leave":
        return [Leaving(port, path, n(500))]
    if scenario == "bodies":
        return [FullBodies(port, path, n(500), 2 * MIB)]
    if scenario == "combined":
        posts, badges = need("PAGE_POSTS"), need("PAGE_BADGES")
        return [Trickle(port, badges, 3, 1), Trickle(port, posts, 12, 1), h2_stalled(port, badges, 40, 100),
                h1_stalled(port, posts, 500), Steady(port, posts, 30)]
    # Attacks spread over ADDRESSES source addresses, as a small botnet's.
    spread = addresses(int(os.environ.get("ADDRESSES", "50" if scenario == "many_token" else "200")))
    if scenario == "many_h1":
        return [h1_stalled(port, need("PAGE_BADGES_DOUBLE"), len(spread) * n(5), spread)]
    if scenario == "many_slow":
        return [SlowRead(port, need("PAGE_BADGES"), len(spread) * n(10),
                         float(os.environ.get("SLOW_RATE", "1126")), sources=spread)]
    if scenario == "many_h2":
        return [h2_stalled(port, need("PAGE_BADGES_DOUBLE"), len(spread) * n(1), streams, spread)]
    if scenario == "many_token":
        return [h1_stalled(port, need("PAGE_BADGES_DOUBLE"), len(spread) * n(20), spread, need("ATTACK_TOKEN"))]
    if scenario == "h1k_one":
        return [h1_stalled(port, need("PAGE_BADGES_DOUBLE"), n(1000), addresses(1))]
    if scenario == "linkstall":
        return [LinkStall(port, os.environ.get("ATTACK_TOKEN") or need("TOKEN"), n(1000))]
    sys.exit(f"unknown scenario {scenario}")


# ------------------------------------------------------------ honest clients

def check_goal():
    return float(os.environ.get("CHECK_SECONDS", "2"))


def http_call(port, request, timeout=10, source=None):
    """One request on a new connection: (status or None, seconds). One that
    takes over the goal is told on standard error: when it began, and how
    long its connection took to open."""
    t0 = time.monotonic()
    connected = None
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                     source_address=(source or HONEST_SOURCE, 0))
        connected = time.monotonic() - t0
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
    except (OSError, ValueError, IndexError):
        status = None
    took = time.monotonic() - t0
    if took > check_goal():
        opened = "never opened" if connected is None else f"opened in {connected:.2f} s"
        print(f"slow: {request.split(b' ', 2)[1].decode()} at {t0 - STARTED:.2f} s took {took:.2f} s ({opened})",
              file=sys.stderr, flush=True)
    return status, took


def get_request(path, headers=b""):
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n".encode() + headers + b"\r\n"


def post_request(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def http_check(port, request, goal, source=None):
    """A check that the request is answered 200 within the goal."""
    def run():
        status, took = http_call(port, request, source=source)
        what = "no answer" if status is None else str(status)
        return status == 200 and took <= goal, took, what
    return run


def ws_check(port, token, goal):
    """A check that a WebSocket upgrade is answered within the goal, with a
    101 or a clear refusal; the socket is closed at once."""
    def run():
        t0 = time.monotonic()
        s, status, text = upgrade(port, token, small_receive_buffer=False, timeout=10)
        took = time.monotonic() - t0
        if s is not None:
            s.close()
        return upgrade_ok(status, text) and took <= goal, took, upgrade_what(status, text)
    return run


def watch(check, stop, results, interval=0.25):
    while not stop.is_set():
        results.append(check())
        stop.wait(interval)


def check_cell(results, goal=None):
    """"ok/all ok, slowest N ms", with the kinds of failure."""
    if not results:
        return "none made"
    goal = goal if goal is not None else check_goal()
    ok = sum(1 for good, _, _ in results if good)
    slowest = max(t for _, t, _ in results)
    cell = f"{ok}/{len(results)} ok, slowest {slowest * 1000:.0f} ms"
    kinds = {}
    for good, took, what in results:
        if not good:
            key = f"over {goal:g} s" if took > goal and what in ("101", "200") else what
            kinds[key] = kinds.get(key, 0) + 1
    if kinds:
        cell += " (" + ", ".join(f"{n} x {k}" for k, n in sorted(kinds.items())) + ")"
    refusals = sum(1 for good, _, what in results if good and what not in ("101", "200"))
    if refusals:
        cell += f", {refusals} clearly refused"
    return cell


def fetch_length(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 200:
        sys.exit(f"GET {path}: {r.status}")
    return len(body)


def paced(received, begin, rate):
    """Sleeps until `received` bytes are no more than `rate` allows."""
    ahead = begin + received / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)


def dechunk(body):
    out = bytearray()
    i = 0
    while True:
        line_end = body.index(b"\r\n", i)
        size = int(body[i:line_end].split(b";")[0], 16)
        if size == 0:
            return bytes(out)
        out += body[line_end + 2:line_end + 2 + size]
        i = line_end + 2 + size + 2


def check_body(body, expected):
    if len(body) != expected:
        return f"got {len(body)} of {expected} bytes"
    try:
        json.loads(body)
    except ValueError:
        return "not valid JSON"
    return None


def reader_h1(port, path, expected, rate, deadline, result):
    begin = time.monotonic()
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(max(1.0, deadline - time.monotonic()))
        s.bind((HONEST_SOURCE, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()
        while True:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = s.recv(16384)
            if not chunk:
                break
            data += chunk
            paced(len(data), begin, rate)
        s.close()
        head_end = data.index(b"\r\n\r\n")
        head, body = bytes(data[:head_end]).lower(), bytes(data[head_end + 4:])
        status = int(head.split(b" ", 2)[1])
        if b"transfer-encoding: chunked" in head:
            body = dechunk(body)
        problem = f"status {status}" if status != 200 else check_body(body, expected)
    except (OSError, ValueError) as e:
        problem = f"{type(e).__name__} after {time.monotonic() - begin:.0f} s"
    result.append((problem, time.monotonic() - begin))


def reader_h2(port, path, expected, rate, deadline, result):
    begin = time.monotonic()
    body = bytearray()
    status = None
    problem = None
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(max(1.0, deadline - time.monotonic()))
        s.bind((HONEST_SOURCE, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(PREFACE + frame(SETTINGS, 0, 0, b"") + frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(path)))
        frames = FrameReader()
        received = 0
        done = False
        while not done:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = s.recv(16384)
            if not chunk:
                problem = "connection closed"
                break
            received += len(chunk)
            out = b""
            for kind, flags, stream, payload in frames.feed(chunk):
                if kind == SETTINGS and not flags & ACK:
                    out += frame(SETTINGS, ACK, 0, b"")
                elif kind == PING and not flags & ACK:
                    out += frame(PING, ACK, 0, payload)
                elif kind == HEADERS and stream == 1:
                    if status is None:
                        status = header_status(flags, payload)
                    done = done or bool(flags & END_STREAM)
                elif kind == DATA and stream == 1:
                    data = payload
                    if flags & PADDED:
                        data = payload[1:len(payload) - payload[0]]
                    body += data
                    if payload:
                        out += window_update(1, len(payload)) + window_update(0, len(payload))
                    done = done or bool(flags & END_STREAM)
                elif kind == RST_STREAM and stream == 1:
                    problem = "stream reset"
                    done = True
                elif kind == GOAWAY and not done:
                    problem = "GOAWAY"
                    done = True
            paced(received, begin, rate)
            if out and not done:
                s.sendall(out)
        s.close()
        if problem is None:
            problem = f"status {status}" if status != 200 else check_body(bytes(body), expected)
    except (OSError, ValueError) as e:
        problem = f"{type(e).__name__} after {time.monotonic() - begin:.0f} s, {len(body)} bytes"
    result.append((problem, time.monotonic() - begin))


# ------------------------------------------------------------ the run

# The attacked route's small page, per scenario: the page an honest user of
# that route asks for while the attack is on.
MANY_ROWS = {"many_h1", "many_slow", "many_h2", "many_token", "h1k_one"}
BADGE_ROWS = {"h2big", "h2big160", "h2huge", "h2huge160", "h2bigws", "h2trickle", "slowread20", "slowread200",
              "h2halfclose"} | MANY_ROWS
BODY_ROWS = {"bodies", "h2bodies"}


def route_check(scenario, port, goal):
    """(label, check) of the attacked route, or None when the page is not
    known."""
    if scenario in BODY_ROWS:
        email = os.environ.get("HONEST_EMAIL")
        if not email:
            return None
        body = json.dumps({"email": email, "password": os.environ.get("HONEST_PASSWORD", "bench-password-1")})
        return "login", http_check(port, post_request("/api/v1/auth/login", body.encode()), goal)
    page = os.environ.get("PAGE_BADGES_TINY" if scenario in BADGE_ROWS else "PAGE_POSTS_TINY")
    if not page:
        return None
    return "small page", http_check(port, get_request(page), goal)


def upload_check(port, goal, size=MIB):
    """(label, check) of a sign-in whose body is `size` bytes (the honest
    account's, padded): its body must be read and answered within the goal.
    Any answer that says it was read counts; 408, 413 and 5xx do not."""
    email = os.environ.get("HONEST_EMAIL")
    if not email:
        return None
    head = json.dumps({"email": email, "password": os.environ.get("HONEST_PASSWORD", "bench-password-1"),
                       "pad": ""}).encode()
    body = head[:-2] + b"x" * (size - len(head)) + head[-2:]
    request = post_request("/api/v1/auth/login", body)

    def run():
        status, took = http_call(port, request)
        read = status is not None and status < 500 and status not in (408, 413)
        return read and took <= goal, took, "no answer" if status is None else str(status)
    return f"{size // MIB} MiB body", run


def spool_held(pids):
    """(files, bytes) of the unlinked regular files the processes hold open:
    the spool's files (one per spooled answer)."""
    files = size = 0
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if not target.startswith("/") or not target.endswith(" (deleted)"):
                    continue
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if (st.st_mode & 0o170000) == 0o100000:
                files += 1
                size += st.st_size
    return files, size


def spool_cell(held):
    return f"{held[0]} files, {held[1] / MIB:.0f} MiB"


STARTED = time.monotonic()  # reset when the attack begins


def main():
    global STARTED
    scenario, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    pids = sys.argv[4:]
    hold = float(os.environ.get("HOLD_SECONDS", "15"))
    if scenario == "h1steady":
        hold = float(os.environ.get("STEADY_SECONDS", "120"))
    recover = float(os.environ.get("RECOVER_SECONDS", "60"))
    growth_limit = float(os.environ.get("GROWTH_LIMIT_MIB", "200")) * MIB
    settle_limit = float(os.environ.get("SETTLE_LIMIT_MIB", "64")) * MIB
    goal = check_goal()
    honest = os.environ.get("HONEST", "1") != "0"
    token = os.environ.get("TOKEN")
    record_path = os.environ.get("RECORD_PATH", "/api/v1/auth/me")
    reader_page = os.environ.get("PAGE_POSTS")
    rate = float(os.environ.get("READER_RATE", str(100 * 1024)))

    expected = fetch_length(port, reader_page) if honest and reader_page else None
    # The honest checks, each on its own thread, every 0.25 s.
    checks = {}
    if honest:
        checks["/health"] = http_check(port, get_request("/health"), goal)
        if token:
            checks[record_path] = http_check(port, get_request(
                record_path, f"Authorization: Bearer {token}\r\n".encode()), goal)
        route = route_check(scenario, port, goal)
        if route:
            checks[route[0]] = route[1]
        # The many-address rows also ask the attacked route's small page as
        # a signed-in client, and for many_token as a second account on the
        # attacker's first address: an account is its own client wherever
        # it comes from.
        tiny = os.environ.get("PAGE_BADGES_TINY")
        if scenario in MANY_ROWS and token and tiny:
            signed = get_request(tiny, f"Authorization: Bearer {token}\r\n".encode())
            checks["signed-in small page"] = http_check(port, signed, goal)
            if scenario == "many_token":
                checks["small page, attacker's address"] = http_check(port, signed, goal, addresses(1)[0])
        if token:
            checks["ws upgrade"] = ws_check(port, token, goal)
    every = {}
    if honest and scenario == "h2bodies":
        upload = upload_check(port, goal)
        if upload:
            checks[upload[0]] = upload[1]
            every[upload[0]] = 1.0
    results = {label: [] for label in checks}
    stop = threading.Event()
    watchers = [threading.Thread(target=watch, args=(check, stop, results[label], every.get(label, 0.25)))
                for label, check in checks.items()]

    before = rss(pids)
    peak = before
    STARTED = time.monotonic()
    clients = hostile(scenario, port, path)
    begin = time.monotonic()
    end = begin + hold
    readers = {}
    reading = []
    if expected is not None:
        deadline = end + max(recover, expected / rate) + 60
        for label, fn in (("h1", reader_h1), ("h2", reader_h2)):
            readers[label] = []
            reading.append(threading.Thread(target=fn, args=(port, reader_page, expected, rate, deadline,
                                                             readers[label]), daemon=True))
    for t in watchers + reading:
        t.start()
    for c in clients:
        c.start(end)
    while time.monotonic() < end:
        peak = max(peak, rss(pids))
        time.sleep(0.1)
    stop.set()
    held_at_end = spool_held(pids)
    details = [c.finish() for c in clients]
    for t in watchers:
        t.join()

    # Where the memory goes once the hostile clients are gone.
    hold_peak = peak
    after = rss(pids)
    recover_end = time.monotonic() + recover
    while time.monotonic() < recover_end:
        after = rss(pids)
        peak = max(peak, after)
        time.sleep(0.5)
    for t in reading:
        t.join()
    held_after = spool_held(pids)
    details.append(f"spool held: {spool_cell(held_at_end)} at the end of the hold, "
                   f"{spool_cell(held_after)} at the end of the recovery")
    # Clients that hold on through the recovery (half-closed sockets): the
    # server's pages are asked for while they still do, then they go.
    after_checks = []
    if any(hasattr(c, "release") for c in clients) and honest:
        for label, env in (("small page", "PAGE_BADGES_TINY"), ("small posts", "PAGE_SMALL"),
                           ("posts page", "PAGE_POSTS")):
            if os.environ.get(env):
                status, took = http_call(port, get_request(os.environ[env]), timeout=15)
                after_checks.append((label, status == 200 and took <= goal, took, status))
        details.append("after the recovery, half-closed sockets still open: " + ", ".join(
            f"{label} {status or 'no answer'} in {took * 1000:.0f} ms" for label, _, took, status in after_checks))
    details += [c.release() for c in clients if hasattr(c, "release")]

    for d in details:
        print(f"{scenario}: {d}")
    failures = []
    if peak - before >= growth_limit:
        failures.append(f"growth >= {growth_limit / MIB:.0f} MiB")
    if recover > 0 and after - before > settle_limit:
        failures.append(f"not within {settle_limit / MIB:.0f} MiB after {recover:.0f} s")
    if any(hasattr(c, "release") for c in clients) and held_after[0]:
        failures.append("spool files held after the recovery")
    for label, good, _, _ in after_checks:
        if not good:
            failures.append(f"{label} after the recovery")
    cells = {}
    for label, result in results.items():
        cells[label] = check_cell(result, goal)
        if not result or any(not good for good, _, _ in result):
            failures.append(f"{label} check")
    for c in clients:
        if isinstance(c, WsUpgrades):
            cells["ws upgrades (attack)"] = check_cell(c.results, goal)
            if any(not good for good, _, _ in c.results):
                failures.append("ws upgrades")
    verdicts = []
    for label, result in readers.items():
        problem, took = result[0] if result else ("still reading", float("nan"))
        verdicts.append(f"{label} ok in {took:.0f} s" if problem is None else f"{label} FAILED ({problem})")
        if problem is not None:
            failures.append(f"{label} reader")

    growth = f"growth {(hold_peak - before) / MIB:.0f} MiB" + (
        f" (peak {(peak - before) / MIB:.0f} MiB after the hold)" if peak - hold_peak >= MIB else "")
    settle = (f"RSS {before / MIB:.0f} MiB before, {after / MIB:.0f} MiB {recover:.0f} s after "
              f"({(after - before) / MIB:+.0f} MiB)") if recover > 0 else "no recovery measured"
    verdict = "ok" if not failures else "FAIL: " + ", ".join(failures)
    print(f"{scenario}: " + " | ".join([growth, settle] + [f"{k}: {v}" for k, v in cells.items()] +
                                       (["readers " + ", ".join(verdicts)] if verdicts else []) + [verdict]))
    row_file = os.environ.get("ROW_FILE")
    if row_file:
        with open(row_file, "a") as f:
            f.write(" | ".join([
                os.environ.get("ROW_LABEL", scenario), "; ".join(details),
                f"{(peak - before) / MIB:.0f}",
                f"{before / MIB:.0f} → {after / MIB:.0f}" if recover > 0 else f"{before / MIB:.0f} → –",
                "; ".join(f"{k}: {v}" for k, v in cells.items()) or "–",
                ", ".join(verdicts) or "–", verdict]) + "\n")
    return 0 if not failures else 1


sys.exit(main())

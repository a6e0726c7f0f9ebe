#!/usr/bin/env python3
"""A stalled NATS server while clients edit and delete chat messages over
HTTP: only the events may be late, the rest of the server goes on.

Starts its own nats-server (NATS_PORT, 10422) and a server (SERVER_PORT,
10080; BUILD_DIR's davrel_server, default build/) on a throw-away database of
the test services (scripts/services.sh env test, with
DAVREL_SERVICE_PORT_OFFSET; TimescaleDB's stand-in as the tests have it). It signs up an account, makes a vantle with a
text vantle and stores CLIENTS x PER_CLIENT messages in it, then stops the
NATS server (SIGSTOP) for STALL_SECONDS (20) while CLIENTS (50) clients
each edit (PATCH) messages of their own, one after the other, and delete
(DELETE) every other one after its edit, and watchers ask every 0.25 s for /health, /api/v1/auth/me and the
text vantle's history page. Then NATS goes on (SIGCONT).

Prints what each route answered (count, non-2xx, slowest) and checks the
database against what the edits and deletions answered: every edit answered
200 is stored, every deletion answered 204 is gone. The goal: /health,
/auth/me and the history page each within 2 s, no 5xx outside edits and
deletions, nothing answered as done missing. Only 127.0.0.1 is contacted."""
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
NATS_PORT = int(os.environ.get("NATS_PORT", "10422"))
SERVER_PORT = int(os.environ.get("SERVER_PORT", "10080"))
CLIENTS = int(os.environ.get("CLIENTS", "50"))
PER_CLIENT = int(os.environ.get("PER_CLIENT", "3000"))
STALL = float(os.environ.get("STALL_SECONDS", "20"))


def services():
    out = subprocess.run(["bash", os.path.join(ROOT, "scripts/services.sh"), "env", "test"], check=True,
                         capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.split() if "=" in line)


def psql(url, sql=None, file=None):
    args = ["psql", "-X", "-q", "-t", "-A", url] + (["-c", sql] if sql else ["-f", file])
    env = dict(os.environ, PGOPTIONS="-c client_min_messages=warning")
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout.strip()


class Http:
    def __init__(self, token=None):
        self.token = token
        self.conn = http.client.HTTPConnection("127.0.0.1", SERVER_PORT, timeout=60)

    def call(self, method, path, body=None):
        headers = {"content-type": "application/json"} if body is not None else {}
        if self.token:
            headers["authorization"] = "Bearer " + self.token
        start = time.monotonic()
        try:
            self.conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
            r = self.conn.getresponse()
            data = r.read()
            return r.status, data, time.monotonic() - start
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", SERVER_PORT, timeout=60)
            return 0, b"", time.monotonic() - start


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = {}

    def add(self, route, status, took):
        with self.lock:
            n, bad, fivexx, worst = self.rows.get(route, (0, 0, 0, 0.0))
            self.rows[route] = (n + 1, bad + (not 200 <= status < 300), fivexx + (status >= 500 or status == 0),
                                max(worst, took))


def main():
    env = services()
    base_db = env["DATABASE_URL"]
    name = "bench_nats_%d" % os.getpid()
    psql(base_db, "CREATE DATABASE " + name)
    u = urllib.parse.urlsplit(base_db)
    db = urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + name, u.query, u.fragment))
    # The test cluster has no TimescaleDB; its stand-in supplies create_hypertable.
    psql(db, file=os.path.join(ROOT, "scripts/sql/timescale_standin.sql"))
    procs = []
    try:
        nats = subprocess.Popen(["nats-server", "-a", "127.0.0.1", "-p", str(NATS_PORT)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(nats)
        time.sleep(0.5)
        server_env = dict(os.environ, HOST="127.0.0.1", PORT=str(SERVER_PORT), DATABASE_URL=db,
                          NATS_URL="nats://127.0.0.1:%d" % NATS_PORT, VALKEY_URL=env["VALKEY_URL"],
                          SEAWEEDFS_URL=env.get("SEAWEEDFS_URL", "http://127.0.0.1:1"), NO_COLOR="1",
                          DAVREL_LOG="davrel_server=warn",
                          JWT_SECRET="bench-secret-not-for-production-0123456789")
        log = open("/tmp/nats_stall_server_%d.log" % os.getpid(), "w")
        server = subprocess.Popen([os.path.join(BUILD, "davrel_server")], env=server_env, stdout=log, stderr=log)
        procs.append(server)
        for _ in range(300):
            if Http().call("GET", "/health")[0] == 200:
                break
            time.sleep(0.1)

        user = "stall%d" % os.getpid()
        status, body, _ = Http().call("POST", "/api/v1/auth/register", {
            "email": user + "@example.com", "password": "bench-password-1", "username": user,
            "display_name": "Bench"})
        reply = json.loads(body)
        token, user_id = reply["access_token"], reply["user"]["id"]
        c = Http(token)
        status, body, _ = c.call("POST", "/api/v1/vantles", {"name": "Stall", "slug": user + "-v"})
        if status != 201:
            raise SystemExit("creating the vantle: %d %s" % (status, body))
        status, body, _ = c.call("POST", "/api/v1/vantles/%s-v/text-vantles" % user, {"name": "bench"})
        if status != 201:
            raise SystemExit("creating the text vantle: %d %s" % (status, body))
        channel = json.loads(body)["id"]
        psql(db, "INSERT INTO messages (text_vantle_id, author_id, content) SELECT '%s', '%s', 'x' "
                 "FROM generate_series(1, %d)" % (channel, user_id, CLIENTS * PER_CLIENT))
        ids = psql(db, "SELECT id FROM messages ORDER BY id").split()
        messages = "/api/v1/vantles/%s-v/text-vantles/%s/messages" % (user, channel)

        tally = Tally()
        edited, deleted = [], []
        done_lock = threading.Lock()
        stop = threading.Event()

        def writer(mine):
            h = Http(token)
            for n, mid in enumerate(mine):
                if stop.is_set():
                    return
                status, _, took = h.call("PATCH", messages + "/" + mid, {"content": "edited-" + mid})
                tally.add("PATCH message", status, took)
                if status == 200:
                    with done_lock:
                        edited.append(mid)
                if n % 2:
                    continue  # every other message is kept, to check its edit
                status, _, took = h.call("DELETE", messages + "/" + mid)
                tally.add("DELETE message", status, took)
                if status == 204:
                    with done_lock:
                        deleted.append(mid)

        def watcher(route, path):
            h = Http(token)
            while not stop.is_set():
                status, _, took = h.call("GET", path)
                tally.add(route, status, took)
                time.sleep(0.25)

        threads = [threading.Thread(target=writer, args=(ids[i::CLIENTS],)) for i in range(CLIENTS)]
        threads += [threading.Thread(target=watcher, args=(r, p)) for r, p in
                    (("GET /health", "/health"), ("GET /auth/me", "/api/v1/auth/me"), ("GET history", messages))]
        os.kill(nats.pid, signal.SIGSTOP)
        started = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(STALL)
        stop.set()
        for t in threads:
            t.join()
        os.kill(nats.pid, signal.SIGCONT)
        print("NATS stopped for %.1f s, %d clients editing and deleting" % (time.monotonic() - started, CLIENTS))
        for route, (n, bad, fivexx, worst) in sorted(tally.rows.items()):
            print("  %-16s %7d answers, %5d not 2xx, %5d 5xx or none, slowest %6.3f s" % (route, n, bad, fivexx, worst))

        remaining = set(psql(db, "SELECT id FROM messages").split())
        stored = dict(line.split("|", 1) for line in psql(db, "SELECT id, content FROM messages WHERE content <> 'x'")
                      .splitlines() if line)
        gone_missing = [m for m in deleted if m in remaining]  # deleted, answered 204, yet still stored
        deleted_set = set(deleted)
        edits_lost = [m for m in edited if m not in deleted_set and stored.get(m) != "edited-" + m]
        print("  edits answered 200: %d, deletions answered 204: %d; deleted but still there: %d; edits lost: %d" %
              (len(edited), len(deleted), len(gone_missing), len(edits_lost)))
        others = {r: v for r, v in tally.rows.items() if r.startswith("GET")}
        ok = (all(v[3] < 2.0 and v[2] == 0 for v in others.values()) and not gone_missing and not edits_lost)
        print("goal %s" % ("met" if ok else "NOT met"))
        return 0 if ok else 1
    finally:
        for p in procs:
            try:
                os.kill(p.pid, signal.SIGCONT)
            except OSError:
                pass
            p.terminate()
            p.wait()
        psql(base_db, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)


if __name__ == "__main__":
    sys.exit(main())

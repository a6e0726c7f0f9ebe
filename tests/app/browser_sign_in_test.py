#!/usr/bin/env python3
"""Signs in from a page the server serves, in headless Chromium at
http://localhost, with the settings of a local run (the .env that
scripts/local_env.sh writes), and uses the session cookie alone afterwards:
GET /api/v1/users/me, a WebSocket, and logout.

Chromium is driven over its DevTools protocol on a pipe (file descriptors 3
and 4, one JSON message per NUL-terminated record), so nothing beyond
Python's standard library is needed. Exits 77 (skipped) only when Chromium
is not installed.

Usage: browser_sign_in_test.py SERVER_BINARY SOURCE_DIR
Needs DAVREL_TEST_DATABASE_URL, DAVREL_TEST_VALKEY_URL, DAVREL_TEST_NATS_URL.
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse


def need(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"browser_sign_in: {name} must be set (scripts/test.sh sets it)")
    return value


def listening_port(server, log_path, limit=60):
    """The port the server bound (it is started with PORT=0, so the port is
    its own from the moment the system chose it), from its "Listening on"
    line."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise RuntimeError(f"the server ended with status {server.returncode}")
        with open(log_path, "rb") as f:
            m = re.search(rb"Listening on [^\s]*:(\d+)\n", f.read())
        if m:
            return int(m.group(1))
        time.sleep(0.1)
    raise RuntimeError(f"the server did not listen within {limit} s")


def database_url(server_url, name):
    parts = urllib.parse.urlsplit(server_url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


def psql(url, *args):
    subprocess.run(["psql", "-v", "ON_ERROR_STOP=1", "-q", url, *args], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


class DevTools:
    """The browser's DevTools protocol over the pipe it was started with."""

    def __init__(self, chromium, profile):
        cmd_r, self._cmd_w = os.pipe()
        self._resp_r, resp_w = os.pipe()

        def child_fds():
            # Moved out of the way first: either may already be 3 or 4.
            a, b = os.dup(cmd_r), os.dup(resp_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank"],
            preexec_fn=child_fds, close_fds=False, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(profile, "..", "chromium.log"), "wb"))
        os.close(cmd_r)
        os.close(resp_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the browser in time")
            ready, _, _ = select.select([self._resp_r], [], [], left)
            if ready:
                chunk = os.read(self._resp_r, 65536)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self._buffer += chunk
        record, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(record)

    def call(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._cmd_w, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def wait_event(self, method, session, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method and e.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Runs in the page: signs in with the registration route, then uses the
# cookie alone. Every step's status is returned; no token is sent anywhere.
SIGN_IN = """
(async () => {
  const r = await fetch('/api/v1/auth/register', {
    method: 'POST', headers: {'content-type': 'application/json'},
    body: JSON.stringify(%s)});
  return {status: r.status, body: await r.text()};
})()
"""

WITH_COOKIE = """
(async () => {
  const out = {};
  const me = await fetch('/api/v1/users/me');
  out.me = {status: me.status, body: await me.text()};
  out.socket = await new Promise(done => {
    const ws = new WebSocket(`ws://${location.host}/api/v1/ws/connect`);
    ws.onmessage = e => { done(JSON.parse(e.data)); ws.close(); };
    ws.onclose = e => done('closed before any frame, code ' + e.code);
    setTimeout(() => done('no frame within 10 s'), 10000);
  });
  const out_ = await fetch('/api/v1/auth/logout', {method: 'POST'});
  out.logout = {status: out_.status, body: await out_.text()};
  out.me_after_logout = (await fetch('/api/v1/users/me')).status;
  return out;
})()
"""


def main():
    server_bin, source_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("browser_sign_in: chromium is not installed (apt-get install chromium); skipped")
        return 77
    db_server = need("DAVREL_TEST_DATABASE_URL")
    failures = []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else f" ({detail})"))
        if not ok:
            failures.append(what)

    work = tempfile.mkdtemp(prefix="davrel-browser-")
    db_name = f"davrel_browser_{os.getpid()}_{int(time.time())}"
    server = browser = None
    try:
        psql(db_server, "-c", f'CREATE DATABASE "{db_name}"')
        db_url = database_url(db_server, db_name)
        psql(db_url, "-f", os.path.join(source_dir, "scripts/sql/timescale_standin.sql"))

        # The settings of a local run, as scripts/run.sh writes them; the
        # services and the port come from the environment, as run.sh hands
        # them over.
        with open(os.path.join(work, ".env"), "w") as f:
            subprocess.run(["bash", os.path.join(source_dir, "scripts/local_env.sh")], stdout=f, check=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("SITE_DOMAIN", "CHAT_DOMAIN", "APP_DOMAIN", "JWT_SECRET")}
        env.update(DATABASE_URL=db_url, VALKEY_URL=need("DAVREL_TEST_VALKEY_URL"),
                   NATS_URL=need("DAVREL_TEST_NATS_URL"), SEAWEEDFS_URL="http://127.0.0.1:1/",
                   HOST="127.0.0.1", PORT="0", NO_COLOR="1", HTTP_SPOOL_DIR=work)
        log_path = os.path.join(work, "server.log")
        log = open(log_path, "wb")
        server = subprocess.Popen([server_bin], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
        port = listening_port(server, log_path)

        os.mkdir(os.path.join(work, "profile"))
        browser = DevTools(chromium, os.path.join(work, "profile"))
        page = next(t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page")
        session = browser.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        browser.call("Page.enable", session=session)
        origin = f"http://localhost:{port}"
        browser.call("Page.navigate", {"url": origin + "/api/docs/"}, session=session)
        browser.wait_event("Page.loadEventFired", session)

        def run(script):
            answer = browser.call("Runtime.evaluate", {"expression": script, "awaitPromise": True,
                                                       "returnByValue": True}, session=session, timeout=60)
            if "exceptionDetails" in answer:
                raise RuntimeError(f"the page's script failed: {answer['exceptionDetails']}")
            return answer["result"]["value"]

        name = f"browser{os.getpid()}"
        account = {"email": f"{name}@example.com", "password": "browser-password-1", "username": name,
                   "display_name": "Browser"}
        signed_in = run(SIGN_IN % json.dumps(account))
        check("registration from the served page answers 201", signed_in["status"] == 201, signed_in)

        cookies = browser.call("Storage.getCookies")["cookies"]
        session_cookie = [c for c in cookies if c["name"] == "dvl_session"]
        check("the browser kept the session cookie", len(session_cookie) == 1, cookies)
        if session_cookie:
            c = session_cookie[0]
            check("the cookie is host-only, for localhost", c["domain"] == "localhost", c)
            check("the cookie stays HttpOnly and Secure", c["httpOnly"] and c["secure"], c)

        used = run(WITH_COOKIE)
        me = used["me"]
        check("GET /api/v1/users/me with the cookie alone answers the account",
              me["status"] == 200 and json.loads(me["body"]).get("username") == name, me)
        frame = used["socket"]
        check("a WebSocket opened with the cookie alone gets its presence frame",
              isinstance(frame, dict) and frame.get("type") == "presence", frame)
        check("logout from the served page answers 200", used["logout"]["status"] == 200, used["logout"])
        check("after logout the cookie no longer signs in", used["me_after_logout"] == 401, used)
        left = [c for c in browser.call("Storage.getCookies")["cookies"] if c["name"] == "dvl_session"]
        check("logout removed the cookie from the browser", not left, left)
    except Exception as e:  # a failed step ends the test, with the server's log
        failures.append(str(e))
        print(f"FAILED: {e}")
    finally:
        if browser:
            browser.close()
        if server and server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        if failures:
            for name in ("server.log", "chromium.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"--- last lines of {name}")
                    print("".join(open(path, errors="replace").readlines()[-30:]))
        try:
            psql(db_server, "-c", f'DROP DATABASE IF EXISTS "{db_name}" WITH (FORCE)')
        except Exception as e:
            print(f"browser_sign_in: could not drop {db_name}: {e}")
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        return 1
    print("browser_sign_in: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

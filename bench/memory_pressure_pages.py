#!/usr/bin/env python3
"""Makes the large public badge pages memory_pressure.sh points its clients
at, the way any user could: one account opens a public vantle, creates badges
with descriptions of 4,000 U+0001 characters (the most a description takes,
each written as \\u0001 in JSON, so about 24 KB a badge) and awards them.

Usage: memory_pressure_pages.py PORT BADGES
  BADGES  how many badges the owner awards to itself (1,000: about 25 MB);
          a second account joins the vantle and is awarded twice as many
          (about 50 MB) when BADGES_DOUBLE=1.
A third account joins and is awarded one badge with a short description:
the small page of the same route that honest clients ask for meanwhile.
Prints shell assignments: PAGE_BADGES (the owner's page), PAGE_BADGES_TINY
(the third account's) and, with BADGES_DOUBLE=1, PAGE_BADGES_DOUBLE (the
second account's). Only 127.0.0.1
is ever contacted."""
import http.client
import json
import os
import sys
import time


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.token = None

    def call(self, method, path, body=None):
        headers = {"content-type": "application/json"}
        if self.token:
            headers["authorization"] = f"Bearer {self.token}"
        data = json.dumps(body).encode() if body is not None else None
        for attempt in range(2):
            try:
                self.conn.request(method, path, body=data, headers=headers)
                reply = self.conn.getresponse()
                payload = reply.read()
                break
            except (http.client.HTTPException, OSError):
                # The server may close a keep-alive connection between calls.
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                if attempt:
                    raise
        if reply.status >= 300:
            sys.exit(f"{method} {path}: {reply.status} {payload[:200]!r}")
        return json.loads(payload) if payload else None


def register(port, name):
    c = Client(port)
    reply = c.call("POST", "/api/v1/auth/register", {
        "email": f"{name}@example.com", "password": "bench-password-1", "username": name, "display_name": "Bench"})
    c.token = reply["access_token"]
    return c, reply["user"]["id"]


def main():
    port, badges = int(sys.argv[1]), int(sys.argv[2])
    double = os.environ.get("BADGES_DOUBLE") == "1"
    stamp = str(time.time_ns())[-9:]
    owner, owner_id = register(port, f"badges{stamp}")
    vantle = owner.call("POST", "/api/v1/vantles", {"name": f"Badges {stamp}", "slug": f"badges-{stamp}",
                                                    "is_public": True})
    holder = holder_id = None
    if double:
        holder, holder_id = register(port, f"holder{stamp}")
        holder.call("POST", f"/api/v1/vantles/badges-{stamp}/join")
    description = "\u0001" * 4000
    made = 2 * badges if double else badges
    for i in range(made):
        badge = owner.call("POST", "/api/v1/badges", {"name": f"badge {i}", "description": description,
                                                      "vantle_id": vantle["id"]})
        if i < badges:
            owner.call("POST", f"/api/v1/badges/{badge['id']}/award/{owner_id}")
        if double:
            owner.call("POST", f"/api/v1/badges/{badge['id']}/award/{holder_id}")
    tiny, tiny_id = register(port, f"tiny{stamp}")
    tiny.call("POST", f"/api/v1/vantles/badges-{stamp}/join")
    badge = owner.call("POST", "/api/v1/badges", {"name": "small", "description": "a small badge",
                                                  "vantle_id": vantle["id"]})
    owner.call("POST", f"/api/v1/badges/{badge['id']}/award/{tiny_id}")
    print(f"PAGE_BADGES=/api/v1/users/badges{stamp}/badges")
    print(f"PAGE_BADGES_TINY=/api/v1/users/tiny{stamp}/badges")
    if double:
        print(f"PAGE_BADGES_DOUBLE=/api/v1/users/holder{stamp}/badges")


main()

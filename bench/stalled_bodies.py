#!/usr/bin/env python3
"""Strangers that stall large bodies: starts the release backend, and under each load below
times a signed-in desk's offline sync of 300 KiB, its one-line sale and GET /. Measures; never
fails on a number.

Loads: large heads without a token to routes behind the sign-in (waiting for 100 Continue,
chunked, or a large length) left stalled; the same with forged, expired and malformed tokens;
large heads to the routes that need no token (login, pairing code, the root document); bodies of
just under, at and just over 256 KiB without a token, sent whole or stalled half way; bodies sent
at once behind "Expect: 100-continue" without waiting for it; and, last, the same desk's own
token stalling large heads. Each load keeps STALLERS (default 40) connections busy, opening a new
one whenever one ends.

    bench/stalled_bodies.py                     # builds the release backend first
    BACKEND=/path/to/zentill-backend bench/stalled_bodies.py
    STALLERS=100 SECONDS_PER_LOAD=20 bench/stalled_bodies.py
    ONLY="half sent" bench/stalled_bodies.py    # the loads whose name holds this text
"""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Backend, median, release_backend, request, rss_mib, scratch_folder, seed_desk, sign, timed  # noqa: E402

STALLERS = int(os.environ.get("STALLERS", "40"))
SECONDS_PER_LOAD = float(os.environ.get("SECONDS_PER_LOAD", "12"))
LARGE = 300_000
THRESHOLD = 256 * 1024


def call(backend, method, target, token=None, body=b""):
    """The status of one request on a connection of its own."""
    headers = [("Authorization", f"Bearer {token}")] if token else []
    if body:
        headers.append(("Content-Type", "application/json"))
    return backend.exchange(request(method, target, headers, body))[0]


def large_head(method, target, extra, delivery, length=LARGE):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{extra}"
    if delivery == "chunked":
        head += "Transfer-Encoding: chunked\r\n"
    else:
        head += f"Content-Length: {length}\r\n"
        if delivery == "expect":
            head += "Expect: 100-continue\r\n"
    return (head + "\r\n").encode()


class Load:
    """STALLERS threads, each sending one of `sends` (bytes, then how much of a body to add and
    whether to then stall) again and again on new connections."""

    def __init__(self, backend, sends):
        self.backend, self.sends, self.stop = backend, sends, threading.Event()
        self.answers = {}
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(STALLERS)]

    def run(self, i):
        head, body, stall = self.sends[i % len(self.sends)]
        # Strangers come from the network: 127.0.0.2 and up, 200 connections an address.
        source = f"127.0.0.{2 + i // 200}"
        while not self.stop.is_set():
            try:
                with self.backend.connect(timeout=40, source=source) as s:
                    s.sendall(head + body)
                    s.settimeout(0.5)
                    got = b""
                    while not self.stop.is_set():
                        try:
                            chunk = s.recv(65536)
                        except socket.timeout:
                            if not stall and got:
                                break
                            continue
                        if not chunk:
                            break
                        got += chunk
                        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
                        if got.startswith(interim) and len(got) > len(interim):
                            got = got[len(interim):]
                        if not stall and b"\r\n\r\n" in got and not got.startswith(interim):
                            break
                    status = got[9:12].decode() if got.startswith(b"HTTP/1.1 ") else "none"
                    with self.lock:
                        self.answers[status] = self.answers.get(status, 0) + 1
            except OSError:
                with self.lock:
                    self.answers["error"] = self.answers.get("error", 0) + 1
                time.sleep(0.05)

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(1.5)  # the stallers are in place
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(5)


def measure_loads(backend, user, product):
    exp = int(time.time()) + 3600
    token = sign({"sub": str(user), "role": "cashier", "exp": exp}, backend.secret)
    forged = sign({"sub": str(user), "role": "admin", "exp": exp}, "not-the-key-" + "x" * 32)
    expired = sign({"sub": str(user), "role": "cashier", "exp": int(time.time()) - 60}, backend.secret)
    sale = json.dumps({"items": [{"product_id": product, "quantity": 1, "price": 0}]}).encode()
    uuid = [0]

    def sync():
        items = []
        for _ in range(10):
            uuid[0] += 1
            items.append({"items": [{"product_id": product, "quantity": 1, "price": 0}],
                          "offline_uuid": f"bench-{uuid[0]}"})
        body = ("[" + " " * LARGE + json.dumps(items)[1:]).encode()
        return call(backend, "POST", "/invoices/sync", token, body)

    auth = lambda t: f"Authorization: Bearer {t}\r\n"
    loads = [
        ("nothing", []),
        ("tokenless large heads to signed-in routes, stalled",
         [(large_head("POST", "/invoices/sync", "", d), b"", True) for d in ("expect", "chunked", "length")]
         + [(large_head("POST", "/invoices", "", d), b"", True) for d in ("expect", "chunked")]),
        ("forged, expired and malformed tokens, stalled",
         [(large_head("POST", "/invoices/sync", auth(t), d), b"", True)
          for t in (forged, expired, "garbage", "a.b.c") for d in ("expect", "chunked")]),
        ("large heads to routes without a token, stalled",
         [(large_head("POST", "/auth/login", "", "chunked"), b"", True),
          (large_head("POST", "/sessions/mobile-bootstrap/consume", "", "expect"), b"", True),
          (large_head("GET", "/", "", "length"), b"", True),
          (large_head("GET", "/ws/x", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "chunked"), b"", True)]),
        ("tokenless bodies around 256 KiB, half sent and stalled",
         [(large_head("POST", "/invoices/sync", "", "length", n), b" " * (n // 2), True)
          for n in (THRESHOLD - 1, THRESHOLD, THRESHOLD + 1)]
         + [(large_head("POST", "/auth/login", "", "length", n), b" " * (n // 2), True)
            for n in (THRESHOLD - 1, THRESHOLD + 1)]),
        ("tokenless bodies around 256 KiB, sent whole",
         [(large_head("POST", "/invoices/sync", "", "length", n), b" " * n, False)
          for n in (THRESHOLD - 1, THRESHOLD, THRESHOLD + 1)]),
        ("bodies sent behind Expect without waiting for 100 Continue",
         [(large_head("POST", "/invoices/sync", "", "expect"), b" " * LARGE, False),
          (large_head("POST", "/invoices/sync", auth(forged), "expect"), b" " * LARGE, False),
          (large_head("POST", "/auth/login", "", "expect"), b" " * LARGE, False)]),
        # A desk's own token stalling: it holds its turn until the request time-out.
        ("the desk's own token, large heads stalled",
         [(large_head("POST", "/invoices/sync", auth(token), d), b"", True) for d in ("expect", "chunked")]),
    ]
    print(f"stalled_bodies: {STALLERS} stalling connections per load, {SECONDS_PER_LOAD:.0f} s each")
    only = os.environ.get("ONLY")
    for name, sends in loads:
        if only and only not in name:
            continue
        syncs, sales, roots = [], [], []
        statuses = set()

        def measure():
            end = time.monotonic() + SECONDS_PER_LOAD
            while time.monotonic() < end:
                t, s = timed(sync)
                syncs.append(t)
                statuses.add(("sync", s))
                t, s = timed(lambda: call(backend, "POST", "/invoices", token, sale))
                sales.append(t)
                statuses.add(("sale", s))
                t, s = timed(lambda: call(backend, "GET", "/"))
                roots.append(t)
                statuses.add(("GET /", s))

        if sends:
            with Load(backend, sends) as load:
                measure()
                rss = rss_mib(backend.proc.pid)
            answers = dict(sorted(load.answers.items()))
            answers["backend MiB"] = rss
        else:
            measure()
            answers = {}
        print(f"{name}:\n  sync 300 KiB: {len(syncs)} runs, worst {max(syncs):.3f} s, median "
              f"{median(syncs):.3f} s; sale worst {max(sales):.3f} s; GET / worst "
              f"{max(roots):.3f} s; statuses {sorted(statuses)}; the stallers got {answers}")
        sys.stdout.flush()


def main():
    binary = release_backend()
    with scratch_folder("zentill-stalled.") as folder:
        with Backend(binary, folder):
            user, product = seed_desk(folder)
        # Started again, so that the head check's view of the accounts (loaded at start) holds the
        # cashier seeded beside the running backend.
        with Backend(binary, folder) as backend:
            measure_loads(backend, user, product)


if __name__ == "__main__":
    main()

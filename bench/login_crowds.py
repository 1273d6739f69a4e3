#!/usr/bin/env python3
"""Crowds of logins: starts the release backend and sets the store up (its administrator's
password hashed at the server's own cost), then

  1. DESKS (default 30) right logins at once from one address (127.0.0.1, as the desks and the
     launcher of the host PC share it): how they were answered and how long the last one took;
  2. ADDRESSES (default 100) addresses × WRONG (default 10) wrong logins, each address inside its
     failure limit and each sent as soon as its connection is open, and 0.5 s after the last was
     sent, a right login from another address and the administrator's change of a cashier's
     password: how long each waited, and how the wrong logins were answered.

Measures; never fails on a number.

    bench/login_crowds.py                        # builds the release backend first
    BACKEND=/path/to/zentill-backend ADDRESSES=100 WRONG=10 DESKS=30 bench/login_crowds.py
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Backend, read_to_close, release_backend, request, scratch_folder, timed  # noqa: E402
from login_burst import PASSWORD, login_request, set_up_store  # noqa: E402

ADDRESSES = int(os.environ.get("ADDRESSES", "100"))
WRONG = int(os.environ.get("WRONG", "10"))
DESKS = int(os.environ.get("DESKS", "30"))


def json_request(method, target, document, token):
    return request(method, target, [("Authorization", f"Bearer {token}"), ("Content-Type", "application/json")],
                   json.dumps(document).encode())


def crowd(backend, calls, sources, at_once=True):
    """Sends each call on a connection of its own from its source, and answers (threads, results):
    results[i] = (status, seconds from its send, head) once answered. At once: every connection is
    opened first, then all send together; else each sends as soon as it is open (the server gives a
    new connection 10 s for its first request, and opening a thousand takes longer). Returns once
    every call is sent."""
    conns = [None] * len(sources)
    results = [None] * len(calls)
    sent = [None] * len(calls)
    go = threading.Event()

    def read(i):
        if at_once:
            go.wait()
            sent[i] = time.monotonic()
            conns[i].sendall(calls[i])
        try:
            status, head, _ = read_to_close(conns[i])
        except OSError:
            status, head = 0, ""
        results[i] = (status, time.monotonic() - sent[i], head)
        conns[i].close()

    readers = []

    def connect(first):
        for i in range(first, len(sources), 50):
            conns[i] = backend.connect(sources[i], timeout=300)
            if not at_once:
                sent[i] = time.monotonic()
                conns[i].sendall(calls[i])
            t = threading.Thread(target=read, args=(i,))
            t.start()
            readers.append(t)

    opened = time.monotonic()
    openers = [threading.Thread(target=connect, args=(k,)) for k in range(min(50, len(sources)))]
    for t in openers:
        t.start()
    for t in openers:
        t.join()
    go.set()
    print(f"  ({len(sources)} connections opened and sent in {time.monotonic() - opened:.2f} s)")
    return readers, results


def counted(results):
    counts = {}
    for status, _, _ in results:
        counts[status] = counts.get(status, 0) + 1
    return ", ".join(f"{n} × {s}" for s, n in sorted(counts.items()))


def main():
    with scratch_folder("zentill-login-crowds.") as folder, Backend(release_backend(), folder) as backend:
        set_up_store(backend)

        # 1. The host PC's desks at once.
        threads, results = crowd(backend, [login_request("admin", PASSWORD)] * DESKS, ["127.0.0.1"] * DESKS)
        for t in threads:
            t.join()
        times = sorted(r[1] for r in results)
        print(f"login_crowds: {DESKS} right logins at once from 127.0.0.1: {counted(results)}, answered after "
              f"{times[0]:.2f} s (first), {times[len(times) // 2]:.2f} s (median), {times[-1]:.2f} s (last)")
        refusals = sorted({r[2].split("\r\n")[0] + " " + next((line for line in r[2].split("\r\n")
                                                               if line.lower().startswith("retry-after")), "")
                           for r in results if r[0] != 200})
        for line in refusals[:3]:
            print(f"  refused: {line}")

        # A cashier whose password the administrator changes beside the attack.
        token = json.loads(backend.exchange(login_request("admin", PASSWORD))[2])["access_token"]
        cashier = json.loads(backend.exchange(json_request("POST", "/users", {
            "name": "كاشير", "username": "cash", "password": "cash-pass-1", "role": "cashier"}, token))[2])["id"]

        # 2. Many addresses' wrong logins beside a right login and a password change.
        sources = [f"127.0.{1 + i // 250}.{2 + i % 250}" for i in range(ADDRESSES) for _ in range(WRONG)]
        start = time.monotonic()
        threads, results = crowd(backend, [login_request("admin", "guess")] * len(sources), sources, at_once=False)
        time.sleep(0.5)
        right = {}

        def right_login():
            right["login"] = timed(lambda: backend.exchange(login_request("admin", PASSWORD), "127.0.9.200", 300)[0])

        def change():
            put = json_request("PUT", f"/users/{cashier}", {"password": "cash-pass-2"}, token)
            right["change"] = timed(lambda: backend.exchange(put, timeout=300)[0])

        others = [threading.Thread(target=right_login), threading.Thread(target=change)]
        for t in others:
            t.start()
        for t in others:
            t.join()
        print(f"login_crowds: {ADDRESSES} addresses × {WRONG} wrong logins; 0.5 s after the last was sent")
        print(f"  a right login from another address answered {right['login'][1]} after {right['login'][0]:.2f} s")
        print(f"  the administrator's change of a password answered {right['change'][1]} after {right['change'][0]:.2f} s")
        for t in threads:
            t.join(max(1.0, 240 - (time.monotonic() - start)))
        done = [r for r in results if r is not None]
        print(f"  the wrong logins: {counted(done)}" + ("" if len(done) == len(results) else
                                                         f", {len(results) - len(done)} unanswered at 240 s"))
        if done:
            print(f"  the last wrong login answered after {max(r[1] for r in done):.2f} s")
        busy = next((r[2] for r in done if r[0] == 503), None)
        if busy:
            print("  503: " + next((line for line in busy.split("\r\n") if line.lower().startswith("retry-after")), "no Retry-After"))


if __name__ == "__main__":
    main()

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
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from login_burst import PASSWORD, post  # noqa: E402
from stalled_bodies import TOP, Backend  # noqa: E402

ADDRESSES = int(os.environ.get("ADDRESSES", "100"))
WRONG = int(os.environ.get("WRONG", "10"))
DESKS = int(os.environ.get("DESKS", "30"))


def answer(s):
    got = b""
    while chunk := s.recv(65536):
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, head.decode(errors="replace"), body


def request_bytes(method, target, body, content_type, token=None):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    head += f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


def login_bytes(username, password):
    return request_bytes("POST", "/auth/login", f"username={username}&password={password}".encode(),
                         "application/x-www-form-urlencoded")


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
            status, head, _ = answer(conns[i])
        except OSError:
            status, head = 0, ""
        results[i] = (status, time.monotonic() - sent[i], head)
        conns[i].close()

    readers = []

    def connect(first):
        for i in range(first, len(sources), 50):
            raw = socket.create_connection(("127.0.0.1", backend.port), timeout=300, source_address=(sources[i], 0))
            conns[i] = backend.ctx.wrap_socket(raw, server_hostname="127.0.0.1")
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


def timed(fn):
    start = time.monotonic()
    status = fn()
    return status, time.monotonic() - start


def main():
    binary = os.environ.get("BACKEND")
    if not binary:
        subprocess.run([os.path.join(TOP, "scripts", "build"), "release", "zentill-backend"], check=True)
        binary = os.path.join(TOP, "build", "release", "backend", "zentill-backend")
    folder = tempfile.mkdtemp(prefix="zentill-login-crowds.")
    backend = Backend(os.path.abspath(binary), folder)
    try:
        import sqlite3
        con = sqlite3.connect(os.path.join(folder, "b.db"), timeout=30)
        con.execute("INSERT INTO system_settings (key, value) VALUES ('manager_telegram_chat_id', '987654321'),"
                    " ('manager_telegram_username', '')")
        con.commit()
        con.close()
        setup = {"store_name": "بقالة", "country": "PS", "currency": "ils", "store_type": "supermarket",
                 "admin_name": "المدير", "admin_username": "admin", "admin_password": PASSWORD,
                 "secret_question": "مدينة الميلاد؟", "secret_answer": "Nablus", "secret_answer_confirm": "Nablus"}
        if post(backend, "/launcher/setup", json.dumps(setup).encode(), "application/json",
                extra="X-Zentill-Launcher: true\r\n") != 200:
            raise SystemExit("login_crowds: the store setup failed")

        # 1. The host PC's desks at once.
        threads, results = crowd(backend, [login_bytes("admin", PASSWORD)] * DESKS, ["127.0.0.1"] * DESKS)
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
        s = backend.connect()
        s.sendall(login_bytes("admin", PASSWORD))
        status, _, body = answer(s)
        token = json.loads(body)["access_token"]
        s = backend.connect()
        s.sendall(request_bytes("POST", "/users", json.dumps({"name": "كاشير", "username": "cash", "password": "cash-pass-1",
                                                              "role": "cashier"}).encode(), "application/json", token))
        status, _, body = answer(s)
        cashier = json.loads(body)["id"]

        # 2. Many addresses' wrong logins beside a right login and a password change.
        sources = [f"127.0.{1 + i // 250}.{2 + i % 250}" for i in range(ADDRESSES) for _ in range(WRONG)]
        start = time.monotonic()
        threads, results = crowd(backend, [login_bytes("admin", "guess")] * len(sources), sources, at_once=False)
        time.sleep(0.5)
        right = {}

        def right_login():
            def send():
                raw = socket.create_connection(("127.0.0.1", backend.port), timeout=300,
                                               source_address=("127.0.9.200", 0))
                with backend.ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    s.sendall(login_bytes("admin", PASSWORD))
                    return answer(s)[0]
            right["login"] = timed(send)

        def change():
            def put():
                s = backend.connect(300)
                s.sendall(request_bytes("PUT", f"/users/{cashier}", json.dumps({"password": "cash-pass-2"}).encode(),
                                        "application/json", token))
                return answer(s)[0]
            right["change"] = timed(put)

        others = [threading.Thread(target=right_login), threading.Thread(target=change)]
        for t in others:
            t.start()
        for t in others:
            t.join()
        print(f"login_crowds: {ADDRESSES} addresses × {WRONG} wrong logins; 0.5 s after the last was sent")
        print(f"  a right login from another address answered {right['login'][0]} after {right['login'][1]:.2f} s")
        print(f"  the administrator's change of a password answered {right['change'][0]} after {right['change'][1]:.2f} s")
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
    finally:
        backend.proc.kill()
        backend.proc.wait(10)
        backend.log.close()
        if not os.environ.get("KEEP_TMP"):
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

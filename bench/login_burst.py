#!/usr/bin/env python3
"""A stranger's burst of wrong logins beside a desk's right one: starts the release backend, sets
the store up (its administrator's password hashed at the server's own cost), and in each round
sends BURST (default 400) wrong logins at once from one loopback address (a new one per round)
and, once they are under way, the administrator's right login from another. Prints how long that
login waited and how the burst was answered. Measures; never fails on a number.

    bench/login_burst.py                        # builds the release backend first
    BACKEND=/path/to/zentill-backend ROUNDS=5 BURST=400 bench/login_burst.py
"""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stalled_bodies import TOP, Backend  # noqa: E402

BURST = int(os.environ.get("BURST", "400"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SENDERS = 100
PASSWORD = "bench-admin-pass-1"


def post(backend, target, body, content_type, source="127.0.0.1", extra=""):
    raw = socket.create_connection(("127.0.0.1", backend.port), timeout=120, source_address=(source, 0))
    with backend.ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
        s.sendall((f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{extra}"
                   f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else 0


def login(backend, username, password, source):
    return post(backend, "/auth/login", f"username={username}&password={password}".encode(),
                "application/x-www-form-urlencoded", source)


def one_round(backend, attacker):
    counts = {}
    lock = threading.Lock()
    left = [BURST]

    def send():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            status = login(backend, "nobody", "guess", attacker)
            with lock:
                counts[status] = counts.get(status, 0) + 1

    senders = [threading.Thread(target=send) for _ in range(SENDERS)]
    for t in senders:
        t.start()
    while sum(counts.values()) < SENDERS // 2:
        time.sleep(0.001)
    start = time.monotonic()
    status = login(backend, "admin", PASSWORD, "127.0.0.3")
    waited = time.monotonic() - start
    for t in senders:
        t.join()
    return status, waited, counts


def main():
    binary = os.environ.get("BACKEND")
    if not binary:
        subprocess.run([os.path.join(TOP, "scripts", "build"), "release", "zentill-backend"], check=True)
        binary = os.path.join(TOP, "build", "release", "backend", "zentill-backend")
    folder = tempfile.mkdtemp(prefix="zentill-login-burst.")
    backend = Backend(os.path.abspath(binary), folder)
    try:
        # The setup wants the manager's chat linked, as the bot's start handling stores it.
        con = sqlite3.connect(os.path.join(folder, "b.db"), timeout=30)
        con.execute("INSERT INTO system_settings (key, value) VALUES ('manager_telegram_chat_id', '987654321'),"
                    " ('manager_telegram_username', '')")
        con.commit()
        con.close()
        setup = {"store_name": "بقالة", "country": "PS", "currency": "ils", "store_type": "supermarket",
                 "admin_name": "المدير", "admin_username": "admin", "admin_password": PASSWORD,
                 "secret_question": "مدينة الميلاد؟", "secret_answer": "Nablus", "secret_answer_confirm": "Nablus"}
        status = post(backend, "/launcher/setup", json.dumps(setup).encode(), "application/json",
                      extra="X-Zentill-Launcher: true\r\n")
        if status != 200:
            raise SystemExit(f"login_burst: the store setup answered {status}")
        print(f"login_burst: {BURST} wrong logins at once from one address, {SENDERS} connections; "
              "the administrator's right login from another")
        waits = []
        for i in range(ROUNDS):
            status, waited, counts = one_round(backend, f"127.0.0.{10 + i}")
            waits.append(waited)
            answered = ", ".join(f"{n} × {s}" for s, n in sorted(counts.items()))
            print(f"  round {i + 1}: the right login answered {status} after {waited:.3f} s; the burst: {answered}")
        print(f"  worst wait {max(waits):.3f} s, median {sorted(waits)[len(waits) // 2]:.3f} s")
    finally:
        backend.stop()
        if not os.environ.get("KEEP_TMP"):
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

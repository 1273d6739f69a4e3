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
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Backend, median, release_backend, request, scratch_folder, timed  # noqa: E402

BURST = int(os.environ.get("BURST", "400"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SENDERS = 100
PASSWORD = "bench-admin-pass-1"


def login_request(username, password):
    return request("POST", "/auth/login", [("Content-Type", "application/x-www-form-urlencoded")],
                   f"username={username}&password={password}".encode())


def login(backend, username, password, source):
    return backend.exchange(login_request(username, password), source, timeout=120)[0]


def set_up_store(backend):
    """The store set up with its administrator (admin, PASSWORD), as the launcher's wizard does."""
    # The setup wants the manager's chat linked, as the bot's start handling stores it.
    con = sqlite3.connect(os.path.join(backend.folder, "b.db"), timeout=30)
    con.execute("INSERT INTO system_settings (key, value) VALUES ('manager_telegram_chat_id', '987654321'),"
                " ('manager_telegram_username', '')")
    con.commit()
    con.close()
    setup = {"store_name": "بقالة", "country": "PS", "currency": "ils", "store_type": "supermarket",
             "admin_name": "المدير", "admin_username": "admin", "admin_password": PASSWORD,
             "secret_question": "مدينة الميلاد؟", "secret_answer": "Nablus", "secret_answer_confirm": "Nablus"}
    status = backend.exchange(request("POST", "/launcher/setup", [("X-Zentill-Launcher", "true"),
                                                                  ("Content-Type", "application/json")],
                                      json.dumps(setup).encode()), timeout=120)[0]
    if status != 200:
        raise SystemExit(f"the store setup answered {status}")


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
    waited, status = timed(lambda: login(backend, "admin", PASSWORD, "127.0.0.3"))
    for t in senders:
        t.join()
    return status, waited, counts


def main():
    with scratch_folder("zentill-login-burst.") as folder, Backend(release_backend(), folder) as backend:
        set_up_store(backend)
        print(f"login_burst: {BURST} wrong logins at once from one address, {SENDERS} connections; "
              "the administrator's right login from another")
        waits = []
        for i in range(ROUNDS):
            status, waited, counts = one_round(backend, f"127.0.0.{10 + i}")
            waits.append(waited)
            answered = ", ".join(f"{n} × {s}" for s, n in sorted(counts.items()))
            print(f"  round {i + 1}: the right login answered {status} after {waited:.3f} s; the burst: {answered}")
        print(f"  worst wait {max(waits):.3f} s, median {median(waits):.3f} s")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Strangers' bodies under the large-body mark, and a program crowding loopback: starts the
release backend and measures; never fails on a number.

Part "bodies": ADDRESSES (default 40) loopback addresses from 127.0.0.2 up, each holding
PER_ADDRESS (default 255) connections, send bodies of BODY bytes (default 262 000, just under the
256 KiB at which a body is large) without a token to the offline sync, PIECE bytes (64 KiB) every
PACE seconds (9 s: just inside the body's progress limit), a new request once one is answered and
a new connection at the next beat once one ends. Meanwhile a signed-in desk on 127.0.0.1 posts a
one-line sale every 0.2 s on one kept-alive connection, and a new connection asks GET / every
second. Prints the backend's peak resident memory, the sale's and the new connection's worst and
median times and what the strangers were answered.

Part "loopback": a program on 127.0.0.1 holds HOLD (default 300) kept-alive connections, each
after one GET /; then that PC's new connection asks GET / and logs in. Prints both answers and
their times.

    bench/stranger_bodies.py                      # builds the release backend first
    BACKEND=/path/to/zentill-backend bench/stranger_bodies.py
    ADDRESSES=20 SECONDS=30 bench/stranger_bodies.py
    PART=loopback bench/stranger_bodies.py
"""
import asyncio
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import crypt  # noqa: E402  (Python 3.11 of Debian 12: bcrypt hashes through libxcrypt)
import json
import multiprocessing
import os
import resource
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (Backend, proc_status_kib, read_answer, release_backend, request, scratch_folder,  # noqa: E402
                      seed_desk, sign, timed)
ADDRESSES = int(os.environ.get("ADDRESSES", "40"))
PER_ADDRESS = int(os.environ.get("PER_ADDRESS", "255"))
BODY = int(os.environ.get("BODY", "262000"))
PIECE = int(os.environ.get("PIECE", str(64 * 1024)))
PACE = float(os.environ.get("PACE", "9"))
SECONDS = float(os.environ.get("SECONDS", "60"))
RAMP = float(os.environ.get("RAMP", "60"))
HOLD = int(os.environ.get("HOLD", "300"))
WORKERS = int(os.environ.get("WORKERS", "8"))
PASSWORD = "desk-" + os.urandom(6).hex()


def status_of(pid, field):
    return proc_status_kib(pid, field) // 1024


def seed(folder):
    return seed_desk(folder, crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))


# --- the strangers: one process per slice of the addresses, asyncio inside ---

async def stranger(port, ctx, source, stop_at, answers):
    head = (f"POST /invoices/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {BODY}\r\n\r\n").encode()
    piece = b" " * PIECE
    loop = asyncio.get_running_loop()

    def count(what):
        answers[what] = answers.get(what, 0) + 1

    while loop.time() < stop_at:
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="127.0.0.1",
                                        local_addr=(source, 0)), 20)
            count("connections")
            answers["open"] = answers.get("open", 0) + 1
            answers["peak open"] = max(answers.get("peak open", 0), answers["open"])
            ended = asyncio.Event()

            async def read_answers():
                got = b""
                try:
                    while True:
                        chunk = await reader.read(65536)
                        if not chunk:
                            break
                        got += chunk
                        while (at := got.find(b"HTTP/1.1 ")) >= 0 and len(got) >= at + 12:
                            count(got[at + 9:at + 12].decode())
                            got = got[at + 12:]
                        got = got[-16:]
                except (OSError, ssl.SSLError):
                    pass
                ended.set()

            reading = asyncio.ensure_future(read_answers())
            # Request after request on the connection, each body PIECE bytes every PACE seconds.
            while not ended.is_set() and loop.time() < stop_at:
                writer.write(head)
                sent = 0
                while sent < BODY and not ended.is_set() and loop.time() < stop_at:
                    n = min(PIECE, BODY - sent)
                    writer.write(piece[:n])
                    await writer.drain()
                    sent += n
                    try:
                        await asyncio.wait_for(ended.wait(), PACE)
                    except asyncio.TimeoutError:
                        pass
            reading.cancel()
        except (OSError, ssl.SSLError, asyncio.TimeoutError) as e:
            count("error " + type(e).__name__)
        finally:
            if writer is not None:
                writer.transport.abort()
                answers["open"] -= 1
        await asyncio.sleep(PACE)  # a new connection at the next beat


def strangers_process(port, ca, sources, start_at, stop_at, out):
    # Below the backend's priority: on the network the strangers would run on machines of their own.
    os.nice(10)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.create_default_context(cafile=ca)

    async def main():
        loop = asyncio.get_running_loop()
        offset = time.time() - loop.time()
        answers = {}
        tasks = []
        for i in range(PER_ADDRESS):
            for source in sources:
                tasks.append(asyncio.ensure_future(stranger(port, ctx, source, stop_at - offset, answers)))
            # The connections open over the ramp, not all at once.
            await asyncio.sleep(max(0.0, (start_at - offset + RAMP * (i + 1) / PER_ADDRESS) - loop.time()))
        await asyncio.gather(*tasks, return_exceptions=True)
        out.put(answers)

    asyncio.run(main())


def part_bodies(backend):
    user, product = seed(backend.folder)
    token = sign({"sub": str(user), "role": "cashier", "exp": int(time.time()) + 3600}, backend.secret)
    sale = json.dumps({"items": [{"product_id": product, "quantity": 1, "price": 0}]}).encode()
    sale_call = request("POST", "/invoices", [("Authorization", f"Bearer {token}"),
                                               ("Content-Type", "application/json")], sale, close=False)
    desk = backend.connect(timeout=10)
    desk.sendall(sale_call)
    assert read_answer(desk)[0] == 200, "the desk's first sale"
    rss_before = status_of(backend.proc.pid, "VmRSS")

    sources = [f"127.0.0.{2 + a}" for a in range(ADDRESSES)]
    start_at = time.time() + 1
    measure_at = start_at + RAMP + PACE  # every stranger has connected and sent
    stop_at = measure_at + SECONDS
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=strangers_process,
                                     args=(backend.port, backend.ca, sources[w::WORKERS], start_at, stop_at, out))
             for w in range(min(WORKERS, len(sources)))]
    for p in procs:
        p.start()

    sales, fresh, statuses = [], [], {}
    peak = [rss_before]
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            peak[0] = max(peak[0], status_of(backend.proc.pid, "VmRSS"))
            time.sleep(0.2)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    def fresh_gets():
        while time.time() < measure_at:
            time.sleep(0.1)
        while time.time() < stop_at:
            fresh.append(timed(lambda: backend.exchange(request("GET", "/"), timeout=10)[0]))
            time.sleep(1)

    getter = threading.Thread(target=fresh_gets, daemon=True)
    getter.start()
    while time.time() < measure_at:  # the desk stays connected through the ramp
        time.sleep(5)
        desk.sendall(sale_call)
        read_answer(desk)
    while time.time() < stop_at:
        t0 = time.monotonic()
        try:
            desk.sendall(sale_call)
            status = read_answer(desk)[0]
        except OSError:
            status = 0
        if status == 0:
            desk.close()
            desk = backend.connect(timeout=10)
        sales.append(time.monotonic() - t0)
        statuses[status] = statuses.get(status, 0) + 1
        time.sleep(0.2)
    getter.join(15)
    answers = {}
    for _ in procs:
        for k, v in out.get().items():
            answers[k] = answers.get(k, 0) + v
    for p in procs:
        p.join(30)
    watching.set()
    watcher.join()
    hwm = status_of(backend.proc.pid, "VmHWM")
    sales.sort()
    fresh_times = sorted(t for t, _ in fresh)
    answers.pop("open", None)
    print(f"bodies: {ADDRESSES} addresses x {PER_ADDRESS} connections, {BODY}-byte tokenless bodies, "
          f"{PIECE} bytes every {PACE:g} s; opened over {RAMP:g} s, then measured for {SECONDS:g} s")
    print(f"  backend RSS before {rss_before} MiB, peak sampled {peak[0]} MiB, VmHWM {hwm} MiB"
          f" (ramp included)")
    print(f"  kept-alive sale: {len(sales)} sales {dict(sorted(statuses.items()))}, median {sales[len(sales) // 2]:.3f} s,"
          f" p99 {sales[int(len(sales) * 0.99)]:.3f} s, worst {sales[-1]:.3f} s")
    print(f"  new connection GET /: {len(fresh)} tries, statuses {sorted(set(s for _, s in fresh))}, median "
          f"{fresh_times[len(fresh_times) // 2]:.3f} s, worst {fresh_times[-1]:.3f} s")
    print(f"  the strangers got {dict(sorted(answers.items()))}")
    sys.stdout.flush()


def part_loopback(backend):
    seed(backend.folder)
    held = []
    refused = 0
    for _ in range(HOLD):
        try:
            s = backend.connect(timeout=10)
            s.sendall(request("GET", "/", close=False))
            if read_answer(s)[0] == 200:
                held.append(s)
                continue
        except OSError:
            pass
        refused += 1
    t_root, root = timed(lambda: backend.exchange(request("GET", "/"), timeout=10)[0])
    login_call = request("POST", "/auth/login", [("Content-Type", "application/x-www-form-urlencoded")],
                         f"username=desk&password={PASSWORD}".encode())
    t_login, login = timed(lambda: backend.exchange(login_call, timeout=10)[0])
    print(f"loopback: a program holds {len(held)} kept-alive connections on 127.0.0.1 ({refused} refused); "
          f"a new connection's GET / {root or 'closed'} in {t_root:.3f} s, login {login or 'closed'} in {t_login:.3f} s")
    for s in held:
        s.close()
    sys.stdout.flush()


def main():
    binary = release_backend()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    part = os.environ.get("PART", "")
    for name, fn in (("loopback", part_loopback), ("bodies", part_bodies)):
        if part and part != name:
            continue
        with scratch_folder("zentill-strangers.") as folder, Backend(binary, folder) as backend:
            fn(backend)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Long answers and what they hold: starts the release backend on a fresh folder with a catalog
of PRODUCTS (default 20 000) products and INVOICES (default 20 000) invoices, and runs the loads
below. Measures; never fails on a number.

    bench/long_answers.py                          # builds the release backend first
    BACKEND=/path/to/zentill-backend bench/long_answers.py
    ONLY=rates bench/long_answers.py               # one load: rates, spill, full, missing, fds

Loads:
  rates    readers of the product list at RATES KB/s (default 20,30,40,50) at once, steadily,
           and one that stops after the head: who got the whole list, and when the stopped one
           was cut;
  spill    SLOW readers (default 250) of the product list from 5 addresses (127.0.0.2-6), each
           taking 2 KB/s for SPILL_SECONDS (default 40): the peak of the bytes the backend holds in
           unlinked temporary files, and how the lists were answered;
  full     TMPDIR a 1 MiB tmpfs filled before the start (a mount namespace: root, or unshare -r):
           30 product lists and 8 invoice exports;
  missing  TMPDIR naming a folder that does not exist: 8 invoice exports;
  fds      the backend under a limit of 600 descriptors and a spill budget that does not bind:
           HOLDERS (default 300) stopped readers of the export of 40 000 invoices (each holding
           its temporary file) from 127.0.0.2-4, then 12 product
           lists and 12 exports beside them.
"""
import os
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import release_backend, scratch_folder, sign  # noqa: E402

PRODUCTS = int(os.environ.get("PRODUCTS", "20000"))
INVOICES = int(os.environ.get("INVOICES", "20000"))
RATES = [int(r) for r in os.environ.get("RATES", "20,30,40,50").split(",")]
SLOW = int(os.environ.get("SLOW", "250"))
SPILL_SECONDS = float(os.environ.get("SPILL_SECONDS", "40"))
ONLY = os.environ.get("ONLY", "")
HOLDERS = int(os.environ.get("HOLDERS", "300"))


class Backend(benchlib.Backend):
    """The backend and its administrator's token (set by `start`)."""

    def request(self, target):
        return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                f"Authorization: Bearer {self.token}\r\n\r\n").encode()

    def call(self, target, source=None):
        """(status, body bytes); status 0 when the connection was refused or cut."""
        status, _, body = self.exchange(self.request(target), source)
        return status, body

    def spilled_bytes(self):
        total = 0
        fd_dir = f"/proc/{self.proc.pid}/fd"
        try:
            names = os.listdir(fd_dir)
        except OSError:
            return 0
        for name in names:
            try:
                if "(deleted)" in os.readlink(f"{fd_dir}/{name}") or "/#" in os.readlink(f"{fd_dir}/{name}"):
                    total += os.stat(f"{fd_dir}/{name}").st_size
            except OSError:
                pass
        return total

    def stop(self, wait=30):
        super().stop(wait)


def seed(folder, invoices=None):
    invoices = INVOICES if invoices is None else invoices
    con = sqlite3.connect(os.path.join(folder, "b.db"), timeout=30)
    now = "2026-01-01 00:00:00.000000"
    user = con.execute("INSERT INTO users (name, username, hashed_password, role, is_active, created_at)"
                       " VALUES ('المدير', 'owner', '!', 'admin', 1, ?)", (now,)).lastrowid
    con.execute(f"""WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {PRODUCTS})
        INSERT INTO products (name, name_en, barcode, price, buy_price, stock, min_stock, unit, is_weighted,
        is_sellable, is_active, created_at, updated_at)
        SELECT 'منتج طويل الاسم للاختبار رقم ' || i, 'A long product name for the bench ' || i,
        printf('2%012d', i), 12.5, 10.25, 100, 5, 'قطعة', 0, 1, 1, ?, ? FROM n""", (now, now))
    con.execute(f"""WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {invoices})
        INSERT INTO invoices (cashier_id, customer_name, payment_method, total, discount, tax_rate, tax_amount,
        final_total, is_cancelled, is_paid, is_returned, returned_amount, created_at)
        SELECT ?, 'زبون رقم ' || i, 'cash', '100.00', '0.00', '0.00', '0.00', '100.00', 0, 1, 0, '0.00',
        '2026-03-10 10:00:00.000000' FROM n""", (user,))
    con.commit()
    con.close()
    return user


def start(binary, folder, user=None, invoices=None, **kw):
    backend = Backend(binary, folder, **kw)
    if user is None:
        user = seed(folder, invoices)
    backend.token = sign({"sub": str(user), "role": "admin", "exp": int(time.time()) + 86400}, backend.secret)
    return backend, user


def paced_read(backend, target, rate, results, key, stop_after_head=False, source=None):
    """Reads the answer at `rate` bytes per second; results[key] = (status, got, length, seconds, how)."""
    began = time.time()
    got = 0
    length = None
    status = 0
    try:
        s = backend.connect(source, timeout=300)
        s.sendall(backend.request(target))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("closed before the head")
            head += chunk
        end = head.find(b"\r\n\r\n")
        status = int(head[9:12])
        for line in head[:end].split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        got = len(head) - end - 4
        if stop_after_head:
            time.sleep(120)  # stopped; the server should have cut it by now
        step = 0.1
        quota = 0.0
        while length is None or got < length:
            time.sleep(step)
            quota += rate * step
            while quota >= 1 and (length is None or got < length):
                chunk = s.recv(int(min(quota, 65536)))
                if not chunk:
                    raise OSError("cut")
                got += len(chunk)
                quota -= len(chunk)
        s.close()
        results[key] = (status, got, length, time.time() - began, "whole")
    except OSError as e:
        results[key] = (status, got, length, time.time() - began, f"cut ({e})")


def load_rates(binary, folder):
    backend, _ = start(binary, folder)
    size = len(backend.call("/products")[1])
    print(f"product list: {size} bytes")
    results = {}
    threads = [threading.Thread(target=paced_read, args=(backend, "/products", r * 1000, results, f"{r} KB/s"))
               for r in RATES]
    threads.append(threading.Thread(target=paced_read, args=(backend, "/products", 50_000, results,
                                                             "stopped after the head", True)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for key, (status, got, length, seconds, how) in results.items():
        share = 100.0 * got / length if length else 0
        print(f"  {key:24} {status} {got:>9}/{length} bytes ({share:5.1f} %) in {seconds:6.1f} s: {how}")
    backend.stop()


def load_spill(binary, folder):
    backend, _ = start(binary, folder)
    size = len(backend.call("/products")[1])
    results = {}
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], backend.spilled_bytes())
            time.sleep(0.2)

    def slow(i):
        source = f"127.0.0.{2 + i % 5}"
        status, got = 0, 0
        try:
            s = backend.connect(source, timeout=120)
            s.sendall(backend.request("/products"))
            head = s.recv(4096)
            status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
            until = time.time() + SPILL_SECONDS
            while time.time() < until:
                time.sleep(0.5)
                chunk = s.recv(1024)
                if not chunk:
                    break
                got += len(chunk)
            s.close()
        except OSError:
            pass
        results[i] = status

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=slow, args=(i,)) for i in range(SLOW)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    counts = {}
    for status in results.values():
        counts[status] = counts.get(status, 0) + 1
    print(f"{SLOW} slow readers of the {size}-byte list from 5 addresses: statuses {dict(sorted(counts.items()))}")
    print(f"  peak bytes in unlinked temporary files: {peak[0] / 1e6:.0f} MB")
    backend.stop()


def private_mount_prefix(probe):
    for flags in ("-m", "-rm"):
        if subprocess.run(["unshare", flags, "sh", "-c", 'mount -t tmpfs none "$0"', probe],
                          stderr=subprocess.DEVNULL).returncode == 0:
            return ["unshare", flags]
    return None


def counted(statuses):
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    return dict(sorted(counts.items()))


def load_full(binary, folder):
    tmp = os.path.join(folder, "tmp")
    os.mkdir(tmp)
    prefix = private_mount_prefix(tmp)
    if not prefix:
        print("full: no mount namespace here (needs root or unprivileged user namespaces); skipped")
        return
    prefix += ["sh", "-c", 'mount -t tmpfs -o size=1m none "$TMPDIR" && { cat /dev/zero > "$TMPDIR/fill" '
                           '2>/dev/null; exec "$0"; }']
    seeded = os.path.join(folder, "seeded")
    os.mkdir(seeded)
    backend, user = start(binary, seeded)
    backend.stop()
    backend, _ = start(binary, seeded, user=user, extra_env={"TMPDIR": tmp}, prefix=prefix)
    lists = [backend.call("/products")[0] for _ in range(30)]
    exports = [backend.call("/invoices/export/csv")[0] for _ in range(8)]
    print(f"temporary folder full: product lists {counted(lists)}, exports {counted(exports)}")
    backend.stop()


def load_missing(binary, folder):
    backend, _ = start(binary, folder, extra_env={"TMPDIR": os.path.join(folder, "absent")})
    exports = [backend.call("/invoices/export/csv")[0] for _ in range(8)]
    print(f"TMPDIR missing: exports {counted(exports)}")
    backend.stop()


def load_fds(binary, folder):
    # A spill budget that does not bind first: the descriptors do.
    backend, _ = start(binary, folder, invoices=40000, prefix=["prlimit", "--nofile=600:600", "--"],
                       extra_env={"ZENTILL_SPILL_BUDGET_MIB": "16384"})
    held = []
    holders = []
    for i in range(HOLDERS):
        try:
            s = backend.connect(f"127.0.0.{2 + i % 3}", timeout=30)
            s.sendall(backend.request("/invoices/export/csv"))
            head = s.recv(4096)
            holders.append(int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0)
            held.append(s)
        except OSError:
            holders.append(0)
    results = []
    lock = threading.Lock()

    def one(target):
        status = backend.call(target)[0]
        with lock:
            results.append((target, status))

    threads = [threading.Thread(target=one, args=("/products" if i % 2 else "/invoices/export/csv",))
               for i in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"600 descriptors: {HOLDERS} stopped readers of a 40 000-invoice export {counted(holders)} (0: refused), "
          f"{backend.spilled_bytes() / 1e6:.0f} MB spilled")
    print(f"  beside them: product lists {counted(s for t, s in results if t == '/products')}, "
          f"exports {counted(s for t, s in results if t != '/products')}")
    for s in held:
        s.close()
    backend.stop()


def main():
    binary = release_backend()
    loads = {"rates": load_rates, "spill": load_spill, "full": load_full, "missing": load_missing, "fds": load_fds}
    for name, load in loads.items():
        if ONLY and ONLY != name:
            continue
        with scratch_folder("zentill-long-answers-") as folder:
            load(binary, folder)
        sys.stdout.flush()


if __name__ == "__main__":
    main()

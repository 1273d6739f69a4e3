"""What the Python benches share: the release backend started on a folder of its own, TLS to it
from a loopback address of the caller's choice, tokens signed with its key, answers read off a
socket, and figures of the backend's process."""
import base64
import contextlib
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def release_backend():
    """BACKEND when given, else the release build's program, built first."""
    binary = os.environ.get("BACKEND")
    if not binary:
        subprocess.run([os.path.join(TOP, "scripts", "build"), "release", "zentill-backend"], check=True)
        binary = os.path.join(TOP, "build", "release", "backend", "zentill-backend")
    return os.path.abspath(binary)


@contextlib.contextmanager
def scratch_folder(prefix):
    """A temporary folder, removed at the end unless KEEP_TMP is set."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        yield folder
    finally:
        if os.environ.get("KEEP_TMP"):
            print(f"  kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def seed_desk(folder, hashed_password="!"):
    """A cashier "desk" (by default with a hash nobody matches: it signs in with a token signed
    here) and a product to sell without end, in the backend's database: (user id, product id)."""
    con = sqlite3.connect(os.path.join(folder, "b.db"), timeout=30)
    now = "2026-01-01 00:00:00.000000"
    user = con.execute("INSERT INTO users (name, username, hashed_password, role, is_active, created_at)"
                       " VALUES ('كاشير', 'desk', ?, 'cashier', 1, ?)", (hashed_password, now)).lastrowid
    product = con.execute("INSERT INTO products (name, buy_price, price, stock, min_stock, unit, is_weighted,"
                          " is_sellable, track_expiry, track_batch, is_active, created_at, updated_at)"
                          " VALUES ('خبز', 1, 2, 10000000, 0, 'قطعة', 0, 1, 0, 0, 1, ?, ?)", (now, now)).lastrowid
    con.commit()
    con.close()
    return user, product


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(claims, key):
    """An HS256 token of `claims`, as the backend signs its own."""
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + b64(json.dumps(claims).encode())
    return head + "." + b64(hmac.new(key.encode(), head.encode(), hashlib.sha256).digest())


# Written by the backend once it has bound its port, before it listens.
BOUND_PORT = re.compile(rb"mode active on port (\d+);")


class Backend:
    """The backend on `folder` (its database b.db), on a port it binds itself (PORT=0; read from
    its start-up line in backend.log), started with `prefix` before the program (prlimit, unshare)
    and `extra_env` beside the defaults. Returns once the port accepts connections."""

    def __init__(self, binary, folder, extra_env=None, prefix=None):
        self.folder = folder
        self.secret = os.urandom(24).hex()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "SECRET_KEY": self.secret,
               "PORT": "0", "HOST": "127.0.0.1", "ZENTILL_APP_DATA_DIR": folder,
               "DATABASE_URL": f"sqlite:///{folder}/b.db", "ENABLE_TELEGRAM_POLLING": "false"}
        env.update(extra_env or {})
        log_path = os.path.join(folder, "backend.log")
        # Appended to across starts on one folder: this start's line comes after what is there.
        log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen((prefix or []) + [binary], env=env, cwd=folder, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.time() + 60
        while True:
            if self.proc.poll() is not None or time.time() > deadline:
                raise SystemExit(f"the backend did not start (see {log_path})")
            if self.port is None:
                with open(log_path, "rb") as f:
                    f.seek(log_start)
                    bound = BOUND_PORT.search(f.read())
                if bound:
                    self.port = int(bound.group(1))
            if self.port is not None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                    break
                except OSError:
                    pass
            time.sleep(0.1)
        self.ca = os.path.join(folder, "ssl", "root_ca.pem")
        self.ctx = ssl.create_default_context(cafile=self.ca)
        self.token = None

    def connect(self, source=None, timeout=60):
        """A TLS connection, from `source` (127.0.0.2 and up: another client of the network)."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                       source_address=(source, 0) if source else None)
        return self.ctx.wrap_socket(raw, server_hostname="127.0.0.1")

    def exchange(self, data, source=None, timeout=60):
        """Sends `data` (one request that closes the connection) and answers (status, head, body);
        status 0 when the connection was refused or cut before an answer."""
        try:
            with self.connect(source, timeout) as s:
                s.sendall(data)
                return read_to_close(s)
        except OSError:
            return 0, "", b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self, wait=15):
        self.proc.terminate()
        try:
            self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def request(method, target, headers=(), body=b"", close=True):
    """One request's bytes; a body gets its Content-Length."""
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


def status_of(head):
    return int(head[9:12]) if head.startswith(b"HTTP/1.1 ") and len(head) >= 12 else 0


def read_to_close(s):
    """Everything until the peer closes, as (status, head text, body)."""
    got = bytearray()
    while chunk := s.recv(1 << 16):
        got += chunk
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    return status_of(head), head.decode(errors="replace"), body


def read_answer(s):
    """One Content-Length framed answer on a kept-alive connection: (status, body); status 0 when
    the connection ended first."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            return 0, b""
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status_of(head), body


def proc_status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM); 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_mib(pid):
    return proc_status_kib(pid, "VmRSS") // 1024


def timed(fn):
    """(seconds, what fn answered)."""
    start = time.monotonic()
    result = fn()
    return time.monotonic() - start, result


def median(values):
    return sorted(values)[len(values) // 2]

#!/usr/bin/env python3
"""Memory of idle TLS connections: starts the release backend, opens COUNT (default 2000) TLS
connections that each made one kept-alive request and then wait, and prints the backend's
resident memory per idle connection and after they all closed. Measures; never fails on a number.

    bench/idle_connections.py            # builds the release backend first
    COUNT=500 bench/idle_connections.py
    BACKEND=/path/to/zentill-backend bench/idle_connections.py   # an already built binary
"""
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT = int(os.environ.get("COUNT", "2000"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("idle_connections: the backend exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("idle_connections: the backend did not start")


def settle(pid, seconds=2.0):
    time.sleep(seconds)
    return rss_kib(pid)


def main():
    binary = os.environ.get("BACKEND")
    if not binary:
        subprocess.run([os.path.join(TOP, "scripts", "build"), "release", "zentill-backend"], check=True)
        binary = os.path.join(TOP, "build", "release", "backend", "zentill-backend")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = COUNT + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    tmp = tempfile.mkdtemp(prefix="zentill-idle.")
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": tmp,
        "SECRET_KEY": os.urandom(24).hex(),
        "PORT": str(port),
        "HOST": "127.0.0.1",
        "ZENTILL_APP_DATA_DIR": tmp,
        "DATABASE_URL": "sqlite:///" + os.path.join(tmp, "b.db"),
        "ENABLE_TELEGRAM_POLLING": "false",
    }
    log = open(os.path.join(tmp, "backend.log"), "w")
    proc = subprocess.Popen([binary], env=env, cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
    conns = []
    try:
        wait_for_port(port, proc)
        ctx = ssl.create_default_context(cafile=os.path.join(tmp, "ssl", "root_ca.pem"))
        base = settle(proc.pid, 1.0)
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for i in range(COUNT):
            # From 127.0.0.2 up, 200 an address: clients of the network, each within its cap.
            raw = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.{i // 50000}.{2 + i // 200 % 250}", 0))
            tls = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            tls.sendall(request)
            tls.recv(4096)  # the whole small answer
            conns.append(tls)
        idle = settle(proc.pid)
        for c in conns:
            c.close()
        conns = []
        after = settle(proc.pid, 3.0)
        print(f"idle TLS connections  {COUNT}")
        print(f"backend RSS before    {base} KiB")
        print(f"backend RSS idle      {idle} KiB  ({(idle - base) / COUNT:.1f} KiB per idle connection)")
        print(f"backend RSS after     {after} KiB  (all closed, {after - base:+d} KiB against before)")
    finally:
        for c in conns:
            c.close()
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        if os.environ.get("KEEP_TMP") != "1":
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

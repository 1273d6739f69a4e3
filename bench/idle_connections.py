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
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Backend, proc_status_kib, release_backend, scratch_folder  # noqa: E402

COUNT = int(os.environ.get("COUNT", "2000"))


def settle(pid, seconds=2.0):
    time.sleep(seconds)
    return proc_status_kib(pid, "VmRSS")


def main():
    binary = release_backend()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = COUNT + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    conns = []
    with scratch_folder("zentill-idle.") as tmp, Backend(binary, tmp) as backend:
        proc = backend.proc
        base = settle(proc.pid, 1.0)
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for i in range(COUNT):
            # From 127.0.0.2 up, 200 an address: clients of the network, each within its cap.
            tls = backend.connect(f"127.0.{i // 50000}.{2 + i // 200 % 250}", timeout=None)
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


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Scan round trip over the scanner link: 20 cashiers, each with a desk screen and a phone joined
# to their own session on /ws/{session_token}, scan at once over a catalog of 100 000 products
# (two extra barcodes each); each phone sends scan_barcode and waits until its desk receives the
# product_found of that scan. Prints the scans per second and the round trip's p50 and p99 next
# to the same phones sending ping (no database, no lookup) and the backend's peak RSS.
# Environment: DURATION (seconds, default 10), PAIRS (20), PRODUCTS (100000), EXTRAS (2),
# KEEP_TMP=1 keeps the temp folder.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench_name=scan_round_trip
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
duration=${DURATION:-10}
pairs=${PAIRS:-20}
products=${PRODUCTS:-100000}
extras=${EXTRAS:-2}

for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$bench_name: $tool is missing (apt-get install curl python3)" >&2; exit 2; }
done
python3 -c 'import websockets' 2>/dev/null ||
  { echo "$bench_name: python3-websockets is missing (apt-get install python3-websockets)" >&2; exit 2; }

"$top/scripts/build" release zentill-backend
backend_bin="$top/build/release/backend/zentill-backend"

bench_temp_dir scan

port=$(free_port)
start_backend "$backend_bin" "$tmp" "$port"
wait_for_backend "$tmp" "https://127.0.0.1:$port/"

echo "$bench_name: seeding $products products with $extras extra barcodes each and $pairs open sessions"
python3 - "$tmp/b.db" "$products" "$extras" "$pairs" >"$tmp/tokens.txt" <<'PY'
import sqlite3, sys, uuid, datetime

db, products, extras, pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def ean13(twelve):
    s = sum(int(c) * (1 if i % 2 == 0 else 3) for i, c in enumerate(twelve))
    return twelve + str((10 - s % 10) % 10)

now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")
con = sqlite3.connect(db, timeout=30)
con.execute("BEGIN IMMEDIATE")
con.executemany(
    "INSERT INTO products (id, barcode, name, buy_price, price, stock, min_stock, unit, is_weighted, is_sellable,"
    " track_expiry, track_batch, is_active, created_at, updated_at)"
    " VALUES (?, ?, ?, 2.5, 4.75, 50, 5, 'قطعة', 0, 1, 0, 0, 1, ?, ?)",
    ((i + 1, ean13("%012d" % (200000000000 + i)), "منتج %06d" % i, now, now) for i in range(products)))
con.executemany(
    "INSERT INTO product_barcodes (product_id, barcode, created_at) VALUES (?, ?, ?)",
    ((i + 1, ean13("%012d" % (300000000000 + i * extras + k)), now) for i in range(products) for k in range(extras)))
for n in range(pairs):
    cur = con.execute(
        "INSERT INTO users (name, username, hashed_password, role, is_active, created_at)"
        " VALUES (?, ?, '!', 'cashier', 1, ?)", ("كاشير %d" % n, "bench%d" % n, now))
    token = str(uuid.uuid4())
    con.execute(
        "INSERT INTO sessions (user_id, session_token, is_active, opened_at, invoices_count, total_sales,"
        " disconnect_reason, is_abnormal) VALUES (?, ?, 1, ?, 0, 0, 'active', 0)", (cur.lastrowid, token, now))
    print(token)
con.commit()
PY

echo "$bench_name: $pairs desk/phone pairs, ${duration}s per measurement"
python3 - "$port" "$tmp/ssl/root_ca.pem" "$tmp/tokens.txt" "$duration" "$products" "$extras" <<'PY'
import asyncio, json, random, ssl, statistics, sys, time
import websockets

port, ca, tokens_file, duration, products, extras = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
tokens = [t.strip() for t in open(tokens_file) if t.strip()]
ctx = ssl.create_default_context(cafile=ca)

def ean13(n):
    t = "%012d" % n
    s = sum(int(c) * (1 if i % 2 == 0 else 3) for i, c in enumerate(t))
    return t + str((10 - s % 10) % 10)

def random_code():
    i = random.randrange(products)
    k = random.randrange(extras + 1)
    return ean13(200000000000 + i) if k == extras else ean13(300000000000 + i * extras + k)

async def drain(ws):
    async for _ in ws:
        pass

async def pair(token, deadline, samples, errors):
    url = "wss://127.0.0.1:%s/ws/%s" % (port, token)
    async with websockets.connect(url, ssl=ctx) as desk, websockets.connect(url, ssl=ctx) as phone:
        await desk.send(json.dumps({"type": "desktop_ready"}))
        await phone.send(json.dumps({"type": "mobile_ready"}))
        for _ in range(3):  # mobile_disconnected or mobile_ready, desktop_ready, mobile_ready
            await desk.recv()
        phone_drain = asyncio.create_task(drain(phone))  # the phone hears every answer too
        n = 0
        while time.monotonic() < deadline:
            n += 1
            scan_id = "%s-%d" % (token[:8], n)
            t0 = time.perf_counter()
            await phone.send(json.dumps({"type": "scan_barcode", "barcode": random_code(), "scan_id": scan_id}))
            while True:
                reply = json.loads(await desk.recv())
                if reply.get("scan_id") == scan_id:
                    break
            samples.append(time.perf_counter() - t0)
            if reply.get("type") != "product_found":
                errors.append(reply.get("type"))
        phone_drain.cancel()

async def ping_pair(token, deadline, samples, errors):
    url = "wss://127.0.0.1:%s/ws/%s" % (port, token)
    async with websockets.connect(url, ssl=ctx) as phone:
        n = 0
        while time.monotonic() < deadline:
            t0 = time.perf_counter()
            await phone.send('{"type": "ping"}')
            reply = json.loads(await phone.recv())
            samples.append(time.perf_counter() - t0)
            if reply.get("type") != "pong":
                errors.append(reply.get("type"))

async def measure(kind):
    samples, errors = [], []
    deadline = time.monotonic() + duration
    if kind == "scan":
        jobs = [pair(t, deadline, samples, errors) for t in tokens]
    else:
        jobs = [ping_pair(t, deadline, samples, errors) for t in tokens]
    started = time.monotonic()
    await asyncio.gather(*jobs)
    elapsed = time.monotonic() - started
    return samples, errors, elapsed

def report(name, samples, errors, elapsed):
    samples.sort()
    q = statistics.quantiles(samples, n=100) if len(samples) >= 100 else [float("nan")] * 99
    print("  %-34s %8.0f /s   p50 %6.2f ms, p99 %6.2f ms   (%d round trips%s)" % (
        name, len(samples) / elapsed, q[49] * 1000, q[98] * 1000, len(samples),
        ", %d unexpected answers" % len(errors) if errors else ""))

async def main():
    scans = await measure("scan")
    pings = await measure("ping")
    print()
    report("scan_barcode -> desk product_found", *scans)
    report("ping -> pong", *pings)

asyncio.run(main())
PY
printf '  %-34s %9s KiB\n' "backend peak RSS (VmHWM)" "$(awk '/^VmHWM:/ { print $2 }' "/proc/$backend_pid/status")"

#!/usr/bin/env bash
# The sale under load: CASHIERS concurrent cashiers (one kept-alive HTTPS connection and one login
# each) posting 3-line invoices of batch-tracked products to the release backend, while one more
# connection asks GET / once a millisecond (its latency is what the rest of the shop feels
# during the rush). Then the
# limit: the same sale statements run straight on SQLite with the backend's settings by the
# shared raw-statement program (SALE_LIMIT_C, default ../shared/bench/sale_limit.c), over a fresh
# file with the tables and indexes the backend made. For a breakdown, bench/sale_limit.cpp runs
# the project's own sale functions on the load's file without HTTP. Prints sales per second,
# p50/p99 latency, GET / p99, both rates, the ratio and the backend's peak RSS; reports only.
# Environment: DURATION (wrk -d, default 10s), WARMUP (2s), CASHIERS (8), PRODUCTS (1000),
# SALE_LIMIT_C, WAL_QUIET (seconds, 5) before the WAL is measured again, KEEP_TMP=1 keeps the temp folder; BACKEND=<zentill-backend> measures a binary
# already built (no build here), with SALE_LIMIT_BIN (default: its tree's bench/zentill-sale-limit).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench_name=sale_load
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
cashiers=${CASHIERS:-8}
products=${PRODUCTS:-1000}

raw_limit_c=${SALE_LIMIT_C:-$top/../shared/bench/sale_limit.c}
[ -f "$raw_limit_c" ] || { echo "sale_load: no raw-statement limit at $raw_limit_c (set SALE_LIMIT_C)" >&2; exit 2; }

for tool in wrk curl openssl python3 cc; do
  command -v "$tool" >/dev/null || { echo "sale_load: $tool is missing (apt-get install wrk curl python3)" >&2; exit 2; }
done

if [ -n "${BACKEND:-}" ]; then
  # A binary built elsewhere (another commit's tree): the same load and limit measure every build.
  backend_bin=$(realpath "$BACKEND")
  [ -x "$backend_bin" ] || { echo "sale_load: BACKEND=$BACKEND is not an executable" >&2; exit 2; }
  limit_bin=${SALE_LIMIT_BIN:-$(dirname "$backend_bin")/../bench/zentill-sale-limit}
else
  cmake -S "$top" -B "$top/build/release" -G Ninja -DZENTILL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release -DZENTILL_BENCH=ON >/dev/null
  cmake --build "$top/build/release" -j "${JOBS:-$(nproc)}" --target zentill-backend zentill-sale-limit
  backend_bin="$top/build/release/backend/zentill-backend"
  limit_bin="$top/build/release/bench/zentill-sale-limit"
fi

bench_temp_dir sale

cc -O2 -o "$tmp/sale_limit_raw" "$raw_limit_c" -lsqlite3

run_backend "$backend_bin"
# A fresh file as the backend made it, before any row: the limit copies its tables and indexes.
python3 -c "import sqlite3, sys; s = sqlite3.connect(sys.argv[1]); d = sqlite3.connect(sys.argv[2]); s.backup(d)" \
  "$tmp/b.db" "$tmp/schema.db"

password=$(openssl rand -hex 12)
echo "sale_load: seeding $cashiers cashiers and $products batch-tracked products with two batches each"
ids=$(PASSWORD="$password" python3 - "$tmp/b.db" "$cashiers" "$products" <<'PY'
import crypt, os, sqlite3, sys

db, cashiers, products = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
now = "2026-01-01 00:00:00.000000"
con = sqlite3.connect(db, timeout=30)
con.execute("BEGIN IMMEDIATE")
hashed = crypt.crypt(os.environ["PASSWORD"], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
first_user = None
for i in range(cashiers):
    cur = con.execute(
        "INSERT INTO users (name, username, hashed_password, role, is_active, created_at) VALUES (?, ?, ?, ?, 1, ?)",
        ("كاشير %d" % i, "bench%d" % i, hashed, "cashier", now))
    first_user = first_user or cur.lastrowid
first_product = None
for i in range(products):
    cur = con.execute(
        "INSERT INTO products (name, buy_price, price, stock, min_stock, unit, is_weighted, is_sellable,"
        " track_expiry, track_batch, is_active, created_at, updated_at)"
        " VALUES (?, 2.5, 4.75, 2000000, 5, 'قطعة', 0, 1, 1, 1, 1, ?, ?)", ("منتج %06d" % i, now, now))
    pid = cur.lastrowid
    first_product = first_product or pid
    for expiry in ("2027-01-01 00:00:00.000000", "2028-01-01 00:00:00.000000"):
        con.execute(
            "INSERT INTO product_batches (product_id, received_quantity, available_quantity, purchase_price,"
            " expiry_date, received_at, status, created_at) VALUES (?, 1000000, 1000000, 2.5, ?, ?, 'active', ?)",
            (pid, expiry, now, now))
con.commit()
print(first_user, first_product)
PY
)
read -r first_user first_product <<<"$ids"

tokens=()
for i in $(seq 0 $((cashiers - 1))); do
  tokens+=("$(curl -sf --cacert "$ca" -d "username=bench$i&password=$password" "$base/auth/login" |
              python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')")
done
lua_tokens=$(printf '"%s",' "${tokens[@]}")

# One thread and one connection per cashier; each request three random products, one unit each.
cat >"$tmp/sale.lua" <<LUA
local tokens = {${lua_tokens}}
local first, count = $first_product, $products
local next_id = 1
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end
function init()
  wrk.method = "POST"
  wrk.headers["Authorization"] = "Bearer " .. tokens[(id - 1) % #tokens + 1]
  wrk.headers["Content-Type"] = "application/json"
  math.randomseed(os.time() + id)
end
request = function()
  local lines = {}
  for k = 1, 3 do
    lines[k] = string.format('{"product_id":%d,"quantity":1,"price":0}', first + math.random(0, count - 1))
  end
  return wrk.format(nil, "/invoices", nil, '{"items":[' .. table.concat(lines, ",") .. '],"payment_method":"cash"}')
end
response = function(status)
  if status ~= 200 then io.stderr:write("status " .. status .. "\n") end
end
LUA

report="$tmp/wrk-sale.txt"
echo "sale_load: wrk -t$cashiers -c$cashiers -d$duration (warm-up $warmup), 3-line invoices"
wrk -t"$cashiers" -c"$cashiers" -d"$warmup" -s "$tmp/sale.lua" "$base/" >/dev/null 2>&1
# The GET / probe: one connection, one request a millisecond, so it measures the wait without
# adding a load of its own.
printf 'function delay() return 1 end\n' >"$tmp/probe.lua"
wrk -t1 -c1 -d"$warmup" --latency -s "$tmp/probe.lua" "$base/" >"$tmp/wrk-root-alone.txt" 2>&1
wrk -t1 -c1 -d"$duration" --latency -s "$tmp/probe.lua" "$base/" >"$tmp/wrk-root.txt" 2>&1 &
root_pid=$!
wrk -t"$cashiers" -c"$cashiers" -d"$duration" --latency -s "$tmp/sale.lua" "$base/" >"$report" 2>"$report.err"
wait "$root_pid"
kill -0 "$backend_pid" 2>/dev/null || { echo "sale_load: the backend stopped during the run" >&2; exit 1; }
if grep -qE 'Non-2xx|Socket errors' "$report" || [ -s "$report.err" ]; then
  echo "sale_load: the run had errors:" >&2
  grep -E 'Non-2xx|Socket errors' "$report" >&2 || true
  sort "$report.err" | uniq -c | head -5 >&2
fi
rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$backend_pid/status")
# The WAL file at the end of the load and once the shop has been quiet for WAL_QUIET seconds.
wal_size() { stat -c %s "$tmp/b.db-wal" 2>/dev/null || echo 0; }
wal_loaded=$(wal_size)
sleep "${WAL_QUIET:-5}"
wal_quiet=$(wal_size)
# CPU seconds of the busiest threads over the whole run (warm-up included): the loop, the writer.
threads=$(for t in /proc/"$backend_pid"/task/*; do
  awk -v name="$(cat "$t/comm")" -v hz="$(getconf CLK_TCK)" '{ printf "%.2f %s\n", ($14 + $15) / hz, name }' "$t/stat"
done | sort -rn | head -3 | awk '{ printf "%s%s %ss", (NR > 1 ? ", " : ""), $2, $1 }')
stop_pid "$backend_pid" TERM
backend_pid=""

seconds=$(python3 -c "import re, sys; m = re.fullmatch(r'(\d+(?:\.\d+)?)(ms|s|m)?', sys.argv[1]); v = float(m[1]);
print(v / 1000 if m[2] == 'ms' else v * 60 if m[2] == 'm' else v)" "$duration")
own="-"
if [ -x "$limit_bin" ]; then
  own=$("$limit_bin" "$tmp/b.db" "$seconds" "$first_user" "$cashiers" "$first_product" "$products")
fi
limit=$("$tmp/sale_limit_raw" "$tmp/limit.db" "$seconds" "$tmp/schema.db" | awk '/^sales\/s/ { print $2 }')

rate=$(awk '/^Requests\/sec:/ { print $2 }' "$report")
p50=$(awk '/^ +50%/ { print $2 }' "$report")
p99=$(awk '/^ +99%/ { print $2 }' "$report")
root_rate=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk-root.txt")
root_p99=$(awk '/^ +99%/ { print $2 }' "$tmp/wrk-root.txt")
alone_p99=$(awk '/^ +99%/ { print $2 }' "$tmp/wrk-root-alone.txt")
ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$rate" "$limit")
goal=$(python3 -c "import sys; print('meets the goal' if float(sys.argv[1]) >= 0.8 else 'below the goal')" "$ratio")
printf '\n'
printf '  %-34s %10s sales/s   latency p50 %s, p99 %s\n' "POST /invoices ($cashiers cashiers)" "$rate" "$p50" "$p99"
printf '  %-34s %10s req/s     latency p99 %s (goal < 5 ms; alone before the run: %s)\n' \
  "GET / beside them (1 conn, 1/ms)" "$root_rate" "$root_p99" "$alone_p99"
printf '  %-34s %10s sales/s\n' "limit (raw statements on SQLite)" "$limit"
printf '  %-34s %10s sales/s   (breakdown, not a limit)\n' "own sale functions, no HTTP" "$own"
printf '  %-34s %10s (goal >= 0.8: %s)\n' "ratio server/limit" "$ratio" "$goal"
printf '  %-34s %10s KiB\n' "backend peak RSS (VmHWM)" "$rss"
printf '  %-34s %10s bytes at the end, %s after %ss quiet\n' "WAL file" "$wal_loaded" "$wal_quiet" "${WAL_QUIET:-5}"
printf '  %-34s %s\n' "busiest backend threads (CPU)" "$threads"

#!/usr/bin/env bash
# Barcode lookup under load: GET /products/barcode/{barcode} of the release backend over 100 000
# products with extra barcodes, seeded straight into its database file, from 32 kept-alive HTTPS
# connections that all carry one login's token; GET / measured in the same run beside it.
# Prints each rate with its latency (p99 included) and the backend's peak RSS; reports only.
# Environment: DURATION (wrk -d, default 10s), WARMUP (2s), CONNECTIONS (32), THREADS (2),
# PRODUCTS (100000), EXTRAS (extra barcodes per product, 2), KEEP_TMP=1 keeps the temp folder.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench_name=barcode_lookup
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
products=${PRODUCTS:-100000}
extras=${EXTRAS:-2}

for tool in wrk curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "barcode_lookup: $tool is missing (apt-get install wrk curl python3)" >&2; exit 2; }
done

"$top/scripts/build" release zentill-backend
backend_bin="$top/build/release/backend/zentill-backend"

bench_temp_dir barcodes

# --- backend: started once so that it creates its tables, then seeded beside it (WAL) ---------
run_backend "$backend_bin"

password=$(openssl rand -hex 12)
echo "barcode_lookup: seeding $products products with $extras extra barcodes each"
PASSWORD="$password" python3 - "$tmp/b.db" "$products" "$extras" <<'PY'
import crypt, os, sqlite3, sys

db, products, extras = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def ean13(twelve):
    s = sum(int(c) * (1 if i % 2 == 0 else 3) for i, c in enumerate(twelve))
    return twelve + str((10 - s % 10) % 10)

now = "2026-01-01 00:00:00.000000"
con = sqlite3.connect(db, timeout=30)
con.execute("BEGIN IMMEDIATE")
con.execute(
    "INSERT INTO users (name, username, hashed_password, role, is_active, created_at) VALUES (?, ?, ?, ?, 1, ?)",
    ("bench", "bench", crypt.crypt(os.environ["PASSWORD"], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)),
     "cashier", now))
con.executemany(
    "INSERT INTO products (id, barcode, name, buy_price, price, stock, min_stock, unit, is_weighted, is_sellable,"
    " track_expiry, track_batch, is_active, created_at, updated_at)"
    " VALUES (?, ?, ?, 2.5, 4.75, 50, 5, 'قطعة', 0, 1, 0, 0, 1, ?, ?)",
    ((i + 1, ean13("%012d" % (200000000000 + i)), "منتج %06d" % i, now, now) for i in range(products)))
con.executemany(
    "INSERT INTO product_barcodes (product_id, barcode, created_at) VALUES (?, ?, ?)",
    ((i + 1, ean13("%012d" % (300000000000 + i * extras + k)), now) for i in range(products) for k in range(extras)))
con.commit()
PY

token=$(curl -sf --cacert "$ca" -d "username=bench&password=$password" "$base/auth/login" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')
# The first product's main barcode: 200000000000 and its check digit 8.
probe=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" -H "Authorization: Bearer $token" \
        "$base/products/barcode/2000000000008")

# Each request asks for a random product, by its main barcode or by one of its extra barcodes.
cat >"$tmp/lookup.lua" <<LUA
local products, extras = $products, $extras
local function ean13(n)
  local t = string.format("%012d", n)
  local s = 0
  for i = 1, 12 do s = s + tonumber(t:sub(i, i)) * ((i % 2 == 1) and 1 or 3) end
  return t .. tostring((10 - s % 10) % 10)
end
math.randomseed(os.time())
wrk.headers["Authorization"] = "Bearer $token"
request = function()
  local i = math.random(0, products - 1)
  local k = math.random(0, extras)
  local code = (k == extras) and ean13(200000000000 + i) or ean13(300000000000 + i * extras + k)
  return wrk.format("GET", "/products/barcode/" .. code)
end
response = function(status)
  if status ~= 200 then io.stderr:write("status " .. status .. "\n") end
end
LUA

run() {  # name report args...
  local name=$1 report=$2
  shift 2
  wrk -t"$threads" -c"$connections" -d"$warmup" "$@" >/dev/null 2>&1
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" >"$report" 2>"$report.err"
  kill -0 "$backend_pid" 2>/dev/null || { echo "barcode_lookup: the backend stopped during $name" >&2; exit 1; }
  if grep -qE 'Non-2xx|Socket errors' "$report" || [ -s "$report.err" ]; then
    echo "barcode_lookup: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$report" >&2 || true
    sort "$report.err" | uniq -c | head -5 >&2
  fi
}
summary() {  # name report
  awk -v name="$1" '/^Requests\/sec:/ { rate = $2 } /^    Latency / && !avg { avg = $2 }
       /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
       END { printf "  %-30s %12s req/s   latency avg %s, p50 %s, p99 %s\n", name, rate, avg, p50, p99 }' "$2"
}

echo "barcode_lookup: wrk -t$threads -c$connections -d$duration (warm-up $warmup), one token; probe answered $probe"
run "barcode lookup" "$tmp/wrk-lookup.txt" -s "$tmp/lookup.lua" "$base/"
run "GET /" "$tmp/wrk-root.txt" "$base/"

printf '\n'
summary "GET /products/barcode/{code}" "$tmp/wrk-lookup.txt"
summary "GET /" "$tmp/wrk-root.txt"
printf '  %-30s %9s KiB\n' "backend peak RSS (VmHWM)" "$(awk '/^VmHWM:/ { print $2 }' "/proc/$backend_pid/status")"

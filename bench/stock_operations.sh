#!/usr/bin/env bash
# Purchase confirmation of a LINES-line draft (default 500) and approval of a COUNT_LINES-line
# stock count (default 1 000) through the release backend over HTTPS, each timed in ms, beside
# the same writes run straight on a copy of the database file with Python's sqlite3 (one
# transaction each) as the limit, and the ratio. Reports only.
# Environment: LINES (500), COUNT_LINES (1000), KEEP_TMP=1 keeps the temp folder.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench_name=stock_operations
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
lines=${LINES:-500}
count_lines=${COUNT_LINES:-1000}

for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "stock_operations: $tool is missing" >&2; exit 2; }
done

"$top/scripts/build" release zentill-backend
backend_bin="$top/build/release/backend/zentill-backend"

bench_temp_dir stock

run_backend "$backend_bin"

password=$(openssl rand -hex 12)
products=$((lines > count_lines ? lines : count_lines))
PASSWORD="$password" python3 - "$tmp/b.db" "$products" <<'PY'
import crypt, os, sqlite3, sys
db, products = sys.argv[1], int(sys.argv[2])
now = "2026-01-01 00:00:00.000000"
con = sqlite3.connect(db, timeout=30)
con.execute("BEGIN IMMEDIATE")
con.execute(
    "INSERT INTO users (name, username, hashed_password, role, is_active, created_at) VALUES (?, ?, ?, ?, 1, ?)",
    ("bench", "bench", crypt.crypt(os.environ["PASSWORD"], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)),
     "admin", now))
con.execute("INSERT INTO suppliers (id, name, is_active, created_at, updated_at) VALUES (1, 'Bench', 1, ?, ?)", (now, now))
con.executemany(
    "INSERT INTO products (id, name, buy_price, price, stock, min_stock, unit, is_weighted, is_sellable,"
    " track_expiry, track_batch, is_active, created_at, updated_at)"
    " VALUES (?, ?, 2.5, 4.75, 50, 5, 'قطعة', 0, 1, 0, ?, 1, ?, ?)",
    ((i + 1, "منتج %06d" % i, i % 2, now, now) for i in range(products)))
con.commit()
PY

token=$(curl -sf --cacert "$ca" -d "username=bench&password=$password" "$base/auth/login" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')
call() {  # method path [body file] -> prints the status and the time in ms
  local method=$1 path=$2 body=${3:-}
  curl -s -o "$tmp/answer.json" -w '%{http_code} %{time_total}\n' --cacert "$ca" -X "$method" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' ${body:+--data-binary @"$body"} \
    "$base$path" | awk '{ printf "%s %.1f\n", $1, $2 * 1000 }'
}

# A consistent copy of the live file (its last commits may still be in the WAL).
snapshot() {
  python3 -c 'import sqlite3, sys; d = sqlite3.connect(sys.argv[2]); sqlite3.connect(sys.argv[1]).backup(d); d.close()' "$1" "$2"
}

python3 - "$lines" >"$tmp/purchase.json" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({"supplier_id": 1, "invoice_number": "B-1", "purchase_date": "2026-03-01T10:00:00",
                  "items": [{"product_id": i + 1, "quantity": 3, "purchase_price": 2.25,
                             "batch_number": "L%d" % i} for i in range(n)]}))
PY
read -r status _ < <(call POST /purchases "$tmp/purchase.json")
[ "$status" = 200 ] || { echo "stock_operations: draft answered $status" >&2; cat "$tmp/answer.json" >&2; exit 1; }
purchase_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$tmp/answer.json")
snapshot "$tmp/b.db" "$tmp/direct.db"
read -r status confirm_ms < <(call POST "/purchases/$purchase_id/confirm")
[ "$status" = 200 ] || { echo "stock_operations: confirm answered $status" >&2; exit 1; }

python3 - "$count_lines" >"$tmp/count.json" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({"count_type": "daily", "count_date": "2026-03-02",
                  "items": [{"product_id": i + 1, "counted_quantity": (i % 7) + 1} for i in range(n)]}))
PY
read -r status _ < <(call POST /inventory/counts "$tmp/count.json")
[ "$status" = 200 ] || { echo "stock_operations: count answered $status" >&2; exit 1; }
count_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$tmp/answer.json")
call POST "/inventory/counts/$count_id/submit" >/dev/null
snapshot "$tmp/b.db" "$tmp/direct-count.db"
read -r status approve_ms < <(call POST "/inventory/counts/$count_id/approve")
[ "$status" = 200 ] || { echo "stock_operations: approve answered $status" >&2; exit 1; }

# The limit: the same reads and writes straight on copies of the file, one transaction each.
read -r direct_confirm direct_approve < <(python3 - "$tmp/direct.db" "$tmp/direct-count.db" "$purchase_id" "$count_id" <<'PY'
import sqlite3, sys, time
purchase_db, count_db, pid, cid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
now = "2026-03-01 10:00:00.000000"

con = sqlite3.connect(purchase_db, isolation_level=None)
t = time.perf_counter()
con.execute("BEGIN IMMEDIATE")
lines = con.execute("SELECT id, product_id, quantity, purchase_price, batch_number FROM purchase_items"
                    " WHERE purchase_id = ? ORDER BY id", (pid,)).fetchall()
ids = [l[1] for l in lines]
products = {r[0]: list(r) for r in con.execute(
    "SELECT id, stock, track_batch FROM products WHERE id IN (SELECT value FROM json_each(?))", (str(ids),))}
for item_id, product_id, q, price, number in lines:
    products[product_id][1] += q
    cur = con.execute("INSERT INTO product_batches (product_id, purchase_item_id, supplier_id, batch_number,"
                      " received_quantity, available_quantity, purchase_price, received_at, status, created_at)"
                      " VALUES (?, ?, 1, ?, ?, ?, ?, ?, 'active', ?)", (product_id, item_id, number, q, q, price, now, now))
    con.execute("INSERT INTO stock_movements (product_id, batch_id, movement_type, quantity, unit_cost, reference_type,"
                " reference_id, created_by, reason, created_at) VALUES (?, ?, 'purchase', ?, ?, 'purchase', ?, 1, ?, ?)",
                (product_id, cur.lastrowid, q, price, pid, "شراء من المورد #1", now))
for product_id, stock, _ in products.values():
    con.execute("UPDATE products SET stock = ?, buy_price = ?, updated_at = ? WHERE id = ?", (stock, 2.25, now, product_id))
con.execute("UPDATE purchases SET status = 'confirmed', confirmed_by = 1, confirmed_at = ?, updated_at = ? WHERE id = ?",
            (now, now, pid))
con.execute("COMMIT")
confirm = (time.perf_counter() - t) * 1000

con = sqlite3.connect(count_db, isolation_level=None)
t = time.perf_counter()
con.execute("BEGIN IMMEDIATE")
lines = con.execute("SELECT id, product_id, counted_quantity FROM stock_count_items WHERE stock_count_id = ?"
                    " ORDER BY id", (cid,)).fetchall()
ids = [l[1] for l in lines]
products = {r[0]: list(r) for r in con.execute(
    "SELECT id, stock, buy_price FROM products WHERE id IN (SELECT value FROM json_each(?))", (str(ids),))}
for item_id, product_id, counted in lines:
    current = products[product_id][1]
    diff = counted - current
    con.execute("UPDATE stock_count_items SET system_quantity = ?, counted_quantity = ?, difference_quantity = ?"
                " WHERE id = ?", (current, counted, diff, item_id))
    if diff == 0:
        continue
    products[product_id][1] = counted
    con.execute("INSERT INTO stock_movements (product_id, movement_type, quantity, unit_cost, reference_type,"
                " reference_id, created_by, reason, created_at) VALUES (?, ?, ?, ?, 'stock_count', ?, 1, ?, ?)",
                (product_id, "adjustment_in" if diff > 0 else "adjustment_out", abs(diff), products[product_id][2],
                 cid, "اعتماد جرد مخزني", now))
for product_id, stock, _ in products.values():
    con.execute("UPDATE products SET stock = ?, updated_at = ? WHERE id = ?", (stock, now, product_id))
con.execute("UPDATE stock_counts SET status = 'approved', approved_by = 1, approved_at = ?, updated_at = ? WHERE id = ?",
            (now, now, cid))
con.execute("COMMIT")
approve = (time.perf_counter() - t) * 1000
print("%.1f %.1f" % (confirm, approve))
PY
)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '\n'
printf '  %-40s %10s ms   direct SQLite %8s ms   ratio %s\n' "confirm purchase ($lines lines, HTTPS)" "$confirm_ms" \
  "$direct_confirm" "$(ratio "$confirm_ms" "$direct_confirm")"
printf '  %-40s %10s ms   direct SQLite %8s ms   ratio %s\n' "approve count ($count_lines lines, HTTPS)" "$approve_ms" \
  "$direct_approve" "$(ratio "$approve_ms" "$direct_approve")"

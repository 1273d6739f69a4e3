#!/usr/bin/env bash
# Reports over a year of a busy shop: every report route over kept-alive HTTPS next to its limit
# (the same statements run directly on SQLite). See bench/README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
jobs=${JOBS:-3}

cmake -S "$top" -B "$build" -G Ninja -DZENTILL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release -DZENTILL_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target zentill-backend zentill_reports_bench
backend_bin=${BACKEND_BIN:-$build/backend/zentill-backend}
bench_bin="$build/bench/reports/zentill_reports_bench"

db=${REPORTS_DB:-$build/bench/reports-year.db}
mkdir -p "$(dirname "$db")"
if [ ! -s "$db" ] || [ "${REGENERATE:-0}" = 1 ]; then
  rm -f "$db.part"
  APP_TIMEZONE=Asia/Jerusalem "$bench_bin" generate "$db.part"
  rm -f "$db-wal" "$db-shm"
  mv "$db.part" "$db"
fi

bench_name=reports_bench
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"

bench_temp_dir reports

# What is measured runs on one core (BENCH_CPU; the last one allowed by default, empty for none):
# each figure is then the work of the request, its client's included, and not the cost of moving
# a request's threads (client, event loop, report worker) between cores, which on a virtual
# machine outweighs the work.
allowed=$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)
cpu=${BENCH_CPU-${allowed##*[,-]}}
if [ -n "$cpu" ]; then taskset -pc "$cpu" $$ >/dev/null; fi

export APP_TIMEZONE=Asia/Jerusalem
port=$(free_port)
backend_db=$db
start_backend "$backend_bin" "$tmp" "$port"
wait_for_backend "$tmp" "https://127.0.0.1:$port/"

${BENCH_WRAPPER:-} "$bench_bin" run "$port" "$tmp/ssl/root_ca.pem" "$db" "$backend_secret" "$backend_pid"

#!/usr/bin/env bash
# Reports over a year of a busy shop, then the product list of a supermarket's catalog: every
# route over kept-alive HTTPS next to its limit (the same statements run directly on SQLite).
# PART=reports or PART=catalog runs one of the two. See bench/README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
jobs=${JOBS:-3}

cmake -S "$top" -B "$build" -G Ninja -DZENTILL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release -DZENTILL_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target zentill-backend zentill_reports_bench
backend_bin=${BACKEND_BIN:-$build/backend/zentill-backend}
bench_bin="$build/bench/reports/zentill_reports_bench"

part=${PART:-all}
db=${REPORTS_DB:-$build/bench/reports-year.db}
catalog_db=${CATALOG_DB:-$build/bench/catalog-${CATALOG_PRODUCTS:-20000}.db}
mkdir -p "$(dirname "$db")" "$(dirname "$catalog_db")"
if [ "$part" != catalog ] && { [ ! -s "$db" ] || [ "${REGENERATE:-0}" = 1 ]; }; then
  rm -f "$db.part"
  APP_TIMEZONE=Asia/Jerusalem "$bench_bin" generate "$db.part"
  rm -f "$db-wal" "$db-shm"
  mv "$db.part" "$db"
fi
if [ "$part" != reports ] && { [ ! -s "$catalog_db" ] || [ "${REGENERATE:-0}" = 1 ]; }; then
  rm -f "$catalog_db.part"
  "$bench_bin" generate-catalog "$catalog_db.part" "${CATALOG_PRODUCTS:-20000}"
  rm -f "$catalog_db.part-wal" "$catalog_db.part-shm"
  mv "$catalog_db.part" "$catalog_db"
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
if [ "$part" != catalog ]; then
  port=$(free_port)
  backend_db=$db
  start_backend "$backend_bin" "$tmp" "$port"
  wait_for_backend "$tmp" "https://127.0.0.1:$port/"
  ${BENCH_WRAPPER:-} "$bench_bin" run "$port" "$tmp/ssl/root_ca.pem" "$db" "$backend_secret" "$backend_pid"
  stop_pid "$backend_pid" TERM
fi
if [ "$part" != reports ]; then
  # The catalog is served from a copy, so that the backend's start-up upgrades leave the file as made.
  mkdir -p "$tmp/catalog"
  cp "$catalog_db" "$tmp/catalog/catalog.db"
  port=$(free_port)
  backend_db=$tmp/catalog/catalog.db
  start_backend "$backend_bin" "$tmp/catalog" "$port"
  wait_for_backend "$tmp/catalog" "https://127.0.0.1:$port/"
  ${BENCH_WRAPPER:-} "$bench_bin" catalog "$port" "$tmp/catalog/ssl/root_ca.pem" "$tmp/catalog/catalog.db" \
    "$backend_secret" "$backend_pid"
fi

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

tmp=$(mktemp -d)
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  if [ "${KEEP_TMP:-0}" = 1 ]; then echo "reports_bench: kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }
port=""
for _ in $(seq 200); do
  p=$((20000 + RANDOM % 40000))
  if ! port_in_use "$p"; then port=$p; break; fi
done
[ -n "$port" ] || { echo "reports_bench: no free loopback port" >&2; exit 1; }

secret=$(openssl rand -hex 32)
(
  cd "$tmp"
  umask 077
  APP_TIMEZONE=Asia/Jerusalem SECRET_KEY="$secret" PORT="$port" HOST=127.0.0.1 ZENTILL_APP_DATA_DIR="$tmp" \
    DATABASE_URL="sqlite:///$db" ENABLE_TELEGRAM_POLLING=false exec ${BACKEND_WRAPPER:-} "$backend_bin" >"$tmp/backend.log" 2>&1
) &
backend_pid=$!

ready=0
for _ in $(seq 300); do
  kill -0 "$backend_pid" 2>/dev/null || break
  if [ -s "$tmp/ssl/root_ca.pem" ] &&
     curl -sf --max-time 2 --cacert "$tmp/ssl/root_ca.pem" -o /dev/null "https://127.0.0.1:$port/" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "reports_bench: the backend did not answer; its log:" >&2
  tail -n 40 "$tmp/backend.log" >&2 || true
  exit 1
fi

APP_TIMEZONE=Asia/Jerusalem ${BENCH_WRAPPER:-} "$bench_bin" run "$port" "$tmp/ssl/root_ca.pem" "$db" "$secret" "$backend_pid"

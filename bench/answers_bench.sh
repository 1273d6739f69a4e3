#!/usr/bin/env bash
# Large answers and long Bot API answers: the resident memory an export of 100 000 invoices adds,
# and GET / while one getUpdates answer of 5 000 updates is handled. See bench/README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DZENTILL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release -DZENTILL_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target zentill-backend zentill_reports_bench answers_bench
bench_bin="$build/bench/answers_bench"

db=${EXPORT_DB:-$build/bench/invoices-100k.db}
if [ ! -s "$db" ] || [ "${REGENERATE:-0}" = 1 ]; then
  rm -f "$db.part"
  APP_TIMEZONE=Asia/Jerusalem "$build/bench/reports/zentill_reports_bench" generate "$db.part" "${INVOICES:-100000}"
  rm -f "$db.part-wal" "$db.part-shm"
  mv "$db.part" "$db"
fi

"$bench_bin" csv "$db"
"$bench_bin" polling "${UPDATES:-5000}"

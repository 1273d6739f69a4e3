#!/usr/bin/env bash
# Invoice PDF speed: in process (1 and 8 threads) and through send-telegram-pdf over HTTPS
# against the fake Bot API. ROUNDS (default 40) builds per thread and sends per client.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/release"
cmake -S "$top" -B "$dir" -G Ninja -DZENTILL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release -DZENTILL_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-2}" --target invoice_pdf_bench
exec "$dir/bench/invoice_pdf_bench"

#!/usr/bin/env bash
# HTTP floor: requests per second of the release backend's GET / over kept-alive HTTPS, next to
# one nginx worker serving the same bytes with the same certificate on the same machine.
# Prints both rates, their ratio (goal >= 1.3, reported, never enforced) and the backend's peak
# RSS. Environment: DURATION (wrk -d, default 10s), WARMUP (default 2s), CONNECTIONS (32),
# THREADS (2), ROUNDS (1; more alternate the servers and keep each one's best), KEEP_TMP=1 to
# keep the temp folder for a look at the logs and wrk's reports.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench_name=http_floor
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
rounds=${ROUNDS:-1}
goal=1.3

for tool in wrk curl openssl /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "http_floor: $tool is missing (apt-get install wrk nginx-light curl)" >&2; exit 2; }
done

"$top/scripts/build" release zentill-backend
backend_bin="$top/build/release/backend/zentill-backend"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zentill-floor.XXXXXX")
backend_pid=""
nginx_pid=""

cleanup() {
  stop_pid "$nginx_pid" QUIT
  stop_pid "$backend_pid" TERM
  if [ "${KEEP_TMP:-0}" = 1 ]; then
    echo "http_floor: kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- backend ---------------------------------------------------------------------------------
backend_port=$(free_port)
start_backend "$backend_bin" "$tmp" "$backend_port"

backend_url="https://127.0.0.1:$backend_port/"
wait_for_backend "$tmp" "$backend_url"

curl -sf --cacert "$tmp/ssl/root_ca.pem" -o "$tmp/body.json" "$backend_url"

# --- nginx, the floor --------------------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$tmp/nginx/tmp" "$tmp/nginx/www"
cp "$tmp/body.json" "$tmp/nginx/www/body.json"
body=$(cat "$tmp/body.json")
# Inline the bytes when nginx would take them literally; otherwise serve them from a file.
if [ "$(wc -l <"$tmp/body.json")" = 0 ] && [[ $body != *[\'\\\$]* ]]; then
  answer="return 200 '$body';"
else
  answer="root $tmp/nginx/www; open_file_cache max=16; open_file_cache_valid 60s; try_files /body.json =500;"
fi
user_line=""
[ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
# Sed replacement text: escape the characters sed treats specially (& \ and the | delimiter).
sed_text() { printf '%s' "$1" | sed -e 's/[&\\|]/\\&/g'; }
sed -e "s|@USER_LINE@|$(sed_text "$user_line")|" \
    -e "s|@DIR@|$(sed_text "$tmp/nginx")|g" \
    -e "s|@PORT@|$nginx_port|" \
    -e "s|@CERT@|$(sed_text "$tmp/ssl/server_cert.pem")|" \
    -e "s|@KEY@|$(sed_text "$tmp/ssl/server_key.pem")|" \
    -e "s|@ANSWER@|$(sed_text "$answer")|" \
    "$top/bench/nginx-floor.conf.in" >"$tmp/nginx/nginx.conf"

/usr/sbin/nginx -p "$tmp/nginx" -e "$tmp/nginx/nginx-error.log" -c "$tmp/nginx/nginx.conf" \
  >"$tmp/nginx/stdout.log" 2>&1 &
nginx_pid=$!

nginx_url="https://127.0.0.1:$nginx_port/"
ready=0
for _ in $(seq 100); do
  if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
  if curl -sf --max-time 2 --cacert "$tmp/ssl/root_ca.pem" -o "$tmp/nginx-body.json" "$nginx_url" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "http_floor: nginx did not answer on $nginx_url; its log:" >&2
  cat "$tmp/nginx/nginx-error.log" "$tmp/nginx/stdout.log" >&2 2>/dev/null || true
  exit 1
fi
if ! cmp -s "$tmp/body.json" "$tmp/nginx-body.json"; then
  echo "http_floor: nginx does not answer the backend's bytes" >&2
  exit 1
fi

# --- load --------------------------------------------------------------------------------------
warm() {  # url
  wrk -t"$threads" -c"$connections" -d"$warmup" "$1" >>"$tmp/wrk-warmup.txt" 2>&1
}

# CPU time (user + system, in clock ticks) a process has used so far.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# CPU microseconds per request of the serving process during a run: on a shared machine the rate
# drops with other load, the cost per request much less.
cpu_per_request() {  # ticks report
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" '/ requests in / { n = $1 } END { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }' "$2"
}

measure() {  # name url pid report [serving pid] -> prints Requests/sec; wrk's report goes to <report>
  local name=$1 url=$2 pid=$3 report=$4 serving=${5:-$3}
  local ticks_before
  ticks_before=$(cpu_ticks "$serving")
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" >"$report" 2>&1
  cpu_per_request $(( $(cpu_ticks "$serving") - ticks_before )) "$report" >"$report.cpu"
  # wrk stops quietly on Ctrl-C, and then so does bash: notice the server that went away instead.
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "http_floor: $name stopped during the run" >&2
    return 1
  fi
  if grep -qE 'Non-2xx|Socket errors' "$report"; then
    echo "http_floor: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$report" >&2
  fi
  local rate
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$report")
  if [ -z "$rate" ]; then
    echo "http_floor: no rate in wrk's report for $name:" >&2
    cat "$report" >&2
    return 1
  fi
  echo "$rate"
}

latency_line() {  # report -> "avg .., p50 .., p99 .."
  awk '/^    Latency / && !avg { avg = $2 } /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
       END { printf "avg %s, p50 %s, p99 %s", avg, p50, p99 }' "$1"
}

ratio_of() { awk -v b="$1" -v n="$2" 'BEGIN { printf "%.3f", (n > 0 ? b / n : 0) }'; }
greater() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
[ -n "$nginx_worker" ] || nginx_worker=$nginx_pid
echo "http_floor: GET / over kept-alive HTTPS, wrk -t$threads -c$connections -d$duration," \
     "warm-up $warmup, $rounds round(s)"
warm "$backend_url"
warm "$nginx_url"

# Rounds alternate the two servers; other load on the machine only ever lowers a rate, so the
# best round of each is the estimate.
backend_rate=0 nginx_rate=0 backend_report="" nginx_report=""
for round in $(seq "$rounds"); do
  b=$(measure backend "$backend_url" "$backend_pid" "$tmp/wrk-backend-$round.txt")
  n=$(measure nginx "$nginx_url" "$nginx_pid" "$tmp/wrk-nginx-$round.txt" "$nginx_worker")
  [ "$rounds" = 1 ] || printf '  round %-3s backend %12s   nginx %12s   ratio %s   CPU us/request %s vs %s\n' "$round" "$b" "$n" \
    "$(ratio_of "$b" "$n")" "$(cat "$tmp/wrk-backend-$round.txt.cpu")" "$(cat "$tmp/wrk-nginx-$round.txt.cpu")"
  if greater "$b" "$backend_rate"; then backend_rate=$b backend_report="$tmp/wrk-backend-$round.txt"; fi
  if greater "$n" "$nginx_rate"; then nginx_rate=$n nginx_report="$tmp/wrk-nginx-$round.txt"; fi
done

peak_rss_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$backend_pid/status")
log_lines=$(wc -l <"$tmp/backend.log")

ratio=$(ratio_of "$backend_rate" "$nginx_rate")
verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r >= g ? "meets the goal" : "below the goal") }')

printf '\n'
printf '  %-22s %12s req/s   latency %s\n' "zentill-backend" "$backend_rate" "$(latency_line "$backend_report")"
printf '  %-22s %12s req/s   latency %s\n' "nginx (1 worker)" "$nginx_rate" "$(latency_line "$nginx_report")"
printf '  %-22s %12s         (goal >= %s: %s)\n' "ratio backend/nginx" "$ratio" "$goal" "$verdict"
printf '  %-22s %12s us/request   (nginx %s us/request, best rounds)\n' "backend CPU" \
  "$(cat "$backend_report.cpu")" "$(cat "$nginx_report.cpu")"
printf '  %-22s %9s KiB         (VmHWM, %s log lines written)\n' "backend peak RSS" "$peak_rss_kib" "$log_lines"

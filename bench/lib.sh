# Helpers shared by the benchmark scripts; sourced, never run. The script sets bench_name first.

# Stops a process started by the script: the signal, up to 5 s of grace, then KILL.
stop_pid() {  # pid signal
  local pid=$1 signal=$2
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  echo "$bench_name: no free loopback port found" >&2
  return 1
}

# Starts the backend on 127.0.0.1:port with its data (and log) in folder; sets backend_pid.
# The database is backend_db (default folder/b.db), the signing key backend_secret (made here when
# unset, so the caller can sign tokens with it), and BACKEND_WRAPPER (e.g. perf) runs in front.
start_backend() {  # bin folder port
  local bin=$1 folder=$2 port=$3
  : "${backend_secret:=$(openssl rand -hex 32)}"
  local db=${backend_db:-$folder/b.db}
  (
    cd "$folder"
    umask 077
    # shellcheck disable=SC2086
    SECRET_KEY=$backend_secret PORT="$port" HOST=127.0.0.1 ZENTILL_APP_DATA_DIR="$folder" \
      DATABASE_URL="sqlite:///$db" ENABLE_TELEGRAM_POLLING=false \
      exec ${BACKEND_WRAPPER:-} "$bin" >"$folder/backend.log" 2>&1
  ) &
  backend_pid=$!
}

# Waits up to 30 s until the backend answers url over HTTPS trusted by its own root certificate;
# ends the script with the backend's log otherwise.
wait_for_backend() {  # folder url
  local folder=$1 url=$2
  for _ in $(seq 300); do
    kill -0 "$backend_pid" 2>/dev/null || break
    if [ -s "$folder/ssl/root_ca.pem" ] &&
       curl -sf --max-time 2 --cacert "$folder/ssl/root_ca.pem" -o /dev/null "$url" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$bench_name: the backend did not answer on $url; its log:" >&2
  tail -n 40 "$folder/backend.log" >&2 || true
  exit 1
}

# A temporary folder for the run in tmp; at exit the backend stops and the folder goes (kept with
# KEEP_TMP=1).
bench_temp_dir() {  # name
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/zentill-$1.XXXXXX")
  backend_pid=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  stop_pid "$backend_pid" TERM
  if [ "${KEEP_TMP:-0}" = 1 ]; then echo "$bench_name: kept $tmp" >&2; else rm -rf "$tmp"; fi
}

# Starts the backend on a free port with its data in tmp and waits for it; sets port, base, ca.
run_backend() {  # bin
  port=$(free_port)
  start_backend "$1" "$tmp" "$port"
  base="https://127.0.0.1:$port"
  wait_for_backend "$tmp" "$base/"
  ca="$tmp/ssl/root_ca.pem"
}

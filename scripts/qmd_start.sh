# Sourced by scripts that run their own qmd on loopback.
#
#   start_qmd QMD LOGFILE LISTEN_PREFIX [QMD OPTIONS...]
#
# Starts QMD in the foreground on a free loopback port (a few are tried),
# listening on LISTEN_PREFIX$port ("" or "127.0.0.1:"), and returns once its
# TCP listener answers. Sets `port` and `qmd_pid` (empty when it did not
# start: the caller shows the log and gives up). The caller stops it by
# that pid.
start_qmd() {
  local qmd="$1" log="$2" prefix="$3"
  shift 3
  qmd_pid=""
  for _attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    if (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null; then continue; fi
    "$qmd" -foreground -no-multicast -listen "$prefix$port" "$@" -logfile "$log" >/dev/null 2>&1 &
    qmd_pid=$!
    for _ in $(seq 300); do
      (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null && return 0
      kill -0 "$qmd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$qmd_pid" 2>/dev/null || true
    wait "$qmd_pid" 2>/dev/null || true
    qmd_pid=""
  done
  return 0
}

# qmd_started_or_exit LOG: ends the script, showing the daemon's log, when
# start_qmd found no port on which qmd would start.
qmd_started_or_exit() {
  [[ -n "$qmd_pid" ]] && return 0
  echo "qmd did not start; its log:" >&2
  cat "$1" >&2 2>/dev/null || true
  exit 1
}
